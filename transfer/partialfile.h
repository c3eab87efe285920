// PartialFile: the on-disk state of one unfinished download. The received
// bytes lie in one data file in the temp folder ("<n>.part") at their final
// offsets; "<n>.part.met" beside it keeps the record, the gaps and the
// download's own settings through the crash-safe file. Received ranges are
// written only where bytes are still missing, each crumb and part verified
// as it completes; at the end the whole file is checked and moved into its
// target folder, never over an existing file, and the metadata file goes
// only once the finished file stands there.
//
// Shared by the download, its uploads, the hash thread and messages through
// its reference count. Its second base is the gap list of missing bytes.
//
// Threads: the task thread; verifyParts on the hash thread and complete on
// the completion thread while no data arrives. The parts lock serialises
// write, read and close; the gap list has its own lock. Lock order: parts
// lock, progress table lock, gap lock.
#pragma once

#include <cstdint>
#include <string>

#include "app/messageq.h"
#include "base/boolarray.h"
#include "base/refcounter.h"
#include "meta/filemeta.h"
#include "transfer/gaplist.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class AccessInterface;
class Download;
class FilePart;
class zu_file;

// The longest range one write takes: one part (bytes).
constexpr uint32_t kMaxWriteRange = kPartSize;

class PartialFile : public RefCounter, public GapList {
public:
    enum : int { kActive = 0, kCompleting = 1, kCompleted = 2, kRemoved = 3 };
    enum : int { kReadDone = 0, kReadUnavailable = 4 };

    // download: the owner (not owned); none for a file checked on its own.
    explicit PartialFile(Download* download = nullptr);
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // Virtual operations in the system's order.
    // Copies the record, sizes the verified bits, makes the parts, sets up
    // the download's crumb table and marks what unchanged parts hold.
    virtual void setupFromMeta(FileMeta* meta);
    virtual void markFullParts();
    virtual void makeParts();
    // The metadata file's path, into out; answers its text.
    virtual const char* metPath(zu_str& out);
    // Verifies the crumbs of [start, end) (inside one part) and the part.
    virtual void partWritten(int part, uint32_t start, uint32_t end);
    // The stored record (its path: the metadata file's, when known).
    // False, with a printed line, for a bad "tempFileName", a missing or
    // unopenable data file.
    virtual bool load(FileMeta* meta);
    virtual bool create(FileMeta* meta, const char* folder, AccessInterface* group);
    virtual void removeFiles();
    // kReadDone; 1..3 the state while not active; kReadUnavailable.
    virtual int read(void* buffer, uint32_t start, uint32_t end);
    // end - start bytes from the in-memory source at its position. Only
    // bytes still missing are stored; a range longer than one part, or a
    // source holding fewer bytes, is refused and changes nothing. The
    // source moves past the range when it was taken. True while gaps remain.
    virtual bool write(zu_file* source, uint32_t start, uint32_t end);
    // True when the file verified and stands in its target folder.
    virtual bool complete();
    virtual void close();
    // True when the metadata file was written whole; a failed save leaves
    // the previous file and its ".bak" as they were.
    virtual bool save(Download* download);
    virtual int completionProgress() { return completionProgress_; }
    // Hash lists from a peer; part hashes count only when they verify
    // against the file hash.
    virtual bool readCrumbHashes(zu_file* f);
    virtual bool readPartHashes(zu_file* f);
    // Checks every part and crumb held so far; always true. Hash thread.
    virtual bool verifyParts();
    virtual zu_str tempFolder();
    virtual zu_str targetFolder();
    virtual zu_str relativeTargetFolder() { return relativeTarget_; }

    // Reads a metadata file as the pool's loader does: the format byte,
    // then the record and nothing after it, through the crash-safe file;
    // its ".bak" when path is not whole (and the ".bak" is then left as
    // it is). The record's path becomes path. False, with a printed line,
    // when neither reads.
    static bool readMetFile(const char* path, uint8_t format, FileMeta& out);

    bool verifyPart(int part);
    bool verifyCrumb(int part, int crumb);
    bool verifyCrumbsOfPart(int part);
    void unmarkPart(int part);
    void markPartDone(int part);
    void markCorrupt(uint32_t start, uint32_t end);
    // [start, end) (clipped to the file) is missing again and its crumbs
    // and parts unverified: bytes that are not on disk, or cannot be read
    // back. No corruption is noted.
    void markMissing(uint32_t start, uint32_t end);
    void readGapTags(FileMeta* meta, bool add);
    void announce();
    void reannounce();
    bool peerHasNeededCrumb(const BoolArray& peer) const;
    bool peerLacksOurCrumb(const BoolArray& peer) const;

