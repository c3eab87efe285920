#include "app/client/startup.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <unistd.h>

#include "app/admin_settings.h"
#include "app/application.h"
#include "app/appui.h"
#include "app/client/admin_cookie.h"
#include "app/client/process.h"
#include "app/client/stop_signals.h"
#include "app/client/vandrelapp.h"
#include "app/client/vandrelclcui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "net/ownidentity.h"
#include "servernet/vandrelcommands.h"
#include "transfer/transferprefs.h"
#include "zumin/error.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"
#include "zumin/threads/linux/native_thread.h"

const char* const kClientVersion = "1.3.0";

namespace {

const char* const kServerListSource = "/usr/share/vandrelclc/server.met";
const char* const kContactsSource = "/usr/share/vandrelclc/contact.dat";
constexpr unsigned kCopyBlock = 65536;  // bytes per block of a starting list
constexpr unsigned kVersionTagId = 17;  // special tag "Version"
constexpr uint32_t kOwnVersion = 10300;
// Bytes of stack zeroed below the caller after a secret word: far more
// than the calls that read the word go deep, sanitizer frames included.
constexpr size_t kStackWipeBytes = 65536;

// Taken by whoever runs the orderly shut-down: the main loop's end or the
// first stop signal, never both. Every stop signal is acted on by the main
// thread (the handler only writes into a pipe), so this is its one owner.
std::atomic<bool> shutdownStarted{false};
// The first stop signal acts; later ones do nothing.
bool signalSeen = false;
// The application a signal shuts down; null until the client is far
// enough for that.
Application* signalApplication = nullptr;
// A stop signal taken before there was an application to stop: acted on as
// soon as there is one.
int pendingSignal = 0;

bool startsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

void replaceText(char** slot, const char* value) {
    free(*slot);
    *slot = strdup(value);
}

// A decimal number as strtol reads it (no digits give 0), held to 32 bits.
int32_t readDecimal(const char* text) {
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Waits at most ms milliseconds for a stop signal and acts on it: the
// console's waits take signals through this.
void takeStopSignal(int ms) {
    if (int number = waitForStopSignal(ms)) onSignal(number);
}

// Acts on a stop signal caught meanwhile, if any.
void takePendingSignal() { takeStopSignal(0); }

// Sleeps the seconds, acting on stop signals as they come.
void waitSeconds(int32_t seconds) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0) return;
        if (int number = waitForStopSignal(static_cast<int>(std::min<long long>(left, 1000))))
            onSignal(number);
    }
}

// Ends the process without the orderly shut-down and without running the
// static objects' destructors, which the task thread and the worker
// threads may still be using.
[[noreturn]] void endAtOnce(int status) {
    cleanUpAtExit();
    fflush(nullptr);
    _exit(status);
}

void logLine(const char* text) {
    if (AppUI* ui = AppUI::current()) ui->log("%s", text);
}

} // namespace

StartupOptions& startupOptions() {
    static StartupOptions options;
    return options;
}

std::vector<zu_str>& argumentList() {
    static std::vector<zu_str> words;
    return words;
}

void parseLongOption(const char* word) {
    if (!word || !startsWith(word, "--")) return;
    const char* rest = word + 2;
    StartupOptions& options = startupOptions();
    // An option is known by its first letters: --daemonize is --daemon.
    if (startsWith(rest, "daemon")) {
        options.daemon = true;
        return;
    }
    if (startsWith(rest, "version") || startsWith(rest, "help")) return;
    const char* equals = strchr(word, '=');
    if (!equals || !equals[1]) {
        zu_printf("Cannot parse command line option '%s',", word);
        zu_printf("\tneeds to be in the form '--option=argument'\n");
        exit(1);
    }
    const char* value = equals + 1;
    if (startsWith(rest, "chroot"))
        replaceText(&options.chrootFolder, value);
    else if (startsWith(rest, "user"))
        replaceText(&options.userName, value);
    else if (startsWith(rest, "pidfile"))
        replaceText(&options.pidFile, value);
    else if (startsWith(rest, "instance"))
        options.instance = readDecimal(value);
}

