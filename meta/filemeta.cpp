/*
 * Holds one file's record and gives it its disk, network and server forms. A record starts either
 * from a path, whose constructor opens the stream that hashStep then digests crumb by crumb until
 * the file hash stands, or from one of the readers. Part and crumb counts derive from the Size
 * tag, so code that replaces the tags resets the cached sizes before it touches the hash sets.
 * Part hashes read from a stream are kept only when their digest equals the file hash. The inner
 * readers raise on cut input and the outer ones turn that into false.
 */
#include "meta/filemeta.h"

#include <cstring>

#include "base/list.h"
#include "meta/report.h"
#include "meta/tag.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"
#include "zumin/printf.h"

namespace {

const char kSource[] = "meta/filemeta";

// Raw names of the special tags a file record uses.
const char kNameTag[] = "\x01";
const char kSizeTag[] = "\x02";
// The one-byte names compaction gives "length", "bitrate" and "codec".
const char kLengthTag[] = "\xD3";
const char kBitrateTag[] = "\xD4";
const char kCodecTag[] = "\xD5";

// First byte of each record toDisk writes; fromDisk takes another first byte as the start of the
// old layout, which has no such byte.
constexpr uint8_t kDiskLayout = 2;
// Largest read of one hashing step, in bytes.
constexpr unsigned kHashReadSize = 65536;

// Rounds up without forming n + d - 1, which could wrap near the top of 32 bits: 10 by 4 gives 2 +
// 1 = 3, and 0 gives 0.
uint32_t divideUp(uint32_t n, uint32_t d) { return n / d + (n % d != 0); }

uint64_t loadLe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void storeLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool writeHash(zu_file* f, const Hash128& h) { return writeBytes(f, h.data, sizeof h.data); }

// Gives no result to check: readAll raises on short input, and the callers' handlers turn that
// into a refusal.
void readHash(zu_file* f, Hash128* h) { f->readAll(h->data, sizeof h->data); }

// The MD4 of hashes laid end to end: a file hash from its part hashes.
Hash128 digestOf(const std::vector<Hash128>& hashes) {
    MD4Context ctx;
    for (const Hash128& h : hashes) md4Update(&ctx, h.data, sizeof h.data);
    Hash128 d;
    md4Final(&ctx, &d);
    return d;
}

// "h:m:s", "m:s" or "s" as seconds; a longer text keeps its last three
// fields. Each field is a decimal number, a missing one counts 0.
int64_t lengthSeconds(const char* text) {
    // Fields are taken from the end of the text, so a short text lacks hours first: "1:02:03"
    // fills 3, 2, 1 and gives 3600 + 120 + 3 = 3723.
    int64_t fields[3] = {0, 0, 0};  // seconds, minutes, hours
    const char* end = text + strlen(text);
    for (int i = 0; i < 3 && end >= text; ++i) {
        const char* start = end;
        while (start > text && start[-1] != ':') --start;
        fields[i] = zu_atoi64(zu_str(start, static_cast<int>(end - start)).c_str());
        if (start == text) break;
        end = start - 1;
    }
    return fields[2] * 3600 + fields[1] * 60 + fields[0];
}

} // namespace

// ---- HashState ----

HashState::HashState() { md4Init(&partDigest); }

HashState::~HashState() { close(); }

void HashState::close() {
    // Nulling the pointer below lets close run again, as the destructor does after an earlier
    // close.
    delete file;
    file = nullptr;
}

// ---- construction ----

FileMeta::FileMeta() = default;

// The base starts empty because copyFrom brings the tags over itself.
FileMeta::FileMeta(const FileMeta& other) : Meta() { copyFrom(&other); }

FileMeta& FileMeta::operator=(const FileMeta& other) {
    copyFrom(&other);
    return *this;
}