    FileMeta* meta() { return &meta_; }
    const FileMeta* meta() const { return &meta_; }
    Download* download() const { return download_; }
    uint32_t size() const { return size_; }  // bytes
    int partCount() const { return partCount_; }
    int state() const { return state_; }
    void setState(int state) { state_ = state; }
    // Where the completed file was moved; empty until then.
    zu_str completedPath();
    int64_t transferred() const { return transferred_; }
    bool hashesKnown() const { return hashesKnown_; }
    bool corruptSeen() const { return corruptSeen_; }
    const BoolArray& verifiedCrumbs() const { return verifiedCrumbs_; }
    const BoolArray& verifiedParts() const { return verifiedParts_; }
    const zu_str& dataFileName() const { return dataFileName_; }
    int tempNumber() const { return tempNumber_; }
    AccessInterface* group() const { return group_; }
    uint8_t formatByte() const { return formatByte_; }

protected:
    ~PartialFile() override;

    // The relative target folder from a stored "dd": kept only when, with
    // "." and ".." collapsed and every existing folder resolved, it stays
    // under the incoming folder; otherwise empty (the incoming folder).
    static zu_str safeRelativeFolder(const char* dd);
    // create's step 1: the relative or the absolute target folder.
    void takeTargetFolder(const char* folder);
    // load's "ain" and "dd" tags.
    void takeGroupAndFolder(FileMeta* meta);
    // The finished file's record posted to the store; the metadata file
    // and its ".bak" deleted.
    void finish(const zu_str& finalPath);
    void deleteMetFiles();
    // A metadata file whose data is gone: removed when the finished file
    // (same size) stands in the target folder; answers whether it did.
    bool dropMetOfFinishedFile();
    // Part i's range [start, end) in bytes.
    uint32_t partBegin(int i) const { return static_cast<uint32_t>(uint64_t(i) * kPartSize); }
    uint32_t partFinish(int i) const;
    bool writeLocked(zu_file* source, int part, uint32_t start, uint32_t end, unsigned base);
    // Flushes and syncs the files that hold the received bytes, once each,
    // before the metadata file is committed; false when one refused.
    virtual bool syncData();

    zu_mutex partsLock_;
    zu_str completedPath_;  // guarded by partsLock_
    FilePart** parts_ = nullptr;  // partCount_ entries, owned
    zu_str dataFileName_;
    zu_file* dataFile_ = nullptr;  // owned
    zu_str absoluteTarget_;
    zu_str relativeTarget_;       // begins with '/' unless empty
    AccessInterface* group_ = nullptr;  // not owned
    uint8_t formatByte_ = 0xE0;
    int partCount_ = 0;
    bool announced_ = false;
    FileMeta meta_;
    int state_ = kActive;
    int tempNumber_ = 0;
    BoolArray verifiedCrumbs_;
    BoolArray verifiedParts_;
    Download* download_;
    uint32_t dataFileSize_ = 0;
    uint32_t size_ = 0;
    int64_t transferred_ = 0;
    bool hashesKnown_ = false;
    bool corruptSeen_ = false;
    int completionProgress_ = 0;

private:
    void deleteParts();
};

// "<counter>suffix" (".part" by default), the lowest number above the
// counter whose file is not in the temp folder; under the counter's lock.
struct TempNameCounter {
    zu_mutex lock;
    uint32_t counter = 0;
};
TempNameCounter& tempNameCounter();
void allocateTempName(TempNameCounter& counter, zu_str& name, const char* suffix = ".part");

// The last path component of name made one safe file or folder name: no
// separator or control character, not "." or "..", never empty, at most
// limit bytes (a UTF-8 sequence is never cut in two).
std::string safeFileName(const char* name, size_t limit);

// The finished data file's whole hash with its part hashes appended to
// chunks (as md4FileChunks); a 0-byte file's is the MD4 of nothing, with no
// part hash. False on a read error.
bool hashFinishedFile(const char* path, Hash128* digest, LL* chunks);

// Moves from into folder under the last component of fileName, made safe
// and at most 255 bytes; a clash takes "k_name" for k = 2 .. 99. Never
// replaces an existing file. True with out the new path; false (printed)
// with out = from.
bool moveToFolder(const char* from, const char* fileName, const char* folder, zu_str& out);

// The finished file's record for the store, on the task thread.
class FinishPartialMQM : public MessageQMessage {
public:
    FinishPartialMQM(const FileMeta* meta, const char* newPath, AccessInterface* group);
    void execute() override;
    const FileMeta& meta() const { return meta_; }

private:
    FileMeta meta_;
    AccessInterface* group_;
};
