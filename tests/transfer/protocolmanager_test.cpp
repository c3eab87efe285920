// The protocol-handler manager: which handlers registration takes and in
// what order it talks to them, lookup by name, the tick, and handlers that
// throw.
#include "transfer/protocolmanager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "transfer/httpprotocol.h"
#include "zumin/string/zustring.h"

namespace {

// Records the calls it gets; answers only the interface names it is given
// and throws from the step it is told to.
class ScriptedHandler : public IProtocolHandler {
public:
    // The handler name is kept as a bare pointer, so it must outlive the handler; the string
    // literals used here do. It may be null, which makes an unnamed handler.
    ScriptedHandler(std::vector<std::string> names, const char* name, std::string throwIn = "")
        : names_(std::move(names)), name_(name), throwIn_(std::move(throwIn)) {}
    virtual ~ScriptedHandler() = default;

    // Compares whole names, so the version suffix has to match as well.
    bool supportsInterface(const char* asked) override {
        step("supports");
        for (const std::string& n : names_)
            if (n == asked) return true;
        return false;
    }
    // step comes first, so a handler told to throw here keeps a null core_.
    void setCore(CoreInterface* core) override {
        step("setCore");
        core_ = core;
    }
    const char* name() override {
        step("name");
        return name_;
    }
    void start() override { step("start"); }
    void tick(int elapsedMs) override {
        step("tick");
        ticked += elapsedMs;
    }

    std::vector<std::string> calls;
    CoreInterface* core_ = nullptr;
    int ticked = 0;

private:
    // Records the call before it may throw, so the failing step is still the last entry in calls.
    // That lets the tests tell "called and threw" from "not called".
    void step(const char* what) {
        calls.emplace_back(what);
        if (throwIn_ == what) throw std::runtime_error(what);
    }
    std::vector<std::string> names_;
    const char* name_;
    std::string throwIn_;
};

TEST(ProtocolManager, RegistrationTakesOnlyTheCurrentInterfaceVersion) {
    struct Case {
        std::vector<std::string> names;
        std::string throwIn;
        std::vector<std::string> calls;
        // An int because it is compared with the number of handlers the manager lists.
        int listed;
    } cases[] = {
        {{"IProtocolHandler1.5"}, "", {"supports", "setCore", "start"}, 1},
        {{"IProtocolHandler"}, "", {"supports"}, 0},
        {{}, "", {"supports"}, 0},
        {{"IProtocolHandler1.5"}, "supports", {"supports"}, 0},
        {{"IProtocolHandler1.5"}, "setCore", {"supports", "setCore"}, 0},
        {{"IProtocolHandler1.5"}, "start", {"supports", "setCore", "start"}, 0},
    };
    // Registration asks for the interface, hands over the core and starts the handler, in that
    // order, and stops at the first refusal or throw. Only a handler that gets through all three
    // is listed, so one that throws in start is left out although it already has its core.
    for (const Case& c : cases) {
        ProtocolManager manager;
        ScriptedHandler handler(c.names, "h", c.throwIn);
        manager.registerHandler(&handler);
        EXPECT_EQ(c.calls, handler.calls) << c.throwIn;
        EXPECT_EQ(c.listed, manager.handlers().count()) << c.throwIn;
        if (c.listed) {
            // The cast turns the manager into its CoreInterface part, the type the handler was
            // given, so that like pointers are compared.
            EXPECT_EQ(static_cast<CoreInterface*>(&manager), handler.core_);
        }
    }
    ProtocolManager manager;
    manager.registerHandler(nullptr);
    EXPECT_EQ(0, manager.handlers().count());
}

TEST(ProtocolManager, FindsAHandlerByNameIgnoringCaseAndSkipsOnesThatThrow) {
    ProtocolManager manager;
    ScriptedHandler broken({"IProtocolHandler1.5"}, "x", "name");
    ScriptedHandler unnamed({"IProtocolHandler1.5"}, nullptr);
    ScriptedHandler ftp({"IProtocolHandler1.5"}, "ftp");
    ScriptedHandler web({"IProtocolHandler1.5"}, "Web");
    // Registration does not ask for the name, so the handler that throws from name() is still
    // listed. It and the unnamed one are registered first, so the searches below have to get past
    // both.
    for (ScriptedHandler* h : {&broken, &unnamed, &ftp, &web}) manager.registerHandler(h);
    EXPECT_EQ(&web, manager.findHandler("WEB"));
    EXPECT_EQ(&ftp, manager.findHandler("ftp"));
    EXPECT_EQ(nullptr, manager.findHandler("gopher"));
    // A null search finds nothing, even though one registered handler has a null name.
    EXPECT_EQ(nullptr, manager.findHandler(nullptr));
}

TEST(ProtocolManager, EveryPassTicksEachHandlerAndReportsWork) {
    ProtocolManager manager;
    ScriptedHandler first({"IProtocolHandler1.5"}, "a", "tick");
    ScriptedHandler second({"IProtocolHandler1.5"}, "b");
    manager.registerHandler(&first);
    manager.registerHandler(&second);
    // The manager returns 1 for each pass, whether a handler throws or, as the last check shows,
    // there are no handlers.
    EXPECT_EQ(1, manager.doTask(30));
    EXPECT_EQ(1, manager.doTask(20));
    // The first throws before it counts; the second is ticked all the same.
    EXPECT_EQ((std::vector<std::string>{"supports", "setCore", "start", "tick", "tick"}), first.calls);
    // Throwing does not remove a handler: the first is ticked again on the second pass. The second
    // adds up 30 + 20 = 50.
    EXPECT_EQ(0, first.ticked);
    EXPECT_EQ(50, second.ticked);
    ProtocolManager empty;
    EXPECT_EQ(1, empty.doTask(5));
}

TEST(ProtocolManager, TheHttpHandlerKeepsTheInterfaceDefaults) {
    HttpProtocol http;
    EXPECT_TRUE(http.supportsInterface("IProtocolHandler1.5"));
    EXPECT_TRUE(http.supportsInterface("IProtocolHandler"));
    // The trailing space shows that the name must match exactly; a comparison by prefix would
    // accept it.
    EXPECT_FALSE(http.supportsInterface("IProtocolHandler1.5 "));
    EXPECT_FALSE(http.supportsInterface("IOtherSourceHandler"));
    EXPECT_EQ(nullptr, http.name());
    EXPECT_EQ(nullptr, http.linkTagName());
    EXPECT_EQ(0, http.query());
    // Filled beforehand so that the check shows requestText clearing the text, not just leaving it
    // alone.
    zu_str text("left over");
    http.requestText(nullptr, &text);
    EXPECT_STREQ("", text.c_str());
    ProtocolManager manager;
    // A null name does not keep a handler from being listed.
    manager.registerHandler(&http);
    EXPECT_EQ(1, manager.handlers().count());
}

} // namespace