FileMeta::FileMeta(const char* path, HashState* state) : FileMeta() {
    if (!path || !state) zu_error_at(kSource, __LINE__)("couldn't open");
    path_ = path;
    // The name is what follows the last slash of either kind: "/music/a.ogg" gives "a.ogg", and a
    // path without a slash is the name itself.
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    setFileName(name);

    zu_file* f = zu_open_regular(path, state->expect);
    if (!f) zu_error_at(kSource, __LINE__)("couldn't open");
    // The stream's size is 32-bit: a larger file would be hashed short.
    uint64_t real;
    try {
        real = zu_fileSize(zu_str(path));
    } catch (zu_err&) {
        // The state takes the stream over only further down, so until then each failing way out
        // has to delete it here.
        delete f;
        throw;
    }
    if (real > 0xFFFFFFFFu) {
        delete f;
        zu_error_at(kSource, __LINE__)("file too large");
    }
    // Ends any earlier hashing with this state. From the next line on the state owns the stream,
    // and its counters start over.
    state->close();
    state->file = f;
    state->size = static_cast<uint32_t>(real);
    state->position = 0;
    state->partIndex = 0;
    state->crumbIndex = 0;
    state->finished = false;
    md4Init(&state->partDigest);
    // Must precede the two counts below, which are computed from the Size tag.
    setSize(state->size);
    state->partCount = static_cast<uint32_t>(partCount());
    state->crumbCount = static_cast<uint32_t>(crumbCount());
    // A set exists only from two entries up. The places are made now because hashStep fills them
    // by index and skips a set that has none.
    if (state->partCount > 1) partHashes_.assign(state->partCount, Hash128());
    if (state->crumbCount > 1) crumbHashes_.assign(state->crumbCount, 0);
}

FileMeta::~FileMeta() = default;

// ---- hashing ----

bool FileMeta::hashStep(HashState* state) {
    // Digests at most one crumb per call. True means more is left; false means the file hash
    // stands or there was nothing to work on, which state->finished tells apart. An empty file
    // finishes in its first step with the digest of no bytes.
    if (!state || !state->file || state->finished) return false;
    // Added in 64 bits: near the 4 GiB limit a 32-bit sum would wrap to a small number and the
    // step would read nothing.
    uint64_t stepEnd = static_cast<uint64_t>(state->position) + kCrumbSize;
    uint32_t end = stepEnd < state->size ? static_cast<uint32_t>(stepEnd) : state->size;
    // The counters live in the state but the sets in the record, so the index tests keep a step
    // from writing past a set that was dropped between steps.
    bool keepCrumbs = state->crumbCount > 1 && state->crumbIndex < crumbHashes_.size();
    bool keepParts = state->partCount > 1 && state->partIndex < partHashes_.size();

    if (state->crumbIndex == 0) md4Init(&state->partDigest);
    MD4Context crumb;
    uint8_t buffer[kHashReadSize];
    while (state->position < end) {
        unsigned n = end - state->position;
        if (n > kHashReadSize) n = kHashReadSize;
        int got = state->file->read(buffer, n);
        // The size was fixed when the file was opened. A file that shrank since then raises here
        // instead of getting a hash of fewer bytes.
        if (got < 0 || static_cast<unsigned>(got) != n) zu_error_at(kSource, __LINE__)("not all read");
        md4Update(&state->partDigest, buffer, n);
        if (keepCrumbs) md4Update(&crumb, buffer, n);
        state->position += n;
    }
    if (keepCrumbs) {
        Hash128 d;
        md4Final(&crumb, &d);
        // A crumb hash is the first 8 of the digest's 16 bytes.
        crumbHashes_[state->crumbIndex++] = loadLe64(d.data);
    }
    // Goes on only at the end of a part or of the file. Part ends are looked for only where a step
    // ends, so kPartSize has to be a whole number of crumbs.
    if (state->position % kPartSize != 0 && state->position != state->size) return true;
    if (keepParts) {
        md4Final(&state->partDigest, &partHashes_[state->partIndex++]);
        md4Init(&state->partDigest);
    }
    if (state->position != state->size) return true;
    // With several parts the file hash is the digest of the part hashes; with one, or none, it is
    // the digest of the bytes themselves. A size that is an exact multiple of kPartSize adds no
    // empty last part.
    if (state->partCount > 1)
        fileHash_ = digestOf(partHashes_);
    else
        md4Final(&state->partDigest, &fileHash_);
    state->finished = true;
    return false;
}

// ---- plain access ----

const char* FileMeta::fileName() {
    const void* v = tagValue(kNameTag, MetaTag::kString);
    // Why this method is not const: a record without a Name tag gains one on being asked.
    if (!v) {
        setSpecialTag(1, "????");
        v = tagValue(kNameTag, MetaTag::kString);
    }
    return v ? static_cast<const char*>(v) : "????";
}

void FileMeta::setFileName(const char* name) { setSpecialTag(1, name ? name : ""); }