bool setUpProcess(bool lock) {
    StartupOptions& options = startupOptions();
    unsetenv("HOLVANTA_ADMIN_COOKIE");
    // The user first: the settings folder to lock is the user's.
    UserEntry user;
    if (options.userName && !lookUpUser(options.userName, &user)) {
        zu_printf("Error: unknown user %s\n", options.userName);
        exit(1);
    }
    // Before the detach and before the pid file, so that a second client
    // on the folder is told on the terminal and takes over nothing.
    if (lock) {
        if (options.userName)
            lockSettingsFolder(settingsFolderFor(user.hasHome ? user.home.c_str() : nullptr), user.uid, user.gid);
        else if (!options.chrootFolder)
            lockSettingsFolder(settingsFolderFor(getenv("HOME")), -1, -1);
    }
    // Opened on the terminal, written after the detach with the daemon's id.
    int pidFile = options.pidFile ? openPidFile() : -1;
    if (options.daemon) daemonize();
    if (pidFile >= 0) writePidFile(pidFile);
    if (options.chrootFolder) {
        enterChrootJail();
        if (options.userName) switchUser(user);
    } else if (options.userName) {
        switchUser(user);
    } else {
        useSettingsFolder(getenv("HOME"));
    }
    return options.daemon;
}

void useSettingsFolder(const char* home) {
    if (!home) return;
    const StartupOptions& options = startupOptions();
    zu_str suffix;
    if (options.instance > 0) suffix.format("-%d", options.instance);
    zu_str path;
    path.format("%s/.Vandrelix%s", home, suffix.c_str());
    makePrivateFolder(path.c_str());  // an existing folder stays as it is
    if (AppOptions* appOptions = AppOptions::current()) {
        appOptions->enterFolder(path.c_str(), false);
        appOptions->load();
    }
    if (zu_chdir(path)) {
        zu_printf("\n[--- Storing settings in '%s' ---]\n\n", path.c_str());
        return;
    }
    zu_printf("Warning: could not change into '%s': %s.\n", path.c_str(), strerror(errno));
    if (options.chrootFolder) zu_printf("         Using chroot jail top-level directory instead.\n");
}

void copyDefaultFile(zu_file* source, const char* name) {
    if (!source) return;
    // Anything of that name, readable or not, a link or not, is kept: the
    // file is only ever made new (the folder may be shared with others).
    zu_unix_file_class* target = name ? createNewFile(name) : nullptr;
    if (!target) {
        delete source;
        return;
    }
    char* block = static_cast<char*>(malloc(kCopyBlock));
    bool failed = block == nullptr;
    while (!failed) {
        int r = source->read(block, kCopyBlock);
        if (r < 0) failed = true;
        if (r <= 0) break;
        if (target->write(block, static_cast<unsigned>(r)) != r) failed = true;
    }
    free(block);
    if (!target->close()) failed = true;
    delete target;
    delete source;
    if (failed) removePath(name);
}

void printVersion() {
    zu_printf("Vandrelix command line client %s\n", kClientVersion);
    endAtOnce(0);
}

void printUsage() {
    zu_printf("Vandrelix command line client %s\n", kClientVersion);
    zu_printf("\n");
    zu_printf("Command line options:\n\n");
    zu_printf(" -g\n");
    zu_printf("\tListen on the 'aport' for a GUI controller.\n\n");
    zu_printf(" -l\n");
    zu_printf("\tDo not accept command line input.\n\n");
    zu_printf(" --help, -h\n");
    zu_printf("\tPrints this help screen.\n\n");
    zu_printf(" --version, -v\n");
    zu_printf("\tPrints the version.\n\n");
    printProcessOptionsHelp();
    zu_printf("\n");
    endAtOnce(0);
}

