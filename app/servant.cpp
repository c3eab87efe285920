#include "app/servant.h"

#include <cstdarg>

#include "app/application.h"
#include "app/appui.h"
#include "app/console_input.h"
#include "app/stringtable.h"
#include "zumin/threads/linux/native_thread.h"
#include "zumin/time.h"

namespace {

constexpr int kConsoleLineSize = 255;  // at most 254 characters a read
constexpr int kAnswerSize = 82;        // at most 81 characters
constexpr int kDonePollMs = 100;       // how often the console looks at the done flag
constexpr int kWaitStepSeconds = 1;    // runCommandAndWait's step

void deleteCommands(LL* list) {
    LLIterator it(list);
    while (it.hasNext()) delete static_cast<ServantCommand*>(it.next());
    list->clear();
}

bool offer(LL* list, UserCommand& command) {
    LLIterator it(list);
    while (it.hasNext())
        if (static_cast<ServantCommand*>(it.next())->tryExecute(command)) return true;
    return false;
}

std::atomic<Servant::StopSignalTaker> stopSignalTaker{nullptr};

// A stop signal caught while the console waits is acted on at once.
void takeStopSignal(int ms) {
    if (Servant::StopSignalTaker taker = stopSignalTaker.load()) taker(ms);
}

// The whole formatted text.
zu_str formatLine(const char* format, va_list args) ZU_PRINTF(1, 0);
zu_str formatLine(const char* format, va_list args) {
    zu_str line;
    formatText(&line, format, args);
    return line;
}

} // namespace

// ---- ServantCommand ------------------------------------------------------

ServantCommand::ServantCommand(const char* word, const char* help) : word_(word), help_(help) {}

void ServantCommand::printNotAvailable() {
    if (AppUI* ui = AppUI::current()) ui->print("%s", uiText("notAvailable").c_str());
}

ServantCommand::~ServantCommand() = default;

bool ServantCommand::tryExecute(UserCommand& command) {
    if (zu_stricmp(command.word().c_str(), word_.c_str()) != 0) return false;
    execute(command);
    return true;
}

// ---- Servant -------------------------------------------------------------

Servant::Servant() : prompt_("> ") {}

Servant::~Servant() {
    deleteCommands(&commands_);
    deleteCommands(&masterCommands_);
}

void Servant::setStopSignalTaker(StopSignalTaker taker) { stopSignalTaker.store(taker); }

void Servant::addCommand(ServantCommand* command) { commands_.append(command); }

void Servant::addMasterCommand(ServantCommand* command) { masterCommands_.append(command); }

void Servant::unknownCommand(const char*) {
    // The line itself is not shown: it is outside text and may be anything.
    if (AppUI* ui = AppUI::current()) ui->print("%s\n", uiText("STRINGS_UNKNOWN_COMMAND").c_str());
}

bool Servant::askYesNo(const char* question) {
    if (AppUI* ui = AppUI::current()) ui->print("%s?(y or n): ", question ? question : "");
    char answer[kAnswerSize] = {0};
    readConsoleLine(answer, sizeof answer);
    return answer[0] == 'y' || answer[0] == 'Y';
}

void Servant::doCommand(const char* line, CommandSource source) {
    {
        UserCommand command(line, source, this);
        bool accepted = master_.load() && offer(&masterCommands_, command);
        if (!accepted) accepted = offer(&commands_, command);
        if (!accepted && !command.line().is_empty()) unknownCommand(command.line().c_str());
    }
    done_.store(true);
}

void Servant::printHelp() {
    AppUI* ui = AppUI::current();
    if (!ui) return;
    ui->print("%s", uiText("helpCommand").c_str());
    LLIterator it(&commands_);
    while (it.hasNext()) {
        auto* command = static_cast<ServantCommand*>(it.next());
        if (!command->help().is_empty()) ui->print("%s", command->help().c_str());
    }
}

void Servant::runAndWait(const char* line, CommandSource source) {
    Application* app = Application::current();
    if (!app) return;
    done_.store(false);
    app->messageQueue().post(new CommandMQM(line, source), 0);
    while (!done_.load()) takeStopSignal(kDonePollMs);
}

void Servant::processConsoleLine() {
    if (AppUI* ui = AppUI::current()) ui->printRaw("%s", prompt_.c_str());
    char line[kConsoleLineSize];
    bool tooLong = false;
    int n = readConsoleLine(line, sizeof line, &tooLong);
    if (n < 0) {
        takeStopSignal(0);  // a stop signal woke the read
        return;
    }
    if (tooLong) {
        // Never cut into several commands: the whole line is refused.
        if (AppUI* ui = AppUI::current()) ui->print("%s", uiText("lineTooLong").c_str());
        return;
    }
    if (n == 0 && consoleInputEnded()) {
        // Every further read would be another empty line.
        running_.store(false);
        return;
    }
    done_.store(false);
    if (zu_strcmp(line, "q") == 0) {
        if (askYesNo(uiText("areYouSureExit").c_str())) running_.store(false);
        return;
    }
    runAndWait(line, CommandSource::console);
    for (char& c : line) c = 0;  // the line may hold a password
    pager_.show();
}

// ---- Messages ------------------------------------------------------------

CommandMQM::CommandMQM(const char* line, CommandSource source) : line_(line), source_(source) {}

void CommandMQM::execute() {
    if (Application* app = Application::current()) app->doCommand(line_.c_str(), source_);
}

DoCmdMsg::DoCmdMsg(const char* line, std::shared_ptr<std::atomic<bool>> done)
    : line_(line), done_(std::move(done)) {}

void DoCmdMsg::execute() {
    if (Application* app = Application::current()) app->doCommand(line_.c_str(), CommandSource::program);
    if (done_) done_->store(true);
}

namespace {

// Posts the formatted line as a DoCmdMsg; with wait set, returns once it
// has run (at once on the task thread, which would wait for itself).
bool postFormatted(bool wait, const char* format, va_list args) ZU_PRINTF(2, 0);
bool postFormatted(bool wait, const char* format, va_list args) {
    zu_secureStr line(formatLine(format, args));
    Application* app = Application::current();
    if (!app) return false;
    if (!wait) {
        app->messageQueue().post(new DoCmdMsg(line.c_str(), nullptr), 0);
        return true;
    }
    if (zu_thread_self() == taskThreadId()) {
        app->doCommand(line.c_str(), CommandSource::program);
        return true;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    app->messageQueue().post(new DoCmdMsg(line.c_str(), done), 0);
    // A line posted after the queue was drained never runs.
    while (!done->load()) {
        if (app->isStopped()) return done->load();
        zu_sleep(kWaitStepSeconds);
    }
    return true;
}

} // namespace

bool postCommand(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool posted = postFormatted(false, format, args);
    va_end(args);
    return posted;
}

bool runCommandAndWait(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ran = postFormatted(true, format, args);
    va_end(args);
    return ran;
}