uint32_t FileMeta::size() const {
    // 0 stands for "not looked up yet", so a record of size 0 or without a Size tag asks its tags
    // each time.
    if (cachedSize_ == 0) {
        int32_t v = 0;
        if (getIntTag(kSizeTag, &v)) cachedSize_ = static_cast<uint32_t>(v);
    }
    return cachedSize_;
}

void FileMeta::setSize(uint32_t size) {
    // The tag holds a signed 32-bit number and size() casts it back: 3000000000 is stored as
    // -1294967296 and read as 3000000000 again.
    int32_t v = static_cast<int32_t>(size);
    setSpecialTag(2, &v);
    resetCaches();
}

int FileMeta::partCount() const { return static_cast<int>(divideUp(size(), kPartSize)); }

int FileMeta::crumbCount() const {
    if (cachedCrumbCount_ == 0) cachedCrumbCount_ = divideUp(size(), kCrumbSize);
    return static_cast<int>(cachedCrumbCount_);
}

bool FileMeta::partHashesHeld() const {
    // The count must fit the present size, so a set left from before a size change does not count
    // as held.
    return !partHashes_.empty() && partHashes_.size() == static_cast<size_t>(partCount());
}

bool FileMeta::crumbHashesHeld() const {
    return !crumbHashes_.empty() && crumbHashes_.size() == static_cast<size_t>(crumbCount());
}

void FileMeta::dropHashSets() {
    partHashes_.clear();
    crumbHashes_.clear();
}

const Hash128* FileMeta::partHash(int i) const {
    // A file of one part keeps no set, and its file hash serves as part 0. Null means an index out
    // of range or a set that is not held.
    int n = partCount();
    if (i < 0 || i >= n) return nullptr;
    if (partHashesHeld()) return &partHashes_[static_cast<size_t>(i)];
    return n == 1 ? &fileHash_ : nullptr;
}

uint64_t FileMeta::crumbHash(int i) const {
    // 0 also stands for "no crumb hash"; the caller cannot tell the cases apart.
    if (i < 0 || !crumbHashesHeld() || i >= crumbCount()) return 0;
    return crumbHashes_[static_cast<size_t>(i)];
}

// Unlike partHashesHeld, true also for a file too small to need a set.
bool FileMeta::hasPartHashes() const { return partCount() < 2 || partHashesHeld(); }

bool FileMeta::hasCrumbHashes() const { return crumbCount() < 2 || crumbHashesHeld(); }

void FileMeta::setPartHashes(LL* hashes) {
    // Compares the count alone; the digest is not computed here. The hashes are copied out of the
    // list.
    if (!hashes || hashes->count() != partCount()) return;
    partHashes_.assign(static_cast<size_t>(partCount()), Hash128());
    size_t i = 0;
    LLIterator it(hashes);
    while (void* item = it.next()) partHashes_[i++] = *static_cast<const Hash128*>(item);
}

bool FileMeta::matches(uint32_t size, uint32_t date, const char* name) const {
    // Reads the tags directly: fileName() would add a missing Name tag, and size() would pass off
    // a missing Size tag as 0. A record lacking either tag matches nothing.
    if (!name || date != date_) return false;
    int32_t v;
    if (!getIntTag(kSizeTag, &v) || static_cast<uint32_t>(v) != size) return false;
    const void* own = tagValue(kNameTag, MetaTag::kString);
    return own && strcmp(static_cast<const char*>(own), name) == 0;
}

void FileMeta::copyFrom(const Meta* other) {
    // Copying onto itself has to stop here, since dropHashSets below would empty the source too.
    if (!other || other == this) return;
    Meta::copyFrom(other);
    resetCaches();
    // Another kind of Meta gives its tags only; path, date and hashes stay as they were.
    const FileMeta* o = dynamic_cast<const FileMeta*>(other);
    if (!o) return;
    path_ = o->path_;
    date_ = o->date_;
    fileHash_ = o->fileHash_;
    // The old sets go first, so a source without held sets leaves none behind that belong to the
    // former file hash.
    dropHashSets();
    if (size() == 0) return;
    int parts = partCount();
    if (parts >= 2 && o->partHashesHeld()) {
        partHashes_.assign(static_cast<size_t>(parts), Hash128());
        for (int i = 0; i < parts; ++i)
            if (const Hash128* h = o->partHash(i)) partHashes_[static_cast<size_t>(i)] = *h;
    }
    int crumbs = crumbCount();
    if (crumbs >= 2 && o->crumbHashesHeld()) {
        crumbHashes_.assign(static_cast<size_t>(crumbs), 0);
        for (int i = 0; i < crumbs; ++i) crumbHashes_[static_cast<size_t>(i)] = o->crumbHash(i);
    }
}