void printProcessOptionsHelp() {
    zu_printf(" --user=xio \n");
    zu_printf("\tRuns client as user 'xio' when started\n\twith superuser privileges (experimental)\n\n");
    zu_printf(" --chroot=/foo\n");
    zu_printf("\tChroots to '/foo' when started with\n\tsuperuser privileges (experimental)\n\n");
    zu_printf(" --pidfile=/var/run/vandrel.pid\n");
    zu_printf("\tWrites PID of the client to file /var/run/vandrel.pid\n\n");
    zu_printf(" --daemon\n");
    zu_printf("\tRuns the client in 'daemon' mode. The client will be detached\n");
    zu_printf("\tfrom the calling terminal and re-parented to the init process.\n");
    zu_printf("\tAll output will be suppressed (if possible). Note that this also\n");
    zu_printf("\tmeans that you might not see error messages on start-up.\n\t(experimental)\n");
    zu_printf("\n");
    zu_printf(" --instance=5\n");
    zu_printf("\tStore the configuration in ~/.Vandrelix-5 instead of using\n");
    zu_printf("\t~/.Vandrelix (useful if you want to run multiple clients at once)\n\n");
    zu_printf("\n");
    zu_printf("The client should handle any SIGTERM and SIGINT signals and\n");
    zu_printf(" initiate a proper shutdown sequence when any of those signals are caught.\n");
    zu_printf(" (Meaning: kill <pid> and Control-C will lead to a proper shutdown now.)\n");
}

void cleanUpAtExit() {
    StartupOptions& options = startupOptions();
    // Only while they still name this process: another one may have
    // taken the path over since.
    if (options.pidFile && fileNamesThisProcess(options.pidFile)) removePath(options.pidFile);
    if (options.cookieFile) {
        if (fileNamesThisProcess(options.cookieFile)) removePath(options.cookieFile);
        free(options.cookieFile);
        options.cookieFile = nullptr;
    }
    zu_rename("pref.met", "pref.met.old");
}

bool argumentCarriesSecret(const char* word) {
    if (!word || word[0] == '-') return false;
    zu_secureStr line(word);
    line.replace_char('.', ' ');
    return lineCarriesSecret(line.c_str());
}

void forgetSecretArgument(zu_str* word) {
    if (!word || !argumentCarriesSecret(word->c_str())) return;
    memset(word->buffer(), 0, static_cast<size_t>(word->length()));
    *word = "";
}

