/*
 * Carries out the general console commands on the interpreter or the UI. Those that need an
 * interpreter get it from servantOf and do nothing without one. Replies are sent to the current UI
 * and are dropped when there is none. Quitting only changes a flag, which the loops in the
 * start-up code watch.
 */
#include "app/client/general_commands.h"

#include "app/application.h"
#include "app/appui.h"
#include "app/stringtable.h"

namespace {

// The interpreter that runs the line.
Servant* servantOf(UserCommand& command) {
    // The command's own interpreter goes before the current application. That one may be null too,
    // so callers test the result.
    if (command.servant()) return command.servant();
    return Application::current();
}

// A keyed text whose built-in text is the caller's.
zu_str textOr(const char* key, const char* builtIn) {
    return zu_str(XMLStringTable::instance().lookup(key, builtIn));
}

void printText(const zu_str& text) {
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    if (AppUI* ui = AppUI::current()) ui->print("%s", text.c_str());
}

// A null word counts as having no minus, which is why a switch command without an argument turns
// its mode on.
bool startsWithMinus(const char* word) { return word && word[0] == '-'; }

} // namespace

void VandrelHelpSC::execute(UserCommand& command) {
    Servant* servant = servantOf(command);
    if (!servant) return;
    // Begun before anything is printed, so that the listing and the closing line are collected
    // together.
    servant->pager().begin();
    servant->printHelp();
    printText(textOr("helpDocs", "(Documentation: README.md in the Vandrelix sources)"));
}

void PrintHelpSC::execute(UserCommand& command) {
    if (Servant* servant = servantOf(command)) servant->printHelp();
}

void SetMasterSC::execute(UserCommand& command) {
    Servant* servant = servantOf(command);
    if (!servant) return;
    bool on = !startsWithMinus(command.nextWord());
    servant->setMaster(on);
    printText(on ? textOr("masterOn", "Master mode on.") : textOr("masterOff", "Master mode off."));
}

void QuitSC::execute(UserCommand& command) {
    Servant* servant = servantOf(command);
    if (!servant) return;
    if (command.source() == CommandSource::console &&
        !servant->askYesNo(uiText("areYouSureExit").c_str()))
        return;
    // The main loop sees the cleared flag on its next test and then runs the orderly shut-down;
    // nothing is stopped here.
    servant->setRunning(false);
}

void EchoSC::execute(UserCommand& command) {
    const char* rest = command.restOfLine();
    if (AppUI* ui = AppUI::current()) ui->print("%s", rest ? rest : "");
}

void SetVerboseSC::execute(UserCommand& command) {
    bool on = !startsWithMinus(command.nextWord());
    if (AppUI* ui = AppUI::current()) ui->setVerbose(on);
    printText(uiText(on ? "verboseOn" : "verboseOff"));
}

void SetScreenLinesSC::execute(UserCommand& command) {
    Servant* servant = servantOf(command);
    if (!servant) return;
    int32_t lines = 0;
    if (command.nextInt(&lines)) {
        servant->pager().setLinesPerPage(lines);
        printText(uiText("set"));
    } else if (AppUI* ui = AppUI::current()) {
        ui->print("%d", servant->pager().linesPerPage());
    }
}

// This text is separate from kClientVersion, which --version prints, so a new version has to
// change both.
void VersionSC::execute(UserCommand&) { printText(textOr("versionLine", "Vandrelix v1.3")); }