// ---- hash sets ----

bool FileMeta::writeHashSets(zu_file* f) const {
    // Each set the size calls for is one flag byte, then the hashes if held. No count is written:
    // readHashSets derives it from the Size tag, which therefore has to be read before.
    if (!f) return false;
    if (size() == 0) return true;
    if (partCount() >= 2) {
        bool held = partHashesHeld();
        if (!writeU8(f, held ? 1 : 0)) return false;
        if (held)
            for (const Hash128& h : partHashes_)
                if (!writeHash(f, h)) return false;
    }
    if (crumbCount() >= 2) {
        bool held = crumbHashesHeld();
        if (!writeU8(f, held ? 1 : 0)) return false;
        if (held)
            for (uint64_t c : crumbHashes_)
                if (!writeU64(f, c)) return false;
    }
    return true;
}

int FileMeta::hashSetsSize() const {
    // Has to follow writeHashSets step by step. With 3 parts held and 20 crumbs not held it gives
    // 1 + 48 + 1 = 50.
    if (size() == 0) return 0;
    int n = 0;
    if (partCount() >= 2) n += 1 + (partHashesHeld() ? 16 * partCount() : 0);
    if (crumbCount() >= 2) n += 1 + (crumbHashesHeld() ? 8 * crumbCount() : 0);
    return n;
}

bool FileMeta::takeVerifiedPartHashes(std::vector<Hash128>& hashes) {
    // A mismatch leaves the record's present set alone; a match hands that set to the caller's
    // vector.
    if (!digestOf(hashes).equals(fileHash_)) return false;
    partHashes_.swap(hashes);
    return true;
}

bool FileMeta::readHashSets(zu_file* f) {
    // Peer messages reach this reader: cut input is a refusal, not a raise.
    try {
        return readHashSetsOrRaise(f);
    } catch (zu_err&) {
        return false;
    }
}

bool FileMeta::readHashSetsOrRaise(zu_file* f) {
    if (!f) return false;
    bool ok = true;
    bool rejected = false;  // part hashes that do not verify: no crumbs either
    int parts = partCount();
    if (parts >= 2) {
        // A set flagged as absent makes the answer false, but the reading goes on, because the
        // crumb set still follows in the stream.
        if (f->read_8() == 0) {
            ok = false;
        } else {
            // Hash128 is its 16 bytes: the set is read in one piece.
            std::vector<Hash128> hashes(static_cast<size_t>(parts));
            f->readAll(hashes.data(), 16u * static_cast<unsigned>(parts));
            // Rejected part hashes do not stop the reading either: the crumb bytes are consumed
            // and discarded, which leaves the stream at the end of the record.
            if (!takeVerifiedPartHashes(hashes)) ok = false, rejected = true;
        }
    }
    int crumbs = crumbCount();
    if (crumbs >= 2 && f->read_8() != 0) {
        std::vector<uint8_t> bytes(8u * static_cast<unsigned>(crumbs));
        // Unlike a cut anywhere earlier, one inside the crumb set does not raise. The record
        // stands without crumbs, and crumbSetCut_ lets FileList::fromDisk refuse a file that ends
        // this way.
        try {
            f->readAll(bytes.data(), static_cast<unsigned>(bytes.size()));
        } catch (zu_err&) {
            crumbHashes_.clear();
            crumbSetCut_ = true;
            return false;
        }
        if (!rejected) {
            crumbHashes_.resize(static_cast<size_t>(crumbs));
            for (size_t i = 0; i < crumbHashes_.size(); ++i) crumbHashes_[i] = loadLe64(&bytes[8 * i]);
        }
    }
    return ok;
}

bool FileMeta::writePartHashList(zu_file* f) const {
    if (!f) return false;
    try {
        // A count of 0 stands for a set not held, which includes files of one part.
        if (!partHashesHeld()) return writeU16(f, 0);
        if (!writeU16(f, static_cast<uint16_t>(partHashes_.size()))) return false;
        for (const Hash128& h : partHashes_)
            if (!writeHash(f, h)) return false;
        return true;
    } catch (zu_err&) {
        return false;
    }
}