__attribute__((noinline)) void wipeStackBelow() {
    char area[kStackWipeBytes];
    explicit_bzero(area, sizeof area);
    // The area is used, so the zeroing is not left out.
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

void handleArgument(const char* word) {
    if (!word) return;
    if (word[0] != '-') {
        zu_secureStr line(word);
        line.replace_char('.', ' ');
        // A password stays out of the log.
        if (AppUI* ui = AppUI::current())
            ui->log("CommandLine: %s", lineCarriesSecret(line.c_str()) ? "pass" : line.c_str());
        if (Application* app = Application::current()) {
            app->runAndWait(line.c_str(), CommandSource::commandLine);
            // No console waits to show a listing this word started.
            app->pager().showAll();
        }
        return;
    }
    if (word[1] == '-') {
        if (strcmp(word, "--help") == 0) printUsage();
        if (strcmp(word, "--version") == 0) printVersion();
        return;  // the first pass's, or unknown
    }
    switch (word[1]) {
    case 'h':
        printUsage();
    case 'v':
        printVersion();
    case 'g':
        // The cookie only once the admin door listens: a door another
        // client holds is not this one's to hand a login for.
        if (VandrelApp* app = VandrelApp::current()) {
            app->enableGuiControl();
            if (app->adminDoorListens()) writeAdminCookie(static_cast<int>(AdminSettings::instance().port()));
        }
        break;
    case 'l':
        // No console: later words wait until a remote quit clears the flag.
        while (Application* app = Application::current()) {
            if (!app->isRunning()) break;
            if (int number = waitForStopSignal(1000)) onSignal(number);
        }
        break;
    case 'q':
        if (Application* app = Application::current()) app->setRunning(false);
        break;
    case 'w': {
        int32_t seconds = readDecimal(word + 2);
        if (AppUI* ui = AppUI::current()) ui->log("Waiting %d", seconds);
        if (seconds > 0) waitSeconds(seconds);
        break;
    }
    default:
        break;
    }
}

void onSignal(int number) {
    if (signalSeen) return;
    if (!signalApplication) {
        // Nothing to stop yet: kept until there is.
        if (!pendingSignal) pendingSignal = number;
        return;
    }
    signalSeen = true;
    zu_printf("\nCaught signal %d. Shutting down ...\n", number);
    if (AppUI* ui = AppUI::current()) ui->log("Caught signal %d. Shutting down ...\n", number);
    if (shutdownStarted.exchange(true)) return;
    // Caught again, so that a console read still waiting on another thread
    // (a question asked by a command) wakes and lets its pass end.
    raise(number);
    stopClient(*signalApplication);
    zu_printf("Bye.\n");
    cleanUpAtExit();
    exit(shutDownStatus());
}

int shutDownStatus() {
    AppOptions* options = AppOptions::current();
    return options && options->lastSaveFailed() ? 1 : 0;
}

bool skipsTheLock(const char* word) {
    if (!word || word[0] != '-') return false;
    if (word[1] == '-') return strcmp(word, "--help") == 0 || strcmp(word, "--version") == 0;
    return word[1] == 'h' || word[1] == 'v';
}

void stopClient(Application& app) {
    app.runQueuedToEnd();
    AdminSettings::instance().save();
    app.stop();
}

ThreadsStopOnError::ThreadsStopOnError(Application& app)
    : app_(app), errorsBefore_(std::uncaught_exceptions()) {}

ThreadsStopOnError::~ThreadsStopOnError() {
    if (std::uncaught_exceptions() <= errorsBefore_) return;
    app_.taskThread().stopAndWait();
    zu_wait_all_threads();
}

int runClient() {
    std::vector<zu_str>& words = argumentList();

    setUpSignals();
    Servant::setStopSignalTaker(&takeStopSignal);
    // Opened before any change of root or user; absent when unreadable.
    zu_file* serverList = zu_open(kServerListSource, ZU_OPEN_READ);
    zu_file* contacts = zu_open(kContactsSource, ZU_OPEN_READ);
    bool lock = true;
    for (size_t i = 1; i < words.size(); ++i) {
        parseLongOption(words[i].c_str());
        if (skipsTheLock(words[i].c_str())) lock = false;
    }
    bool daemon = setUpProcess(lock);
    // Relative names: the copies land in the settings folder once entered.
    copyDefaultFile(serverList, "server.met");
    copyDefaultFile(contacts, "contact.dat");

    VandrelCLCUI console;
    AppUI::setCurrent(&console);
    // "pref.xml" was first read before this UI existed.
    if (AppOptions* options = AppOptions::current()) options->applyVerbose();
    VandrelApp app(&words, &console);
    TransferPrefs::instance().load();
    signalApplication = &app;
    app.load();
    AdminSettings::instance().load();
    OwnIdentity::instance().identity().setSpecialTag(kVersionTagId, &kOwnVersion);
    // The result and search commands join the end of the command list.
    app.addCommand(new ViewVandrelResultsSC("vr", uiText("helpVr").c_str()));
    app.addCommand(new VandrelDownloadSC("d", uiText("helpD").c_str()));
    app.addCommand(new HybridSearchSC("s", uiText("helpS").c_str()));

    // A stop signal caught so far (during the start-up too) is acted on now
    // that everything is loaded, so the shut-down saves what was read.
    takePendingSignal();
    if (pendingSignal) onSignal(pendingSignal);
    app.start();
    ThreadsStopOnError stopsThreads(app);

    for (size_t i = 1; i < words.size(); ++i) {
        const bool secret = argumentCarriesSecret(words[i].c_str());
        handleArgument(words[i].c_str());
        forgetSecretArgument(&words[i]);
        if (secret) wipeStackBelow();
    }
    zu_printf("Welcome to Vandrelix command line client %s\n", kClientVersion);
    if (!daemon) zu_printf("Enter commands at any time (type '?' for help)\n");

    while (app.isRunning()) {
        if (daemon) {
            if (int number = waitForStopSignal(1000)) onSignal(number);
        } else {
            app.processConsoleLine();
        }
    }
    takePendingSignal();

    // A stop signal from here on only prints.
    if (shutdownStarted.exchange(true)) return shutDownStatus();
    stopClient(app);
    logLine("End Vandrelix\n");
    cleanUpAtExit();
    signalApplication = nullptr;
    return shutDownStatus();
}
