// FileMeta: the record of one file everywhere in the client (a shared or
// known local file, a search result, a download, a file in a friend's
// listing): its tags (Name is special tag 1, Size special tag 2 as a 32-bit
// integer), the 16-byte file hash, the local path, the modification date and
// the two hash sets a downloader verifies pieces with.
//
// A file is cut into parts of 9,728,000 bytes and crumbs of 486,400 bytes
// (20 a part); sizes are unsigned 32-bit. The part hashes (MD4 of each part)
// are kept for files of 2 or more parts, the crumb hashes (first 8 bytes of
// the MD4 of each crumb) for files of 2 or more crumbs. A set counts as held
// only while it has exactly one entry per part / crumb of the current size.
//
// Byte forms (little-endian, hashes as their 16 raw bytes):
//   disk     u8 2, u32 date, hash, tags (u32 count, tags), hash sets:
//              part count >= 2:  u8 1 + 16 x parts, or u8 0
//              crumb count >= 2: u8 1 + 8 x crumbs, or u8 0
//            (two older layouts are read as well)
//   network  hash, u32 0, u16 0, tags
//   server   hash, six bytes 0xFB for a local file (else u32 0, u16 0),
//            tags compacted (the record stays compacted)
//
// Threads: a record being hashed belongs to the thread hashing it until it
// is handed over; otherwise it is used on the task thread or under the lock
// of the list that holds it. No lock of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "base/filehash.h"
#include "base/hash128.h"
#include "base/md4.h"
#include "meta/meta.h"
#include "zumin/string/zustring.h"

class LL;
class XMLNode;
class zu_file;
struct zu_file_identity;

// Bytes of a crumb; kPartSize (base/filehash.h) is 20 of them.
constexpr unsigned kCrumbSize = 486400;

// The state of hashing one local file, owned by the caller (the hash
// thread) and filled by the hashing constructor of FileMeta.
struct HashState {
    HashState();
    ~HashState();  // closes the file when still open
    HashState(const HashState&) = delete;
    HashState& operator=(const HashState&) = delete;

    // Deletes the open file, when there is one.
    void close();

    zu_file* file = nullptr;  // owned
    // When set, the file opened must be this one (the caller's, checked
    // before hashing); only regular files are ever opened.
    const zu_file_identity* expect = nullptr;
    uint32_t size = 0;        // bytes
    uint32_t position = 0;    // bytes hashed so far
    uint32_t partCount = 0;
    uint32_t crumbCount = 0;
    uint32_t partIndex = 0;   // part hashes finished
    uint32_t crumbIndex = 0;  // crumb hashes finished
    MD4Context partDigest;    // running digest of the current part
    bool finished = false;    // the file hash is in the record
};

class FileMeta : public Meta {
public:
    // Special ids of the tags compaction makes of "length", "bitrate" and
    // "codec" (their one-byte names are the same bytes).
    enum : int { kLengthId = 0xD3, kBitrateId = 0xD4, kCodecId = 0xD5 };

    FileMeta();
    FileMeta(const FileMeta& other);
    FileMeta& operator=(const FileMeta& other);
    // The record of a local file about to be hashed: path, Name (the text
    // after the last '/' or '\'), Size, and room for the hash sets; the open
    // file goes into state. Raises "couldn't open" when the file cannot be
    // opened for reading, is not a regular file (checked on the open
    // descriptor; the open never waits, on a FIFO say) or is not
    // state->expect; "file too large" for 4 GiB or more.
    FileMeta(const char* path, HashState* state);
    ~FileMeta() override;

    // Virtual operations in the system's order.
    bool toNetwork(zu_file* f) override;
    bool fromNetwork(zu_file* f) override;
    // True only when the tags and the hash sets were written; the record
    // goes to the stream in one write.
    bool toDisk(zu_file* f) override;
    // Any of the three layouts; the result is that of reading the tags (a
    // missing or rejected hash set never fails the record).
    bool fromDisk(zu_file* f) override;
    // 22 + the tags' size: the network form.
    int byteSize() override;
    // Tags, path, date, file hash and the other's hash sets. A Meta that is
    // not a FileMeta gives its tags only. Nothing for null or itself.
    void copyFrom(const Meta* other) override;
    // "length", "codec" and "bitrate" to their one-byte tags, then the tag
    // compaction of Meta.
    void compactTags() override;
    void uncompactTags() override;

