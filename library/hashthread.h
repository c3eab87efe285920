// HashThread: the one background thread that turns shared folders into file
// records and verifies loaded partial downloads. It runs only while there
// is work: queueing starts it, each start runs one pass over what is
// queued, and a pass first asks for its own stop, so the thread ends unless
// more was queued meanwhile.
//
// For every file of a queued folder it reuses the known record of the same
// size, modification time and name (the file is not read), or hashes the
// file one crumb (486,400 bytes) per step with a pause of kStepPauseMs
// before each step, runs the importers and merges the record into the known
// files. Results reach the store on the task thread as AddFileMQM. Between
// every two files, queued partial files are verified first.
//
// Stopping: between files, partial files and hashing steps the thread
// checks whether the application stops or a stopAndWait() caller waits; a
// pass then ends at once (the file being hashed is dropped, not added).
//
// Threads: queueFolder and queuePartialFile from the task thread (and the
// main thread during start-up); everything else on the hash thread. The
// queue mutex guards only the two queues: producers append under it, a
// pass moves them into its work lists under it and then works without it.
// The store's known-files mutex is held around each lookup and each merge.
// The pacer (clock and sleep) is not owned.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/messageq.h"
#include "base/list.h"
#include "base/taskthread.h"
#include "base/thread.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class AccessGateway;
class AccessInterface;
class FileMeta;
class PartialFile;
struct zu_file_identity;

// One folder to hash and the group that asked (its gateway is the store
// whose known files are used).
struct FolderHashRequest {
    FolderHashRequest(const char* path, AccessInterface* group);  // null path: ""
    zu_str path;
    AccessInterface* group;
    // The shared folders, resolved, sorted: a link is followed only to a
    // file inside one of them. Shared by the requests of one refresh.
    std::shared_ptr<const std::vector<std::string>> sharedRoots;
};

// The real paths of folders (links and "." or ".." resolved), sorted, for
// insideFolders; folders that do not resolve are left out.
std::shared_ptr<const std::vector<std::string>> resolvedFolders(const std::vector<zu_str>& folders);
// A resolved path lies in one of the sorted resolved folders or beneath one
// (a folder is not inside itself).
bool insideFolders(const std::string& real, const std::vector<std::string>& roots);

class HashThread : public Thread {
public:
    // Milliseconds paused before each hashing step and each verification.
    static constexpr int kStepPauseMs = 20;

    // pacer: where the pauses sleep (null: the system's sleep). Tests and
    // benchmarks hand one that does not sleep.
    explicit HashThread(TaskPacer* pacer = nullptr);
    // Stops and waits for the thread; deletes what is still queued.
    ~HashThread() override;

    // The process's one hash thread.
    static HashThread& instance();

    // Clears the all-hashed flag, queues the folder and starts the thread.
    // sharedRoots: where links may lead (resolvedFolders of every shared
    // folder); null: the folder itself only.
    void queueFolder(const zu_str& path, AccessInterface* group,
                     std::shared_ptr<const std::vector<std::string>> sharedRoots = nullptr);
    // Takes a reference on the partial file, queues it and starts the
    // thread.
    void queuePartialFile(PartialFile* partial);

    // Thread, in the system's order. onStart leaves the process's random
    // generator alone.
    void onStart() override;
    // Tells the current TransferUI "None." and posts DoneHashingMQM.
    void onFinished() override;
    void runOnce() override;

    // The record of one local file, hashed step by step; null when the file
    // cannot be opened or read whole. Raises HashThread::Stop when stopping.
    // With expect, the file opened must be that one.
    FileMeta* hashFile(const char* path, const zu_file_identity* expect = nullptr);

    // True once a pass has ended with nothing left queued; false while a
    // queued folder waits or is being hashed.
    bool allHashed() const { return allHashed_.load(); }
    void setAllHashed(bool on) { allHashed_.store(on); }
    // The application stops, or a stopAndWait() caller waits.
    bool stopping() const;

    // Ends a pass; caught by runOnce only.
    struct Stop {};

private:
    void verifyQueuedPartials();
    void hashQueuedFolders();
    void hashFolder(FolderHashRequest* request);
    // The record for one file entry of a folder, or null.
    // Only regular files, and links to one inside a shared folder, are
    // hashed; anything else is skipped with a verbose line.
    FileMeta* fileResult(AccessGateway* store, const FolderHashRequest& request, const zu_str& name);
    void pause();

    TaskPacer systemPacer_;
    TaskPacer* pacer_;
    zu_mutex queueMutex_;
    LL partialQueue_;  // PartialFile*, one reference each; queueMutex_
    LL partialWork_;   // hash thread only
    LL folderQueue_;   // FolderHashRequest*, owned; queueMutex_
    LL folderWork_;    // hash thread only
    std::atomic<bool> allHashed_{false};
};

// The hash thread finished a folder: group.folderHashed(path).
class HashDirDoneMQM : public MessageQMessage {
public:
    HashDirDoneMQM(const char* path, AccessInterface* group);  // null path: ""
    void execute() override;

private:
    zu_str path_;
    AccessInterface* group_;
};

// A pass of the hash thread ended. Only when the thread is stopped by then
// (no later pass runs): the all-hashed flag is set, and with a current
// TransferUI the transfer gateway's store publishes all its files and the
// UI is given a list of copies of the shared files.
class DoneHashingMQM : public MessageQMessage {
public:
    explicit DoneHashingMQM(HashThread* thread) : thread_(thread) {}
    void execute() override;

private:
    HashThread* thread_;
};
