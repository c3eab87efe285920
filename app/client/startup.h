// Start-up of the client, on the main thread: the argument list, the first
// pass over the command line (long options), the process set-up, the
// settings folder, the starting lists copied from the system-wide folder,
// the second pass (short options), the usage and version texts, the
// reaction to SIGTERM and SIGINT and the clean-up of the pid and cookie
// files at exit. The main thread owns everything here; nothing is locked.
#pragma once

#include <cstdint>
#include <vector>

#include "zumin/string/zustring.h"

class Application;
class zu_file;

extern const char* const kClientVersion;  // "1.3.0"

// Filled by the first pass over the command line.
struct StartupOptions {
    bool daemon = false;
    char* userName = nullptr;      // own copies (malloc), or null
    char* chrootFolder = nullptr;
    char* pidFile = nullptr;
    int32_t instance = 0;
    char* cookieFile = nullptr;    // set by writeAdminCookie, released by cleanUpAtExit
};
StartupOptions& startupOptions();

// Every command-line word, the program name (word 0) included; built by
// main before anything else and kept for the whole run, except that a word
// carrying a password is wiped once it has run.
std::vector<zu_str>& argumentList();

// Whether a command-line word runs a command whose words are secret (the
// word "pass.name.password" runs "pass name password").
bool argumentCarriesSecret(const char* word);
// Overwrites the word's characters with zeros and empties it when it
// carries a secret.
void forgetSecretArgument(zu_str* word);
// Zeros the stack below the caller's frame, once a secret word has been
// handled: a string copy may leave the word's text in a callee's dead
// frame (a spilled register), where it would stay until overwritten.
void wipeStackBelow();

// The start-up body, the main loop and the orderly shut-down; answers the
// exit status: 0 when the shut-down's saves succeeded, 1 when the final
// save of the settings failed.
int runClient();
// That status, after the orderly shut-down (by the main loop's end or by a
// stop signal).
int shutDownStatus();
// Whether a command-line word ends the run in the second pass without a
// shut-down ("-h", "-v", "--help", "--version"): such a run takes no lock
// on the settings folder.
bool skipsTheLock(const char* word);

// First pass: one word; may end the process (status 1).
void parseLongOption(const char* word);
// The user's entry, the lock on the settings folder (unless lock is
// false), the pid file opened, the detach, the pid written, the root and
// user change, the settings folder, in that order; answers the daemon
// flag. May end the process (status 1).
bool setUpProcess(bool lock = true);
// Creates (mode 0700) and enters "<home>/.Vandrelix[-N]" and reads
// "pref.xml" there; nothing with a null home.
void useSettingsFolder(const char* home);
// Copies an open stream into the file name in the working folder unless
// anything of that name exists (a symbolic link too, dangling or not: the
// file is created afresh, never through a link); takes the stream and
// closes it. A failed copy leaves no file.
void copyDefaultFile(zu_file* source, const char* name);

// Both print, remove the pid and cookie files and end the process at once,
// without the static objects' destructors.
[[noreturn]] void printVersion();
[[noreturn]] void printUsage();
void printProcessOptionsHelp();

// Removes the pid and cookie files (each only while it still holds this
// process's id) and moves "pref.met" to "pref.met.old".
void cleanUpAtExit();

// Second pass: one word, after the client has started.
void handleArgument(const char* word);
// The orderly shut-down's saves and stops, after "q" and on a stop signal:
// the task thread's current and queued commands run to their end (a typed
// "pass" among them), then the admin settings are saved, then the
// application stops (every other save, the worker threads awaited).
void stopClient(Application& app);
// Held by the start-up body from the application's start on: when an error
// leaves its scope, the task thread is stopped and every worker thread
// awaited, so that the application and its subsystems are never destroyed
// under them. An ordinary end leaves it nothing to do.
class ThreadsStopOnError {
public:
    explicit ThreadsStopOnError(Application& app);
    ~ThreadsStopOnError();
    ThreadsStopOnError(const ThreadsStopOnError&) = delete;
    ThreadsStopOnError& operator=(const ThreadsStopOnError&) = delete;

private:
    Application& app_;
    int errorsBefore_;  // errors already in flight when it was made
};
// A caught SIGTERM or SIGINT, run on the main thread. The first one acts:
// the line, then (unless the main loop's end has begun the shut-down) the
// orderly shut-down and status 0. One caught before the client is loaded
// waits until it is.
void onSignal(int number);