bool FileMeta::readPartHashes(zu_file* f) {
    if (!f) return false;
    try {
        unsigned n = f->read_16();
        // The count must fit the size here; readPartHashListOrRaise accepts other counts because
        // the old disk layout puts the list before the tags.
        if (n != static_cast<unsigned>(partCount())) return false;
        std::vector<Hash128> hashes(n);
        for (Hash128& h : hashes) readHash(f, &h);
        return takeVerifiedPartHashes(hashes);
    } catch (zu_err&) {
        return false;
    }
}

// The size of a full list, held or not: 3 parts give 2 + 48 = 50.
int FileMeta::partHashListSize() const { return 2 + 16 * partCount(); }

bool FileMeta::readPartHashList(zu_file* f) {
    try {
        return readPartHashListOrRaise(f);
    } catch (zu_err&) {
        return false;
    }
}

bool FileMeta::readPartHashListOrRaise(zu_file* f) {
    if (!f) return false;
    unsigned n = f->read_16();
    // An empty list is valid and leaves the present set as it is.
    if (n == 0) return true;
    std::vector<Hash128> hashes(n);
    for (Hash128& h : hashes) readHash(f, &h);
    return takeVerifiedPartHashes(hashes);
}

// ---- byte forms ----

bool FileMeta::toDisk(zu_file* f) {
    if (!f) return false;
    // Built in memory and handed over in one write: list files are written
    // to unbuffered disk files, and a record has dozens of small fields.
    // Sized for the whole record at once: grown 1 KiB at a time, a record
    // of many tags or hashes would be copied over and over. Should the
    // estimate fall short, each growth step is the record's size again.
    const int estimate = 1 + 4 + 16 + Meta::byteSize() + hashSetsSize();
    // The estimate counts layout byte, date, hash, tags and sets. It calls Meta::byteSize by name
    // because FileMeta's own adds the 22 bytes that precede the tags in the network form.
    zuSelfCleaningRamFile record(estimate, estimate > 1024 ? estimate : 1024);
    try {
        if (!writeU8(&record, kDiskLayout) || !writeU32(&record, date_) || !writeHash(&record, fileHash_))
            return false;
        if (!Meta::toDisk(&record)) return false;
        if (!writeHashSets(&record)) return false;
        return writeBytes(f, record.memory_at(0), record.tell());
    } catch (zu_err&) {
        return false;
    }
}

bool FileMeta::readLayout(zu_file* f, bool withDate, bool skipU16) {
    // The current layout has the date and no spare u16; the second one has it the other way round,
    // hence the two switches.
    if (withDate) date_ = f->read_32();
    readHash(f, &fileHash_);
    if (skipU16) f->read_16();
    if (!Meta::fromDisk(f)) return false;
    resetCaches();
    // A record cut before its crumb set is refused as a whole.
    readHashSetsOrRaise(f);
    // The answer of the hash set reader is not passed on: a record whose part hashes are absent or
    // do not verify still loads, without them.
    return true;
}

bool FileMeta::readOldLayout(zu_file* f) {
    date_ = f->read_32();
    readHash(f, &fileHash_);
    readPartHashListOrRaise(f);
    if (!Meta::fromDisk(f)) return false;
    // From here partCount goes by the tags just read, and the list taken earlier is kept only if
    // its length fits.
    resetCaches();
    // The list came before the size was known.
    if (partHashes_.size() != static_cast<size_t>(partCount())) partHashes_.clear();
    return true;
}

