// Application: the base of the one application object. It is the command
// interpreter (Servant) and owns the message queue and the task thread, the
// one thread on which all protocol logic and every command runs. It starts
// and stops them in a fixed order; load() and saveSettings() are the steps
// the client application fills in.
//
// The current application is a process-wide pointer: the first Application
// built sets it, its destructor clears it. Life: built (task thread not
// running) -> load -> start (messages run on the task thread) -> stop (task
// thread ended, queue drained, settings saved, every worker thread ended)
// -> destroyed. The stopped flag is written by the stopping thread and read
// from any thread (atomic).
#pragma once

#include <atomic>
#include <vector>

#include "app/messageq.h"
#include "app/servant.h"
#include "base/refcounter.h"
#include "base/taskthread.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class AppOptions;

class Application : public Servant {
public:
    // options: the options object whose start time is set (null: none);
    // arguments: the command line, whose words seed the random generator
    // (may be null); pacer: the task thread's clock and sleep (null: the
    // system's).
    Application(AppOptions* options, const std::vector<zu_str>* arguments,
                TaskPacer* pacer = nullptr);
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Virtual operations in the system's order (after Servant's).
    // Module shut-down, the current pointer cleared; a task thread still
    // running is stopped first; queued messages are deleted unrun.
    ~Application() override;
    // Posts SetThreadIDMQM, tells the UI, clears the stopped flag, starts
    // the task thread.
    virtual void start();
    // runQueuedToEnd(), sets the stopped flag, saveSettings(), tells the UI,
    // waits for every worker thread.
    virtual void stop();
    // Writes the options file.
    virtual void saveSettings();
    virtual void load() {}
    virtual bool isStopped() const { return stopped_.load(); }

    // Stops and awaits the task thread (the command it runs ends first),
    // then runs every queued message on this thread. Nothing more when the
    // thread has stopped already.
    void runQueuedToEnd();

    MessageQ& messageQueue() { return queue_; }
    TaskThread& taskThread() { return taskThread_; }

    static Application* current();

private:
    std::atomic<bool> stopped_{false};
    MessageQ queue_;
    TaskThread taskThread_;
};

// Posts to the current application's queue (delay in milliseconds, 0 for
// none); without an application the message is deleted and false answered.
bool postMessage(MessageQMessage* message, int32_t delay_ms);

// The task thread's id as SetThreadIDMQM recorded it; zu_no_thread before.
zu_thread_id taskThreadId();

// The first message the task thread runs: records its id.
class SetThreadIDMQM : public MessageQMessage {
public:
    void execute() override;
};

// Saves the current application's settings on the task thread.
class SaveSettingsMQM : public MessageQMessage {
public:
    void execute() override;
};

// Releases one reference of an object on the task thread. Built with
// releaseIfStopped set while the current application has stopped, it
// releases at once (nothing would run the message) and runs empty.
class RemoveRefMQM : public MessageQMessage {
public:
    RemoveRefMQM(RefCounter* object, bool releaseIfStopped);
    void execute() override;

private:
    RefCounter* object_;
};
