// A local file store with everything around it, for the tests of the
// shared-file library: an application whose message queue the test runs by
// hand (the test thread plays the task thread), a UI that records what the
// store and the hash thread report (console lines, hashing texts, newly
// shared files, shared folders), a network gateway that records what is
// published, a hash thread that does not pause between steps, the store and
// the transfer gateway that makes it reachable. Each test runs in a fresh
// working folder, which is the settings folder.
//
// Threads: the hash thread reports to the UI while the test thread runs
// messages; the UI's records are guarded by its own mutex. Header-only: only
// tests that link the whole client use it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/application.h"
#include "app/appui.h"
#include "app/publishgateway.h"
#include "app/uicallbacks.h"
#include "base/taskthread.h"
#include "library/hashthread.h"
#include "library/localstore.h"
#include "meta/filemeta.h"
#include "transfer/transfergateway.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait.h"

namespace vxtest {

// The hash thread's pauses, counted instead of slept; onPause (when set)
// runs on the hash thread before each step.
class CountingPacer : public TaskPacer {
public:
    void sleep_ms(int ms) override {
        lastMs.store(ms);
        pauses.fetch_add(1);
        if (onPause) onPause(pauses.load());
    }
    std::atomic<int> pauses{0};
    std::atomic<int> lastMs{-1};
    std::function<void(int)> onPause;
};

class StoreUI : public AppUI, public TransferUI, public PublishUI {
public:
    StoreUI() : previous_(AppUI::current()) { AppUI::setCurrent(this); }
    ~StoreUI() override {
        AppUI::setCurrent(previous_);
        TransferUI::setCurrent(nullptr);
        PublishUI::setCurrent(nullptr);
    }

    void print(const char* format, ...) override ZU_PRINTF(2, 3) {
        va_list args;
        va_start(args, format);
        keep(&printed_, format, args);
        va_end(args);
    }
    void printError(const char* format, ...) override ZU_PRINTF(2, 3) {
        va_list args;
        va_start(args, format);
        keep(&errors_, format, args);
        va_end(args);
    }
    void printVerbose(const char* format, ...) override ZU_PRINTF(2, 3) {
        va_list args;
        va_start(args, format);
        keep(&verbose_, format, args);
        va_end(args);
    }

    void hashingFile(const char* text) override { add(&hashing_, text); }
    void sharedFileAdded(FileMeta* meta) override { add(&added_, meta->fileName()); }
    void sharedFilesHashed(FileList* list) override {
        add(&hashedLists_, std::to_string(list->count()).c_str());
        TransferUI::sharedFilesHashed(list);
    }
    void sharedDirAdded(const char* path, const char*) override { add(&dirsAdded_, path); }
    void sharedDirRemoved(const char* path, LL*) override { add(&dirsRemoved_, path); }
    void gotService(Service*) override {}

    std::string printed() { return text(printed_); }
    std::string errors() { return text(errors_); }
    std::string verbose() { return text(verbose_); }
    std::vector<std::string> hashing() { return lines(hashing_); }
    std::vector<std::string> added() { return lines(added_); }
    std::vector<std::string> hashedLists() { return lines(hashedLists_); }
    std::vector<std::string> dirsAdded() { return lines(dirsAdded_); }
    std::vector<std::string> dirsRemoved() { return lines(dirsRemoved_); }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        printed_.clear(), errors_.clear(), verbose_.clear();
        hashing_.clear(), added_.clear(), hashedLists_.clear(), dirsAdded_.clear(), dirsRemoved_.clear();
    }

private:
    void keep(std::vector<std::string>* out, const char* format, va_list args) ZU_PRINTF(3, 0) {
        zu_str t;
        formatText(&t, format, args);
        add(out, t.c_str());
    }
    void add(std::vector<std::string>* out, const char* t) {
        std::lock_guard<std::mutex> hold(mutex_);
        out->push_back(t ? t : "");
    }
    std::string text(const std::vector<std::string>& v) {
        std::lock_guard<std::mutex> hold(mutex_);
        std::string all;
        for (const std::string& s : v) all += s;
        return all;
    }
    std::vector<std::string> lines(const std::vector<std::string>& v) {
        std::lock_guard<std::mutex> hold(mutex_);
        return v;
    }

    AppUI* previous_;
    std::mutex mutex_;
    std::vector<std::string> printed_, errors_, verbose_, hashing_, added_, hashedLists_, dirsAdded_,
        dirsRemoved_;
};

// Keeps the name and hash of every published record, and whether any
// private tag reached it.
class RecordingGateway : public PublishGateway {
public:
    void search(Search*) override {}
    DownloadSources* newDownloadSources(Download*) override { return nullptr; }
    bool reachUser(UserMeta*) override { return false; }
    void publishFile(FileMeta* meta) override {
        names.push_back(meta->fileName());
        hashes.push_back(meta->fileHash().toHexString());
        if (meta->findTag("# Sent") || meta->findTag("\x13")) privateTags = true;
    }
    void publishAll() override { ++publishAllCalls; }

    std::vector<std::string> names;
    std::vector<std::string> hashes;
    bool privateTags = false;
    int publishAllCalls = 0;
};

class StoreTest : public SandboxTest {
protected:
    void TearDown() override {
        // Nothing may read the folder once it is gone.
        hash.stopAndWait();
        SandboxTest::TearDown();
    }

    // Runs messages on this thread until the hash thread has ended its
    // passes and every message it posted has run.
    void finishHashing() {
        MessageQ& queue = app.messageQueue();
        ASSERT_TRUE(wait_until([&] {
            queue.doTask(0);
            return hash.allHashed() && queue.count() == 0;
        }));
    }
    // Runs whatever is queued now.
    void runMessages() { app.messageQueue().drain(); }

    std::vector<std::string> sharedNames() {
        std::vector<std::string> names;
        for (int i = 0; i < store.sharedFiles().count(); ++i)
            names.push_back(static_cast<FileMeta*>(store.sharedFiles().get(i))->fileName());
        return names;
    }

    Application app{nullptr, nullptr};
    StoreUI ui;
    CountingPacer pacer;
    RecordingGateway published;
    BCPAccessGateway store{&published, &hash};
    HashThread hash{&pacer};
    TransferGateway transfer{store};
};

} // namespace vxtest
