// TransferPrefs: the transfer settings, read from and written into the
// options tree ("pref.xml", one child element per key): the incoming and
// temp folders, the paths of the state files in the settings folder and
// eleven numeric or boolean options.
//
// One process-wide instance, built before main. load runs on the main
// thread at start-up (and again as the transfer gateway loads), save when
// the application saves its settings, after the task thread has stopped.
//
// Threads: the settings mutex (recursive) guards only the two folder texts;
// every reader, on any thread, copies them out under it (the folder
// getters). The state-file paths are set by load before other threads run.
// The numeric and boolean settings are atomic fields read and written
// without a lock by the commands, downloads, uploads and the store.
#pragma once

#include <atomic>
#include <cstdint>

#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

// The keys of the transfer settings in "pref.xml".
namespace TransferKeys {
constexpr char kIncoming[] = "incoming";            // text, "<settings>/incoming"
constexpr char kTemp[] = "temp";                    // text, "<settings>/temp"
constexpr char kSaveCor[] = "saveCor";              // integer, 1
constexpr char kVerifyCancel[] = "verifyCancel";    // integer, 1
constexpr char kPmAllow[] = "pmAllow";              // 0..2, 0
constexpr char kFrAllow[] = "frAllow";              // 0..2, 0
constexpr char kMaxSource[] = "maxSource";          // integer, 0 = no limit
constexpr char kNumSlots[] = "numSlots";            // integer, 0 = automatic
constexpr char kResHD[] = "resHD";                  // KiB, 102400
constexpr char kHordeEnabled[] = "hordeEnabled";    // 0/1, 1
constexpr char kOldStyleParts[] = "oldStyleParts";  // 0/1, 0
constexpr char kBufferFiles[] = "bufferFiles";      // 0/1, left as it was
constexpr char kUpnpEnabled[] = "upnpEnabled";      // 0/1, 0
} // namespace TransferKeys

class TransferPrefs {
public:
    // Who may send private messages / view the shared folders and files.
    enum : int { kAllowEverybody = 0, kAllowNobody = 1, kAllowFriends = 2 };
    // Free bytes kept on the temp and incoming file systems by default.
    static constexpr int64_t kDefaultReserveBytes = 104857600;

    TransferPrefs() = default;
    TransferPrefs(const TransferPrefs&) = delete;
    TransferPrefs& operator=(const TransferPrefs&) = delete;

    static TransferPrefs& instance();

    // Reads every setting from the current options object (a key that is
    // missing or not a number keeps its default), builds the state-file
    // paths, creates both folders (failures are not reported) and hands a
    // stored "numSlots" to the upload pool. Nothing without an options
    // object.
    void load();
    // Writes every setting into the current options object, not to disk.
    void save();

    // Stores the folder and creates it with every missing prefix; then, once
    // the transfer gateway exists, shares it in the store's group.
    void setIncomingFolder(const char* path);
    // False, changing nothing, for the current temp folder (silently) and
    // while the download pool holds any download (said on the console).
    // Else stores the folder, creates it and answers true.
    bool setTempFolder(const char* path);

    // Moves the partial downloads ("x.part" with "x.part.met") of another
    // folder into the temp folder under new numbers; everything else stays
    // there. Printed as errors: a folder that cannot be listed, each move
    // that failed.
    void importTempFolder(const char* folder);
    // Copies taken under the settings mutex.
    zu_str incomingFolder() const;
    zu_str tempFolder() const;

    // Built by load in the settings folder.
    const zu_str& knownMetPath() const { return knownMetPath_; }
    const zu_str& shareDatPath() const { return shareDatPath_; }
    const zu_str& friendMetPath() const { return friendMetPath_; }
    const zu_str& uploadQueuePath() const { return uploadQueuePath_; }

    // The settings, in their stored order.
    // New downloads keep one data file in the temp folder (else a folder of
    // their own with one file per part).
    std::atomic<bool> oldStyleParts{false};
    // Port forwarding wanted.
    std::atomic<bool> upnpEnabled{false};
    std::atomic<int> pmAllow{kAllowEverybody};
    std::atomic<int> frAllow{kAllowEverybody};
    // Keep a completed download that failed verification.
    std::atomic<int> saveCor{1};
    // Ask before cancelling a download (told to a remote front end).
    std::atomic<int> verifyCancel{1};
    // Sources per download; 0 = no limit.
    std::atomic<int> maxSource{0};
    // Upload slots; 0 = automatic.
    std::atomic<int> numSlots{0};
    // The horde pass of the upload pool and the one "highest" download.
    std::atomic<bool> hordeEnabled{true};
    // Keep partial and shared files open while they are used. The
    // application turns it on before the settings are read.
    std::atomic<bool> bufferFiles{false};
    // Free bytes kept on the temp and incoming file systems (stored in
    // "pref.xml" in KiB, so only whole KiB survive a save).
    std::atomic<int64_t> resHD{kDefaultReserveBytes};

private:
    mutable zu_mutex mutex_;
    zu_str incoming_;  // guarded by mutex_
    zu_str temp_;      // guarded by mutex_
    zu_str knownMetPath_;
    zu_str shareDatPath_;
    zu_str friendMetPath_;
    zu_str uploadQueuePath_;
};
