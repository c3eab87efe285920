/*
 * Builds, starts and stops the message queue and its task thread, and lets other code reach them
 * through an atomic pointer. postMessage puts a message on the current application's queue, which
 * the task thread serves as its first task. Stopping ends that thread, runs what is still queued
 * on the calling thread and only then saves, so settings changed by those last messages can still
 * reach the file.
 */
#include "app/application.h"

#include "app/appui.h"
#include "app/options.h"
#include "app/tickthread.h"
#include "base/md4.h"
#include "zumin/init.h"
#include "zumin/random.h"
#include "zumin/threads/linux/native_thread.h"
#include "zumin/time.h"

namespace {

std::atomic<Application*> currentApplication{nullptr};
std::atomic<zu_thread_id> recordedTaskThread{zu_no_thread};

// The processor clock, plus the first 32-bit word of the MD4 digest of
// every command-line word, wrapping at 32 bits.
uint32_t randomSeed(const std::vector<zu_str>* arguments) {
    uint32_t seed = static_cast<uint32_t>(zu_clock());
    if (!arguments) return seed;
    for (const zu_str& word : *arguments) {
        Hash128 digest;
        md4String(&digest, word.c_str());
        // A plain sum, so the same words in another order add the same amount to the seed.
        seed += digest.word(0);
    }
    return seed;
}

} // namespace

Application::Application(AppOptions* options, const std::vector<zu_str>* arguments,
                         TaskPacer* pacer)
    : taskThread_(pacer) {
    uint32_t seed = randomSeed(arguments);
    Application* none = nullptr;
    // Succeeds only while the pointer is null, so a second application leaves the first in place.
    currentApplication.compare_exchange_strong(none, this);
    zu_init_all();
    zu_seed_random(seed);
    // The first two tasks, in this order.
    taskThread_.addTask(&queue_);
    taskThread_.addTask(&TickThread::instance());
    if (options) options->restartClock();
}

Application::~Application() {
    // Nothing may run on the task thread once the queue is gone.
    taskThread_.stopAndWait();
    zu_uninit_all();
    Application* self = this;
    currentApplication.compare_exchange_strong(self, nullptr);
}

Application* Application::current() { return currentApplication.load(); }

void Application::start() {
    queue_.post(new SetThreadIDMQM, 0);
    if (AppUI* ui = AppUI::current()) ui->onStart();
    // Cleared before the thread starts, so messages see a running application.
    stopped_.store(false);
    taskThread_.start();
}

void Application::runQueuedToEnd() {
    taskThread_.stopAndWait();
    queue_.drain();
}

void Application::stop() {
    runQueuedToEnd();
    stopped_.store(true);
    saveSettings();
    if (AppUI* ui = AppUI::current()) ui->onStop();
    zu_wait_all_threads();
}

void Application::saveSettings() {
    if (AppOptions* options = AppOptions::current()) options->save();
}

bool postMessage(MessageQMessage* message, int32_t delay_ms) {
    Application* app = Application::current();
    if (!app) {
        // The message is taken over in this case too, so the caller must not delete it after
        // false.
        delete message;
        return false;
    }
    app->messageQueue().post(message, delay_ms);
    return true;
}

zu_thread_id taskThreadId() { return recordedTaskThread.load(); }

void SetThreadIDMQM::execute() { recordedTaskThread.store(zu_thread_self()); }

void SaveSettingsMQM::execute() {
    if (Application* app = Application::current()) app->saveSettings();
}

RemoveRefMQM::RemoveRefMQM(RefCounter* object, bool releaseIfStopped) : object_(object) {
    Application* app = Application::current();
    if (object_ && releaseIfStopped && app && app->isStopped()) {
        object_->release();
        // Cleared so that execute, should it still run, does not release the same reference twice.
        object_ = nullptr;
    }
}

void RemoveRefMQM::execute() {
    if (!object_) return;
    object_->release();
    object_ = nullptr;
}
