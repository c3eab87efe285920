// The console UI object: serverless hits kept once per ServiceID and DescID
// in the client application's results, answering nodes reported, the
// download list it shows.
#include "app/client/vandrelclcui.h"

#include <gtest/gtest.h>

#include "app/options.h"
#include "app/client/vandrelapp.h"
#include "serverless/service.h"
#include "tests/support/memory_output.h"
#include "tests/support/sandbox.h"
#include "tests/support/service_shutdown.h"
#include "transfer/dlpool.h"

namespace {

class ConsoleUI : public vxtest::SandboxTest {
protected:
    // The current options object is shared by the whole process, so its keys are cleared before
    // and after each test, and its path points into the sandbox so that a save lands there.
    void SetUp() override {
        SandboxTest::SetUp();
        AppOptions::current()->deleteChildren();
        AppOptions::current()->setOptionsPath(path("pref.xml").c_str());
        ui_.setOutput(&out_);
        AppUI::setCurrent(&ui_);
    }
    void TearDown() override {
        ui_.setOutput(nullptr);
        AppOptions::current()->deleteChildren();
        SandboxTest::TearDown();
    }
    // Declared before ui_, so it is destroyed after the UI that holds a pointer to it.
    vxtest::MemoryOutput out_;
    VandrelCLCUI ui_;
};

TEST_F(ConsoleUI, OneResultPerServiceAndDescription) {
    VandrelApp app(nullptr, &ui_);
    // Declared after app, so its destructor runs while app still exists.
    vxtest::ServiceShutdown shutdown(app);
    Service a;
    a.serviceId.randomize();
    a.descId.randomize();
    Service sameIds(a);
    // Differs from a in descId alone: three hits with one serviceId must give two results, so
    // serviceId by itself is no duplicate key.
    Service otherDesc(a);
    otherDesc.descId.randomize();
    ui_.gotService(&a);
    ui_.gotService(&sameIds);
    ui_.gotService(&otherDesc);
    ASSERT_EQ(2, app.serviceCount());
    // Copies: the given records stay the caller's.
    EXPECT_NE(static_cast<Meta*>(&a), app.results().get(0));
    // Results keep arrival order: index 1 is the third hit, since the second was dropped.
    EXPECT_TRUE(static_cast<Service*>(app.results().get(1))->descId.equals(otherDesc.descId));
    app.clearServices();
    EXPECT_EQ(0, app.serviceCount());
}

TEST_F(ConsoleUI, AnsweringNodeIsReported) {
    VandrelApp app(nullptr, &ui_);
    vxtest::ServiceShutdown shutdown(app);
    Hash128 search;
    ui_.nodeDone(search, nullptr, 3, 12);
    EXPECT_EQ("Got results. (3,12)\n", out_.text);
}

// Compares addresses: the UI must hand out the pool's own list, not a copy.
TEST_F(ConsoleUI, ShowsTheDownloadPool) { EXPECT_EQ(&DLPool::instance().downloads(), ui_.downloadList()); }

} // namespace