bool FileMeta::fromDisk(zu_file* f) {
    if (!f) return false;
    // Cleared first, so a record used for a second read does not report the cut of the first.
    crumbSetCut_ = false;
    resetCaches();
    dropHashSets();
    bool ok;
    try {
        unsigned start = f->tell();
        if (f->read_8() != kDiskLayout) {
            // The byte just read was the first of the old layout's date.
            f->seek(start);
            ok = readOldLayout(f);
        } else {
            // The second layout: bytes 24..27 are the upper half of its tag
            // count and a first tag of type 2 with a one-character name. They
            // are read ahead (never seeked to: a stream that ends before
            // them holds the current layout).
            static const uint8_t kSecondLayout[4] = {0x00, 0x00, 0x02, 0x01};
            uint8_t ahead[27];  // bytes 1..27 of the record
            unsigned got = 0;
            // One read may give less than asked, so it repeats until the bytes are there or the
            // stream ends.
            while (got < sizeof ahead) {
                int n = f->read(ahead + got, static_cast<unsigned>(sizeof ahead) - got);
                if (n <= 0) break;
                got += static_cast<unsigned>(n);
            }
            // ahead[0] is the record's byte 1, so index 23 is byte 24. In the second layout the
            // hash fills bytes 4 to 19, the skipped u16 20 and 21, and the tag count 22 to 25,
            // which puts the first tag's type at 26.
            if (got == sizeof ahead && memcmp(ahead + 23, kSecondLayout, sizeof kSecondLayout) == 0) {
                f->seek(start + 4);
                date_ = 0;
                ok = readLayout(f, false, true);
            } else {
                f->seek(start + 1);
                ok = readLayout(f, true, false);
            }
        }
    } catch (zu_err&) {
        resetCaches();
        return false;
    }
    // Crumbs are filled in order into places that start at 0, so a last crumb of 0 marks a set
    // whose hashing never finished; the whole set goes.
    if (!crumbHashes_.empty() && crumbHashes_.back() == 0) crumbHashes_.clear();
    return ok;
}

bool FileMeta::toNetwork(zu_file* f) {
    if (!f) return false;
    try {
        // Six zero bytes stand between the hash and the tags. Date, path and hash sets are not
        // sent.
        if (!writeHash(f, fileHash_) || !writeU32(f, 0) || !writeU16(f, 0)) return false;
        return Meta::toNetwork(f);
    } catch (zu_err&) {
        return false;
    }
}

bool FileMeta::fromNetwork(zu_file* f) {
    if (!f) return false;
    resetCaches();
    try {
        readHash(f, &fileHash_);
        f->read_32();
        f->read_16();
        bool ok = Meta::fromNetwork(f);
        // The tags have just been replaced, so a size cached from the old ones must not survive.
        resetCaches();
        return ok;
    } catch (zu_err&) {
        resetCaches();
        return false;
    }
}

// 16 bytes of hash, 4 and 2 of zeros, then the tags.
int FileMeta::byteSize() { return 22 + Meta::byteSize(); }

bool FileMeta::toServer(zu_file* f) {
    if (!f) return false;
    // Whole or not at all: a record that fails leaves nothing in the
    // stream, so the list writing the offer counts only what it sent.
    zuSelfCleaningRamFile record(0, 512);
    try {
        if (!writeHash(&record, fileHash_)) return false;
        if (!path_.is_empty()) {
            // Fills the same six bytes that are zeros for a record without a path, so the tags
            // start at the same place either way.
            static const uint8_t kLocal[6] = {0xFB, 0xFB, 0xFB, 0xFB, 0xFB, 0xFB};
            if (!writeBytes(&record, kLocal, sizeof kLocal)) return false;
        } else if (!writeU32(&record, 0) || !writeU16(&record, 0)) {
            return false;
        }
        // Rewrites this record's own tags, and they stay compacted even if the writing then fails.
        compactTags();
        if (!Meta::toNetwork(&record)) return false;
        return writeBytes(f, record.memory_at(0), record.tell());
    } catch (zu_err&) {
        return false;
    }
}

// ---- tag rewriting ----

void FileMeta::compactExtraTags() {
    char text[1024];
    // The new tag goes at the end; the old ones go only once it exists.
    auto add = [this](int type, const char* name, const void* value, int id) {
        // When no tag can be made, the false answer keeps the caller from removing the old one.
        MetaTag* n = MetaTag::makeTag(type, name, value);
        if (n) {
            n->setSpecialId(id);
            addTag(n);
        }
        return n != nullptr;
    };
    if (MetaTag* t = findTag("length")) {
        if (t->toText(text, sizeof text)) {
            // Kept to 32 bits as the tag's value, wrapping like the stored field.
            int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(lengthSeconds(text)));
            // "4:05" becomes the number 245 under the one-byte name.
            if (add(MetaTag::kInt, kLengthTag, &seconds, kLengthId)) removeTag("length");
        }
    }
    if (MetaTag* t = findTag("codec")) {
        if (t->value() && t->toText(text, sizeof text) && add(MetaTag::kString, kCodecTag, text, kCodecId))
            removeTag("codec");
    }
    // Either spelling will do as the source, and both are removed afterwards, so no second rate
    // stays beside the compact tag.
    MetaTag* rate = findTag("Bitrate");
    if (!rate) rate = findTag("bitrate");
    if (rate && rate->toText(text, sizeof text)) {
        int32_t v = zu_atoi(text);
        if (add(MetaTag::kInt, kBitrateTag, &v, kBitrateId)) {
            removeTag("bitrate");
            removeTag("Bitrate");
        }
    }
}