    // One step of hashing: the next crumb. True while bytes remain; raises
    // "not all read" on a short read.
    bool hashStep(HashState* state);

    // The Name tag's value; a record without one first gets "????".
    const char* fileName();
    void setFileName(const char* name);
    uint32_t size() const;
    void setSize(uint32_t size);
    int partCount() const;
    int crumbCount() const;

    // Part hash i; without part hashes the file hash for i = 0 of a
    // one-part file; null otherwise and for an index outside the file.
    const Hash128* partHash(int i) const;
    // Crumb hash i as the little-endian value of its 8 bytes; 0 when none
    // is held or i is outside the file.
    uint64_t crumbHash(int i) const;
    bool hasPartHashes() const;
    bool hasCrumbHashes() const;
    // Takes the list (Hash128* items) when it has exactly one entry per
    // part; unchecked against the file hash. Otherwise nothing.
    void setPartHashes(LL* hashes);

    // Date equal, Size tag equal, Name tag equal (bytewise).
    bool matches(uint32_t size, uint32_t date, const char* name) const;
    // The Meta copy alone (tags), from any Meta.
    void copyTagsFrom(const Meta* other) { Meta::copyFrom(other); }

    // The form offered to a server; compacts the record's tags first. A
    // record that cannot be written leaves nothing in the stream.
    bool toServer(zu_file* f);

    // The hash sets of the disk form. readHashSets answers false when a
    // part set was stored empty or did not verify (its crumb set is then
    // read and dropped as well), or the input ends before the sets do.
    bool writeHashSets(zu_file* f) const;
    bool readHashSets(zu_file* f);
    // The last disk read met the end of its input inside the crumb set:
    // the record loaded without crumb hashes, but the file it came from is
    // not whole (list and metadata file readers refuse it).
    bool crumbSetCut() const { return crumbSetCut_; }
    int hashSetsSize() const;
    // Peer messages: u16 part count and the part hashes (u16 0 when none
    // are held); the reader refuses another count at once and keeps the
    // hashes only when they verify against the file hash.
    bool writePartHashList(zu_file* f) const;
    bool readPartHashes(zu_file* f);
    int partHashListSize() const;
    // The part-hash list of the oldest disk layout: u16 n, n hashes; false
    // for a list that is cut or does not verify.
    bool readPartHashList(zu_file* f);

    // Tags, "Path: %s", "Hash: %s"; with the flag every part and crumb hash.
    void print(bool withHashes) const;

    const zu_str& path() const { return path_; }
    void setPath(const char* path) { path_ = path; }
    uint32_t date() const { return date_; }
    void setDate(uint32_t date) { date_ = date; }
    const Hash128& fileHash() const { return fileHash_; }
    void setFileHash(const Hash128& hash) { fileHash_ = hash; }
    // Set by the file-and-folder list for records merged in without a path.
    bool isRemote() const { return remote_; }
    void setRemote(bool remote) { remote_ = remote; }

private:
    void resetCaches() { cachedSize_ = 0; cachedCrumbCount_ = 0; }
    bool partHashesHeld() const;
    bool crumbHashesHeld() const;
    void dropHashSets();
    // The record's part hashes, when they are n and verify.
    bool takeVerifiedPartHashes(std::vector<Hash128>& hashes);
    // The readers above, raising on cut input: the disk form refuses a
    // record whose part set is cut, where the public readers answer false.
    bool readHashSetsOrRaise(zu_file* f);
    bool readPartHashListOrRaise(zu_file* f);
    bool readOldLayout(zu_file* f);
    bool readLayout(zu_file* f, bool withDate, bool skipU16);
    void compactExtraTags();
    void uncompactExtraTags();

    std::vector<uint64_t> crumbHashes_;  // empty: none
    bool crumbSetCut_ = false;
    std::vector<Hash128> partHashes_;    // empty: none
    mutable uint32_t cachedSize_ = 0;        // 0: not yet known
    mutable uint32_t cachedCrumbCount_ = 0;  // 0: not yet known
    uint32_t date_ = 0;                  // seconds since 1970, 0 unknown
    zu_str path_;
    Hash128 fileHash_;
    bool remote_ = false;
};

