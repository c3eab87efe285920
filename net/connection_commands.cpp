#include "net/connection_commands.h"

#include "app/application.h"
#include "app/appui.h"
#include "app/stringtable.h"
#include "net/connectionservice.h"
#include "net/ownidentity.h"

namespace {

constexpr int32_t kHighestPort = 65535;

void printText(const zu_str& text) {
    if (AppUI* ui = AppUI::current()) ui->print("%s", text.c_str());
}

void printInvalidArguments() { printText(uiText("STRINGS_INVALID_ARGUMENTS")); }

// The interpreter that runs the line.
Servant* servantOf(UserCommand& command) {
    if (command.servant()) return command.servant();
    return Application::current();
}

} // namespace

void SetDoorPortSC::execute(UserCommand& command) {
    if (!service_) return;
    int32_t port = 0;
    bool tooLarge = false;
    if (!command.nextInt(&port, &tooLarge)) {
        if (tooLarge)
            printInvalidArguments();
        else if (AppUI* ui = AppUI::current())
            ui->print("%d", service_->doorPort());
        return;
    }
    if (port > kHighestPort) {
        printInvalidArguments();
        return;
    }
    if (port < 0) port = 0;
    const int old = service_->doorPort();
    service_->setDoorPort(port);
    // A port the door could not open leaves another own port (the previous
    // one, or 0): the service has said why, and no move took place.
    if (port != 0 && service_->doorPort() != port) return;
    if (AppUI* ui = AppUI::current()) ui->print("%d --> %d", old, port);
}

void SetNameSC::execute(UserCommand& command) {
    const char* name = command.nextWord();
    // An empty name ("") is refused too: the next start would take the
    // identity for a new one and draw a new user hash.
    if (!name || !*name) {
        if (AppUI* ui = AppUI::current()) ui->printError("%s", "Invalid arguments.");
        return;
    }
    UserMeta& me = OwnIdentity::instance().identity();
    me.setName(name);
    me.setDisplayName(name);
}

void ViewPeersSC::execute(UserCommand& command) {
    if (!service_) return;
    Servant* servant = servantOf(command);
    if (servant) servant->pager().begin();
    service_->printConnections(servant && servant->isMaster());
}

void SetMaxConnectionsSC::execute(UserCommand& command) {
    int32_t n = 0;
    bool tooLarge = false;
    OwnIdentity& me = OwnIdentity::instance();
    if (!command.nextInt(&n, &tooLarge)) {
        if (tooLarge)
            printInvalidArguments();
        else if (AppUI* ui = AppUI::current())
            ui->print("%d", me.maxCon);
        return;
    }
    // The door accepts fewer than min(maxCon + 10, 2 x maxCon): below 1
    // it would take no peer at all.
    if (n < 1) {
        printInvalidArguments();
        return;
    }
    me.maxCon = n;
    printText(uiText("done"));
}