void FileMeta::uncompactExtraTags() {
    char text[1024];
    if (MetaTag* t = findTag(kLengthTag)) {
        if (t->toText(text, sizeof text) && text[0]) {
            // A duration: the stored 32 bits read as unsigned seconds.
            uint32_t v = static_cast<uint32_t>(zu_atoi64(text));
            char joined[64];
            // 245 gives "00:04:05", which lengthSeconds turns back into 245. Hours are not limited
            // to two digits.
            zu_snprintf(joined, sizeof joined, "%02u:%02u:%02u", v / 3600, v % 3600 / 60, v % 60);
            addTag(MetaTag::makeTag(MetaTag::kString, "length", joined));
            removeTag(kLengthTag);
        }
    }
    if (MetaTag* t = findTag(kCodecTag)) {
        if (t->value() && t->toText(text, sizeof text)) {
            addTag(MetaTag::makeTag(MetaTag::kString, "codec", text));
            removeTag(kCodecTag);
        }
    }
    if (MetaTag* t = findTag(kBitrateTag)) {
        if (t->toText(text, sizeof text) && text[0]) {
            // The number is taken out before removeTag, after which the found tag must not be
            // used.
            int32_t v = zu_atoi(text);
            removeTag(kBitrateTag);
            addTag(MetaTag::makeTag(MetaTag::kInt, "bitrate", &v));
        }
    }
}

void FileMeta::compactTags() {
    compactExtraTags();
    Meta::compactTags();
}

void FileMeta::uncompactTags() {
    uncompactExtraTags();
    Meta::uncompactTags();
}

// The first tag of each of Priority (19), "# Sent", "Last Seen Complete",
// part trans (8), tempFileName (18), "ain" and "dd"; then every tag that is
// not publishable, every tag of type code 16 and every string tag with an
// empty value.
void Meta::stripForPublish(Meta* record) {
    if (!record) return;
    static const char* const kPrivate[] = {"\x13", "# Sent", "Last Seen Complete", "\x08",
                                           "\x12", "ain",    "dd"};
    // Takes the first tag of each name; the walk below then judges each remaining tag by its own
    // type and value.
    for (const char* name : kPrivate) record->removeTag(name);
    LLIterator it(record->tags());
    while (void* item = it.next()) {
        auto* t = static_cast<MetaTag*>(item);
        // The value is read as text only once the base type says it is a string.
        bool emptyString = MetaTag::baseType(t->type()) == MetaTag::kString &&
                           static_cast<const char*>(t->value())[0] == 0;
        if (!t->isPublishable() || t->type() == MetaTag::kShortString || emptyString) {
            // Unlinked before it is deleted, so the list does not hold a freed tag while the walk
            // goes on.
            it.removeCurrent();
            delete t;
        }
    }
}

// ---- console ----

void FileMeta::print(bool withHashes) const {
    printTags();
    META_PRINT("Path: %s", path_.c_str());
    META_PRINT("Hash: %s", fileHash_.toHexString().c_str());
    if (!withHashes) return;
    for (int i = 0, n = partCount(); i < n; ++i)
        if (const Hash128* h = partHash(i)) META_PRINT("PartHash: %d) %s", i, h->toHexString().c_str());
    // Crumbs that are not held print as sixteen zeros, since crumbHash answers 0 for them, while
    // missing part hashes are left out.
    for (int i = 0, n = crumbCount(); i < n; ++i) {
        uint8_t bytes[8];
        // Back to the digest's byte order, so the text reads like the start of the crumb's MD4.
        // Each byte gives two digits: 0x3a is '3', then 'a'.
        storeLe64(bytes, crumbHash(i));
        static const char kDigits[] = "0123456789abcdef";
        char hex[17];
        for (int b = 0; b < 8; ++b) {
            hex[2 * b] = kDigits[bytes[b] >> 4];
            hex[2 * b + 1] = kDigits[bytes[b] & 15];
        }
        hex[16] = 0;
        META_PRINT("Crumb: %d) %s", i, hex);
    }
}
