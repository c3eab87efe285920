/*
 * Keeps a download whose bytes arrive in any order as one data file, plus a record of the ranges
 * still missing. The gap list drives it all: create starts with one gap over the whole file, load
 * reads the gaps from the record, write fills them, and failed hash checks put them back. Gaps
 * must be in place before setupFromMeta, which derives the verified marks from them. save writes
 * the record after the data is on disk. complete hashes the closed file and moves it to the target
 * folder, and a message then enters it among the known files.
 */
#include "transfer/partialfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/appui.h"
#include "app/application.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "base/filehash.h"
#include "base/md4.h"
#include "library/importmaster.h"
#include "library/localstore.h"
#include "library/safe_file.h"
#include "library/storemessages.h"
#include "meta/report.h"
#include "meta/tag.h"
#include "transfer/dlprogress.h"
#include "transfer/download.h"
#include "transfer/fileparts.h"
#include "transfer/transfergateway.h"
#include "transfer/transferprefs.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"
#include "zumin/file/replace.h"

namespace {

// One-byte names of the special tags the metadata file adds.
const char kPartTransTag[] = "\x08";
const char kTempFileNameTag[] = "\x12";
const char kStateTag[] = "\x14";
const char kPriorityTag[] = "\x18";
const char kGroupTag[] = "ain";
const char kTargetTag[] = "dd";

// The longest finished file name, in bytes.
constexpr size_t kMaxFileName = 255;

const char* uiText(const char* key, const char* def) {
    return XMLStringTable::instance().lookup(key, def);
}

AccessGateway* store() {
    TransferGateway* gateway = TransferGateway::current();
    return gateway ? &gateway->accessGateway() : nullptr;
}

uint32_t partStart(int part) { return static_cast<uint32_t>(uint64_t(part) * kPartSize); }

// Takes the end in 64 bits because the border after the last part can lie past 4 GiB, where a
// 32-bit value would wrap to a small number. The minimum with a 32-bit size then narrows without
// loss.
uint32_t clampEnd(uint64_t end, uint32_t size) { return static_cast<uint32_t>(std::min<uint64_t>(end, size)); }

// Digits followed by ".part": a name that stays inside the temp folder.
bool plainDataName(const std::string& name) {
    const std::string suffix = ".part";
    // The size test also refuses a bare ".part", so at least one digit is needed: "12.part"
    // passes, "../3.part" does not.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (size_t i = 0; i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// "." and ".." taken out of a '/' path by text alone; false when ".."
// climbs above the start.
bool collapse(const std::string& path, std::string& out) {
    std::vector<std::string> parts;
    size_t i = 0;
    // Empty pieces, from "//" or a trailing slash, are dropped. "/in/./a/../b" becomes "/in/b",
    // while "/in/../.." fails at the second "..", when nothing is left to take away.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    out = path.size() && path[0] == '/' ? "" : ".";
    for (const std::string& p : parts) out += "/" + p;
    if (out.empty()) out = "/";
    return true;
}

bool under(const std::string& path, const std::string& root) {
    if (path == root) return true;
    // The added separator makes the match end at a folder border: "/incoming2/x" is not under
    // "/incoming". Root "/" already ends in one, and "//" would match no collapsed path.
    std::string prefix = root == "/" ? root : root + "/";
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The path with its deepest existing folder resolved; false when even
// "/" does not resolve.
bool resolveDeepest(const std::string& path, std::string& out) {
    std::string head = path;
    std::string tail;
    for (;;) {
        zu_str real;
        // Steps up one name at a time until something exists, keeping the cut names in tail. If
        // "/a" is a link to "/x" and holds no "b", then "/a/b/c" gives "/x/b/c".
        if (zu_path_exists(zu_str(head.c_str())) && zu_realpath(head.c_str(), &real)) {
            out = std::string(real.c_str()) + tail;
            return true;
        }
        size_t cut = head.find_last_of('/');
        if (cut == std::string::npos || head == "/") return false;
        tail = head.substr(cut) + tail;
        head = cut == 0 ? "/" : head.substr(0, cut);
    }
}

}  // namespace

// Reduces a name to one plain file name: what follows the last slash or backslash, without control
// characters and cut to limit bytes. A null name, or one ending in a separator, becomes "_".
std::string safeFileName(const char* name, size_t limit) {
    std::string text = name ? name : "";
    size_t cut = text.find_last_of("/\\");
    if (cut != std::string::npos) text = text.substr(cut + 1);
    if (text.size() > 2048) text.resize(2048);
    std::string clean;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F) clean.push_back(static_cast<char>(c));
    // The cut backs up over UTF-8 continuation bytes so that no character is halved. With limit 5,
    // "abcdé" has 6 bytes and the byte at index 5 is a continuation byte, so n falls to 4 and
    // "abcd" remains.
    if (clean.size() > limit) {
        size_t n = limit;
        while (n > 0 && (static_cast<unsigned char>(clean[n]) & 0xC0) == 0x80) --n;
        clean.resize(n);
    }
    if (clean == ".") clean = "_";
    if (clean == "..") clean = "__";
    if (clean.empty()) clean = "_";
    return clean;
}

namespace {

// Moves a file without ever replacing one at to: 0, or the errno.
int moveNoReplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    // link fails with EEXIST on a taken name, just as the rename does, so moveToFolder can go on
    // to its next name in either case.
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the flag: a second name cannot replace.
        if (link(from, to) != 0) return errno;
        unlink(from);
        return 0;
    }
    if (err != EXDEV) return err;
    // A copy is made only for a free name.
    zu_file_info taken;
    if (zu_stat(zu_str(to), &taken)) return EEXIST;
    // Another file system: a copy beside the target, then the same
    // no-replace rename; the source goes only once the copy stands. The
    // work file is made exclusively under a name no file has.
    std::string target = to;
    size_t slash = target.find_last_of('/');
    std::string work = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) + "/.vxmove-XXXXXX";
    int fd = mkstemp(&work[0]);
    if (fd < 0) return errno;
    ::close(fd);
    // The copy is synced before the source is unlinked below; otherwise a power loss could take
    // both.
    if (zu_copy_file(from, work.c_str()) != 0 || !zu_sync_path(work.c_str())) {
        unlink(work.c_str());
        return EIO;
    }
    if (renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
        err = errno;
        unlink(work.c_str());
        return err;
    }
    unlink(from);
    return 0;
}

// Reads the digest as a little-endian number: bytes 01 02 followed by zeros give 0x0201.
// verifyCrumb compares it with the record's crumb hash in this form.
uint64_t crumbValue(const uint8_t bytes[8]) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[i];
    return v;
}

}  // namespace

// ---- PartialFile ----

uint32_t PartialFile::partFinish(int i) const { return clampEnd(uint64_t(i + 1) * kPartSize, size_); }

PartialFile::PartialFile(Download* download) : download_(download) {}

PartialFile::~PartialFile() {
    close();
    deleteParts();
}

void PartialFile::deleteParts() {
    if (!parts_) return;
    for (int i = 0; i < partCount_; ++i) delete parts_[i];
    delete[] parts_;
    parts_ = nullptr;
}

// Takes a copy of the record and derives the rest from it. The caller must have set dataFileName_,
// tempNumber_ and the gap list: the path and the part names use the first two, and markFullParts
// reads the gaps at the end.
void PartialFile::setupFromMeta(FileMeta* meta) {
    meta_.copyFrom(meta);
    zu_str path;
    path.format("%s%c%s", tempFolder().c_str(), zu_path_separator, dataFileName_.c_str());
    meta_.setPath(path.c_str());
    size_ = meta_.size();
    {
        zu_mutex_guard hold(partsLock_);
        deleteParts();
        partCount_ = meta_.partCount();
        verifiedParts_.resize(static_cast<unsigned>(partCount_));
        verifiedParts_.setAll(false);
        verifiedCrumbs_.resize(static_cast<unsigned>(meta_.crumbCount()));
        verifiedCrumbs_.setAll(false);
        makeParts();
    }
    hashesKnown_ = meta_.hasPartHashes();
    if (download_ && download_->progress()) download_->progress()->setup(this);
    markFullParts();
}

void PartialFile::makeParts() {
    deleteParts();
    if (partCount_ <= 0) return;
    parts_ = new FilePart*[partCount_];
    zu_str folder = tempFolder();
    // Names count parts from 1, the array from 0: with tempNumber_ 7, index 0 is "7.1.part". The
    // last part ends at size_ even when that is short of a full part.
    for (int i = 0; i < partCount_; ++i) {
        zu_str name;
        name.format("%s%c%d.%d.part", folder.c_str(), zu_path_separator, tempNumber_, i + 1);
        parts_[i] = new FilePart(name.c_str(), partStart(i), clampEnd(uint64_t(i + 1) * kPartSize, size_),
                                 meta_.date());
        // On a new object dataFile_ is still null here; create and load hand the opened file to
        // the parts afterwards.
        parts_[i]->setFile(dataFile_);
    }
}

// Marks what the record already accounts for, without reading any data: once hashes are known, a
// range with no gap counts as verified. A part whose modified() is true is passed over, so its
// marks stay clear until its data is hashed.
void PartialFile::markFullParts() {
    if (!hashesKnown_ || !parts_) return;
    bool marked = false;
    for (int p = 0; p < partCount_; ++p) {
        FilePart* part = parts_[p];
        if (!part || part->modified()) continue;
        // A part with a gap can still hold finished crumbs. With crumb size C and a gap inside 2C
        // to 3C of the first part, crumbs 0 and 1 are marked and crumb 2 is not.
        if (overlaps(part->start(), part->end())) {
            for (uint32_t c = part->start() / kCrumbSize; uint64_t(c) * kCrumbSize < part->end(); ++c) {
                uint32_t cs = c * kCrumbSize;
                uint32_t ce = clampEnd(uint64_t(c + 1) * kCrumbSize, size_);
                if (!overlaps(cs, ce) && !verifiedCrumbs_.get(c)) {
                    verifiedCrumbs_.set(c, true);
                    marked = true;
                }
            }
        } else {
            markPartDone(p);
            marked = true;
        }
    }
    if (marked) announce();
}

const char* PartialFile::metPath(zu_str& out) {
    out.format("%s%c%s.met", tempFolder().c_str(), zu_path_separator, dataFileName_.c_str());
    return out.c_str();
}

zu_str PartialFile::tempFolder() { return TransferPrefs::instance().tempFolder(); }

// An absolute target wins. The relative one is appended without adding a separator, so it has to
// bring its own: "/in" and "/music" give "/in/music".
zu_str PartialFile::targetFolder() {
    if (!absoluteTarget_.is_empty()) return absoluteTarget_;
    return TransferPrefs::instance().incomingFolder().concat(relativeTarget_);
}

// The text after the incoming path is kept with its leading separator, the form targetFolder
// appends. A null folder leaves an empty target, which targetFolder reads as the incoming folder.
void PartialFile::takeTargetFolder(const char* folder) {
    zu_str incoming = TransferPrefs::instance().incomingFolder();
    std::string text = folder ? folder : "";
    size_t n = static_cast<size_t>(incoming.length());
    if (text.size() >= n && text.compare(0, n, incoming.c_str()) == 0)
        relativeTarget_ = text.substr(n).c_str();
    else
        absoluteTarget_ = text.c_str();
}

// Answers the path below the incoming folder, or empty text when dd leads out of it or back to the
// folder itself. With incoming "/in", "/a/../b" gives "/b", while "/../x" and "2/x" (which joins
// to "/in2/x") give empty text.
zu_str PartialFile::safeRelativeFolder(const char* dd) {
    if (!dd || !*dd) return zu_str();
    std::string incoming = TransferPrefs::instance().incomingFolder().c_str();
    std::string candidate = incoming + dd;
    std::replace(candidate.begin(), candidate.end(), '\\', '/');
    std::string root, target;
    if (!collapse(incoming, root) || !collapse(candidate, target) || !under(target, root)) return zu_str();
    std::string realRoot, realTarget;
    // The comparison by text cannot see symbolic links, so the resolved paths are compared too: a
    // link inside the incoming folder that leads out of it is refused here.
    if (resolveDeepest(root, realRoot) && resolveDeepest(target, realTarget) && !under(realTarget, realRoot))
        return zu_str();
    if (target == root) return zu_str();
    return zu_str(target.substr(root == "/" ? 0 : root.size()).c_str());
}

// Both tags leave the record before setupFromMeta copies it; save adds them again from group_ and
// relativeTarget_.
void PartialFile::takeGroupAndFolder(FileMeta* meta) {
    char name[1024];
    bool hasGroup = meta->findTag(kGroupTag) != nullptr;
    meta->tagText(kGroupTag, name, sizeof name);
    AccessGateway* gateway = store();
    group_ = gateway ? gateway->findGroup(hasGroup ? name : "*kelvane*") : nullptr;
    char dd[4096];
    meta->tagText(kTargetTag, dd, sizeof dd);
    if (meta->findTag(kTargetTag)) {
        relativeTarget_ = safeRelativeFolder(dd);
        if (relativeTarget_.is_empty() && dd[0])
            META_PRINT_VERBOSE("Target folder %s is outside the incoming folder\n", dd);
    }
    meta->removeTag(kGroupTag);
    meta->removeTag(kTargetTag);
}

// Moves the gaps out of the record's tags into the gap list. Pairs are read from k = 0 until one
// is missing: with pairs 0, 1 and 3, two gaps are read and pair 3 stays in the record. With add
// false the tags are just removed.
void PartialFile::readGapTags(FileMeta* meta, bool add) {
    // One walk over the tags, not a lookup per tag: the first "\x09k" and
    // "\x0Ak" of each k, as the tags were stored.
    std::unordered_map<std::string, MetaTag*> first;
    LLIterator it(meta->tags());
    while (void* item = it.next()) {
        MetaTag* tag = static_cast<MetaTag*>(item);
        const char* name = tag->name().c_str();
        if (name[0] == '\x09' || name[0] == '\x0A') first.emplace(name, tag);
    }
    std::unordered_set<MetaTag*> taken;
    const uint32_t limit = meta->size();
    for (int k = 0;; ++k) {
        char startName[16], endName[16];
        snprintf(startName, sizeof startName, "\x09%d", k);
        snprintf(endName, sizeof endName, "\x0A%d", k);
        // Offsets are unsigned values stored in signed tags, so one from 2 GiB up arrives negative
        // and the cast below restores it: -1294967296 is 3000000000.
        int32_t s = 0, e = 0;
        auto start = first.find(startName);
        if (start == first.end() || !Meta::intValueOf(start->second, &s)) break;
        taken.insert(start->second);
        auto end = first.find(endName);
        if (end == first.end() || !Meta::intValueOf(end->second, &e)) break;
        taken.insert(end->second);
        // Clipped to the file: a gap past its end could never be filled.
        // Empty and reversed ones are dropped by add.
        if (add) GapList::add(std::min(static_cast<uint32_t>(s), limit), std::min(static_cast<uint32_t>(e), limit));
    }
    // Removal waits for a second walk because the map above still points at the tags while the
    // pairs are matched.
    LLIterator drop(meta->tags());
    while (void* item = drop.next()) {
        MetaTag* tag = static_cast<MetaTag*>(item);
        if (!taken.count(tag)) continue;
        drop.removeCurrent();
        delete tag;
    }
}

// Name and number come first because setupFromMeta builds paths from them. The gap over the whole
// file must also precede it, since markFullParts would take an empty gap list for a finished file.
bool PartialFile::create(FileMeta* meta, const char* folder, AccessInterface* group) {
    takeTargetFolder(folder);
    group_ = group;
    allocateTempName(tempNameCounter(), dataFileName_);
    tempNumber_ = atoi(dataFileName_.c_str());
    size_ = meta->size();
    clear();
    if (size_ > 0) GapList::add(0, size_);
    setupFromMeta(meta);
    dataFile_ = zu_open(meta_.path().c_str(), ZU_OPEN_READ | ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE);
    if (!dataFile_) return false;
    {
        zu_mutex_guard hold(partsLock_);
        for (int i = 0; i < partCount_; ++i) parts_[i]->setFile(dataFile_);
    }
    dataFileSize_ = dataFile_->size();
    announce();
    return true;
}

bool PartialFile::load(FileMeta* meta) {
    // Done first so that setupFromMeta sees the gaps when it marks parts as verified, and so that
    // the gap tags are not copied into meta_.
    readGapTags(meta, true);
    // The data file is named by the metadata file itself; the stored name
    // only when the record's path is not one.
    std::string metName;
    zu_str last;
    if (!meta->path().is_empty() && zu_last_path_element(meta->path().c_str(), &last)) {
        std::string text = last.c_str();
        if (text.size() > 4 && text.compare(text.size() - 4, 4, ".met") == 0) metName = text.substr(0, text.size() - 4);
    }
    std::string tagName;
    if (meta->findTag(kTempFileNameTag)) {
        char text[1024];
        meta->specialTagText(18, text, sizeof text);
        tagName = text;
        meta->removeTag(kTempFileNameTag);
        // A stored name of another form refuses the whole record, even when the metadata file's
        // own name would be the one used.
        if (!plainDataName(tagName)) {
            META_PRINT_ERROR("Refused partial file with the data file name %s\n", tagName.c_str());
            return false;
        }
    }
    std::string name = metName.empty() ? tagName : metName;
    if (!plainDataName(name)) {
        META_PRINT_ERROR("Refused partial file with the data file name %s\n", name.c_str());
        return false;
    }
    dataFileName_ = name.c_str();
    tempNumber_ = atoi(name.c_str());
    takeGroupAndFolder(meta);
    int32_t trans = 0;
    bool hasTrans = meta->getIntTag(kPartTransTag, &trans);
    meta->removeTag(kPartTransTag);
    {
        // What the data file does not hold (cut short by a power loss, say)
        // is missing again, whatever the gaps said; bytes past the record's
        // size are not the file's and go.
        zu_str dataPath;
        dataPath.format("%s%c%s", tempFolder().c_str(), zu_path_separator, dataFileName_.c_str());
        zu_file_info held;
        // Must run before setupFromMeta, or the lost range would be marked verified. A record of
        // 1000 bytes with 600 on disk gets the gap 600-1000. If the data file is gone, no gap is
        // added and the existence test below ends the load.
        if (zu_stat(dataPath, &held) && !held.is_dir) {
            if (held.size > meta->size())
                zu_truncate(dataPath.c_str(), meta->size());
            else if (held.size < meta->size())
                GapList::add(static_cast<uint32_t>(held.size), meta->size());
        }
    }
    setupFromMeta(meta);

    const zu_str& path = meta_.path();
    if (!zu_path_exists(path)) {
        // A completion that stops between moving the data and deleting the record leaves this
        // state, so the finished file is looked for before anything is reported. Either way
        // nothing is loaded.
        if (dropMetOfFinishedFile()) return false;
        META_PRINT("%s %s", path.c_str(), uiText("notFound", "not found."));
        return false;
    }
    dataFile_ = zu_open(path.c_str(), ZU_OPEN_READ | ZU_OPEN_WRITE);
    if (!dataFile_) {
        META_PRINT("%s %s", path.c_str(), uiText("couldntOpen", "Couldn't be opened."));
        return false;
    }
    dataFileSize_ = dataFile_->size();
    // Stored as the low 32 bits of an unsigned count.
    transferred_ = hasTrans ? int64_t(static_cast<uint32_t>(trans)) : 0;
    zu_mutex_guard hold(partsLock_);
    for (int i = 0; i < partCount_; ++i) parts_[i]->setFile(dataFile_);
    return true;
}

namespace {

// The whole stream is the format byte and one record.
bool readMetStream(zu_file* f, uint8_t format, FileMeta& out) {
    // The upper bound keeps the cast to int below from going negative.
    unsigned n = f->size();
    if (n < 2 || n > 0x7FFFFFFF) return false;
    zuSelfCleaningRamFile bytes(static_cast<int>(n), 0);
    try {
        f->seek(0);
        f->readAll(bytes.memory_at(0), n);
        if (static_cast<uint8_t>(bytes.read_8()) != format) return false;
    } catch (zu_err&) {
        return false;
    }
    // When the backup is read, out may still hold tags from the damaged main file.
    out.clearTags();
    // save writes nothing after the record, so leftover bytes mean a damaged file.
    return out.fromDisk(&bytes) && !out.crumbSetCut() && bytes.tell() == n;
}

}  // namespace

// Reads the metadata file or, when that is missing or damaged, its backup. In both cases out gets
// the path of the main file, because load takes the data file's name from it.
bool PartialFile::readMetFile(const char* path, uint8_t format, FileMeta& out) {
    if (!path) return false;
    zu_safe_file safe(path, ZU_OPEN_READ);
    bool whole = safe.file() && readMetStream(safe.file(), format, out);
    if (whole) {
        safe.commit();
    } else {
        safe.discard();
        zu_unix_file_class* backup = zu_open(safe.backupPath().c_str(), ZU_OPEN_READ);
        whole = backup && readMetStream(backup, format, out);
        delete backup;
    }
    if (!whole) {
        META_PRINT_ERROR("ERROR: partial info not loaded: %s\n", path);
        return false;
    }
    out.setPath(path);
    return true;
}

// Looks in the target folder under the names moveToFolder would give, so the two must keep
// building names alike: first the plain name, then "2_name" and so on. A match needs the exact
// size.
bool PartialFile::dropMetOfFinishedFile() {
    zu_str folder = targetFolder();
    std::string name = safeFileName(meta_.fileName(), kMaxFileName);
    for (int k = 1; k <= 99; ++k) {
        zu_str path;
        if (k == 1)
            path.format("%s%c%s", folder.c_str(), zu_path_separator, name.c_str());
        else
            path.format("%s%c%d_%s", folder.c_str(), zu_path_separator, k,
                        safeFileName(name.c_str(), kMaxFileName - 3).c_str());
        zu_file_info info;
        if (zu_stat(path, &info) && !info.is_dir && info.size == size_) {
            deleteMetFiles();
            META_PRINT_VERBOSE("%s is finished in %s: its partial file is removed\n", meta_.fileName(),
                               path.c_str());
            return true;
        }
    }
    return false;
}

void PartialFile::deleteMetFiles() {
    zu_str met;
    metPath(met);
    zu_unlink(met);
    zu_unlink(met.concat_cstr(".bak"));
}

void PartialFile::removeFiles() {
    // Set before the parts are closed: from here on a new write is refused and read answers this
    // state.
    state_ = kRemoved;
    close();
    // The record first, as for the folder layout.
    deleteMetFiles();
    zu_unlink(meta_.path());
    if (AccessGateway* gateway = store()) gateway->offerFile(&meta_);
}

// The parts go first because setFile gave them the pointer to dataFile_. With dataFile_ null
// afterwards, syncData has nothing to do and answers true.
void PartialFile::close() {
    zu_mutex_guard hold(partsLock_);
    if (parts_)
        for (int i = 0; i < partCount_; ++i) parts_[i]->close();
    delete dataFile_;
    dataFile_ = nullptr;
}

// Stores end - start bytes from the current position of source. The answer tells whether the file
// still has gaps, not whether this call stored anything; a refused range is answered the same way.
bool PartialFile::write(zu_file* source, uint32_t start, uint32_t end) {
    if (state_ != kActive || end <= start || start > size_ || end > size_) return !isEmpty();
    if (end - start > kMaxWriteRange) {
        META_PRINT_ERROR("Refused write of %u bytes at %u: longer than a part\n", end - start, start);
        return !isEmpty();
    }
    // The position is tested first so that the unsigned subtraction cannot wrap when it lies past
    // the end.
    if (!source || source->tell() > source->size() || source->size() - source->tell() < end - start) {
        META_PRINT_ERROR("Refused write at %u-%u: the data is short\n", start, end);
        return !isEmpty();
    }
    zu_mutex_guard hold(partsLock_);
    const unsigned at = source->tell();
    transferred_ += end - start;
    const int first = static_cast<int>(start / kPartSize);
    const int last = static_cast<int>((end - 1) / kPartSize);
    // Splits the range at part borders. With part size P, the range P-10 to P+20 gives part 0 its
    // last 10 bytes from at, and part 1 its first 20 from at + 10.
    for (int p = first; p <= last; ++p) {
        uint32_t a = std::max(start, partStart(p));
        uint32_t b = clampEnd(uint64_t(p + 1) * kPartSize, end);
        if (writeLocked(source, p, a, b, at + (a - start))) partWritten(p, a, b);
    }
    // Leaves source behind the whole range, including bytes that were skipped or could not be
    // written, since writeLocked moves the position about.
    source->seek(at + (end - start));
    return !isEmpty();
}

bool PartialFile::writeLocked(zu_file* source, int part, uint32_t start, uint32_t end, unsigned at) {
    if (part < 0 || part >= partCount_ || !parts_ || !parts_[part]) {
        META_PRINT_VERBOSE("NULL parts: %d\n", part);
        return false;
    }
    // Only what is still missing: verified bytes are never written over.
    LL pieces;
    intersect(start, end, pieces);
    bool wrote = false;
    // For 100-200 with 150-200 missing there is one piece: source is set to at + 50 and 50 bytes
    // are written. A gap is filled after its write succeeded, so a failed write stays missing.
    for (int i = 0; i < pieces.count(); ++i) {
        Gap* g = static_cast<Gap*>(pieces.get(i));
        source->seek(at + (g->start - start));
        if (parts_[part]->write(source, g->start, g->end - g->start)) {
            fill(g->start, g->end);
            wrote = true;
        }
    }
    deleteGapRecords(&pieces);
    return wrote;
}

// Checks what the new bytes completed. Crumbs come first, and if none passes, the longer hash over
// the part is skipped. Without crumb hashes the part hash is the one check, made once the part has
// no gap.
void PartialFile::partWritten(int part, uint32_t start, uint32_t end) {
    if (part < 0 || part >= partCount_ || end <= start) return;
    if (meta_.hasCrumbHashes()) {
        bool any = false;
        for (uint32_t c = start / kCrumbSize; c <= (end - 1) / kCrumbSize; ++c)
            if (verifyCrumb(part, static_cast<int>(c))) any = true;
        if (!any) return;
        announce();
    }
    FilePart* p = parts_[part];
    if (!verifiedParts_.get(static_cast<unsigned>(part)) && !overlaps(p->start(), p->end())) {
        if (TransferPrefs::instance().bufferFiles && dataFile_) dataFile_->flush();
        if (verifyPart(part)) announce();
    }
}

// True means the crumb passed in this call; one that passed earlier or still has a gap gives
// false. Callers use this to tell whether there is anything new to announce.
bool PartialFile::verifyCrumb(int part, int crumb) {
    if (crumb < 0 || static_cast<unsigned>(crumb) >= verifiedCrumbs_.count()) return false;
    if (verifiedCrumbs_.get(static_cast<unsigned>(crumb))) return false;
    uint32_t cs = static_cast<uint32_t>(crumb) * kCrumbSize;
    uint32_t ce = clampEnd(uint64_t(crumb + 1) * kCrumbSize, size_);
    if (overlaps(cs, ce)) return false;
    // A file no longer than one crumb is not compared here. True lets partWritten go on to the
    // part hash, and markPartDone then sets the crumb's mark.
    if (size_ <= kCrumbSize) return true;
    uint8_t digest[8];
    if (!parts_ || !parts_[part] || !parts_[part]->hash(cs, ce, digest)) {
        META_PRINT_ERROR("Error validating crumb: %s (%d-%d)\n", meta_.fileName(), static_cast<int>(cs),
                         static_cast<int>(ce));
        // Bytes that cannot be read back are not held: fetched again, but
        // no proof of corruption.
        markMissing(cs, ce);
        return false;
    }
    if (crumbValue(digest) == meta_.crumbHash(crumb)) {
        verifiedCrumbs_.set(static_cast<unsigned>(crumb), true);
        if (download_) download_->crumbDone(static_cast<unsigned>(crumb));
        return true;
    }
    markCorrupt(cs, ce);
    if (download_ && download_->progress()) download_->progress()->resetCrumb(static_cast<unsigned>(crumb));
    return false;
}

// Expects a part without gaps, which both callers here test. A match also marks the part's crumbs
// without hashing them singly. If the record has no hash for the part, the answer is false and
// nothing changes.
bool PartialFile::verifyPart(int part) {
    if (part < 0 || part >= partCount_ || !parts_) return false;
    const Hash128* want = meta_.partHash(part);
    if (!want) return false;
    Hash128 got;
    if (!parts_[part]->hashPart(got)) {
        markMissing(parts_[part]->start(), parts_[part]->end());
        return false;
    }
    if (got.equals(*want)) {
        markPartDone(part);
        return true;
    }
    // Needed because markCorrupt leaves the marks alone. Crumbs that had passed on their own are
    // given up too, as the whole part becomes a gap.
    unmarkPart(part);
    markCorrupt(parts_[part]->start(), parts_[part]->end());
    if (download_ && download_->progress())
        for (uint32_t c = parts_[part]->start() / kCrumbSize; uint64_t(c) * kCrumbSize < parts_[part]->end(); ++c)
            download_->progress()->resetCrumb(c);
    return false;
}

bool PartialFile::verifyCrumbsOfPart(int part) {
    if (!meta_.hasCrumbHashes() || part < 0 || part >= partCount_) return false;
    bool any = false;
    uint32_t end = parts_[part]->end();
    for (uint32_t c = parts_[part]->start() / kCrumbSize; uint64_t(c) * kCrumbSize < end; ++c)
        if (verifyCrumb(part, static_cast<int>(c))) any = true;
    return any;
}

// Judges data that was stored before its hashes arrived. It answers true whatever it finds; the
// outcome shows in the marks and gaps.
bool PartialFile::verifyParts() {
    if (!hashesKnown_ || !parts_) return true;
    bool any = false;
    for (int p = 0; p < partCount_; ++p) {
        if (verifiedParts_.get(static_cast<unsigned>(p))) continue;
        // The calls stand left of ||, because the other way round the first success would keep
        // later parts from being checked.
        if (overlaps(parts_[p]->start(), parts_[p]->end()))
            any = verifyCrumbsOfPart(p) || any;
        else
            any = verifyPart(p) || any;
    }
    if (any) announce();
    return true;
}

// crumbDone is called for crumbs not yet marked, so one that verifyCrumb has already reported is
// not reported again.
void PartialFile::markPartDone(int part) {
    verifiedParts_.set(static_cast<unsigned>(part), true);
    uint32_t end = parts_[part]->end();
    for (uint32_t c = parts_[part]->start() / kCrumbSize; uint64_t(c) * kCrumbSize < end; ++c) {
        if (verifiedCrumbs_.get(c)) continue;
        if (download_) download_->crumbDone(c);
        verifiedCrumbs_.set(c, true);
    }
}

void PartialFile::unmarkPart(int part) {
    verifiedParts_.set(static_cast<unsigned>(part), false);
    uint32_t end = parts_[part]->end();
    for (uint32_t c = parts_[part]->start() / kCrumbSize; uint64_t(c) * kCrumbSize < end; ++c) {
        if (!verifiedCrumbs_.get(c)) continue;
        if (download_ && download_->progress()) download_->progress()->resetCrumb(c);
        verifiedCrumbs_.set(c, false);
    }
}

// Makes a range missing without calling it corrupt: corruptSeen_ and transferred_ stay as they
// are. Marks are cleared for whole units: with crumb size C, losing C-1 to C+1 clears crumbs 0 and
// 1 although two bytes become a gap.
void PartialFile::markMissing(uint32_t start, uint32_t end) {
    if (end > size_) end = size_;
    if (start >= end) return;
    const int firstPart = static_cast<int>(start / kPartSize);
    const int lastPart = static_cast<int>((end - 1) / kPartSize);
    for (int p = firstPart; p <= lastPart && p < partCount_; ++p) verifiedParts_.set(static_cast<unsigned>(p), false);
    for (uint32_t c = start / kCrumbSize; c < verifiedCrumbs_.count() && uint64_t(c) * kCrumbSize < end; ++c) {
        if (!verifiedCrumbs_.get(c)) continue;
        verifiedCrumbs_.set(c, false);
    }
    GapList::add(start, end);
    if (download_ && download_->progress())
        for (uint32_t c = start / kCrumbSize; uint64_t(c) * kCrumbSize < end; ++c) download_->progress()->resetCrumb(c);
}

// Takes the bytes back out of transferred_ and makes them missing. Verified marks are not touched,
// so a caller with marks in this range must clear them first, as verifyPart does.
void PartialFile::markCorrupt(uint32_t start, uint32_t end) {
    corruptSeen_ = true;
    transferred_ -= end - start;
    META_PRINT_VERBOSE("%s %s %s %u-%u", uiText("STRINGS_CORRUPTION_FOUND", "Corruption found in"),
                       meta_.fileName(), uiText("STRINGS_AT", "at"), start, end);
    GapList::add(start, end);
}

// corruptSeen_ is reset before verifyParts, which may set it again under the new hashes.
// hashesKnown_ must be true by then, or verifyParts returns at once.
bool PartialFile::readCrumbHashes(zu_file* f) {
    bool ok = meta_.readHashSets(f);
    if (ok) {
        corruptSeen_ = false;
        hashesKnown_ = true;
        verifyParts();
    }
    return ok;
}

bool PartialFile::readPartHashes(zu_file* f) {
    // The record keeps part hashes only when their MD4 is the file hash.
    bool ok = meta_.readPartHashes(f) && meta_.hasPartHashes();
    if (ok) {
        hashesKnown_ = true;
        verifyParts();
    }
    return ok;
}

// Acts once, as soon as one crumb is verified. Later calls return at the flag, so callers can call
// it after any progress.
void PartialFile::announce() {
    if (announced_) return;
    bool any = false;
    for (unsigned i = 0; i < verifiedCrumbs_.count() && !any; ++i) any = verifiedCrumbs_.get(i);
    if (!any) return;
    zu_str path = meta_.path();
    // The group and the interface are handed the record with an empty path. The real one is put
    // back right after, since saving and completing find the data file by it.
    meta_.setPath("");
    if (group_) group_->addFile(&meta_, 2);
    if (TransferUI* ui = TransferUI::current()) ui->sharedFileAdded(&meta_);
    meta_.setPath(path.c_str());
    announced_ = true;
}

void PartialFile::reannounce() {
    if (!announced_) return;
    announced_ = false;
    announce();
}

// True when the peer has a crumb not verified here. Arrays of different lengths cannot be compared
// index by index and give false.
bool PartialFile::peerHasNeededCrumb(const BoolArray& peer) const {
    if (peer.count() != verifiedCrumbs_.count()) return false;
    for (unsigned i = 0; i < peer.count(); ++i)
        if (peer.get(i) && !verifiedCrumbs_.get(i)) return true;
    return false;
}

bool PartialFile::peerLacksOurCrumb(const BoolArray& peer) const {
    if (peer.count() != verifiedCrumbs_.count()) return false;
    for (unsigned i = 0; i < peer.count(); ++i)
        if (!peer.get(i) && verifiedCrumbs_.get(i)) return true;
    return false;
}

// Copies a range that has no gap. A state other than kActive is returned as the answer. A failure
// in a later part leaves the buffer partly filled, so its content counts only with kReadDone.
int PartialFile::read(void* buffer, uint32_t start, uint32_t end) {
    if (end <= start) return kReadUnavailable;
    zu_mutex_guard hold(partsLock_);
    if (state_ != kActive) return state_;
    if (end > size_ || !parts_ || overlaps(start, end)) return kReadUnavailable;
    char* out = static_cast<char*>(buffer);
    for (int p = static_cast<int>(start / kPartSize); p <= static_cast<int>((end - 1) / kPartSize); ++p) {
        uint32_t a = std::max(start, partStart(p));
        uint32_t b = clampEnd(uint64_t(p + 1) * kPartSize, end);
        if (p >= partCount_ || !parts_[p]->read(out + (a - start), a, b - a)) return kReadUnavailable;
    }
    return kReadDone;
}

// Lists the gaps, then syncs the data, then writes the record. Bytes that arrive after the
// snapshot stay listed as missing, which costs another fetch but does not claim data that may not
// be on disk.
bool PartialFile::save(Download* download) {
    if (state_ >= kCompleted) return false;
    zu_file_info info;
    if (zu_stat(meta_.path(), &info)) meta_.setDate(static_cast<uint32_t>(info.mtime));

    // The bookkeeping tags go on a copy, so meta_, which announce hands out, stays free of them.
    FileMeta copy(meta_);
    int32_t trans = static_cast<int32_t>(static_cast<uint32_t>(transferred_));
    copy.setOrAddTag(kPartTransTag, &trans, MetaTag::kInt);
    copy.setOrAddTag(kTempFileNameTag, dataFileName_.c_str(), MetaTag::kString);
    int32_t priority = download ? download->priority() : 1;
    copy.setOrAddTag(kPriorityTag, &priority, MetaTag::kInt);
    if (group_) copy.setOrAddTag(kGroupTag, group_->groupName(), MetaTag::kString);
    if (!relativeTarget_.is_empty()) copy.setOrAddTag(kTargetTag, relativeTarget_.c_str(), MetaTag::kString);
    int32_t paused = download && download->isPaused() ? 1 : 0;
    copy.setOrAddTag(kStateTag, &paused, MetaTag::kInt);
    {
        zu_mutex_guard hold(partsLock_);
        for (int i = 0; parts_ && i < partCount_; ++i) parts_[i]->saveTag(&copy, i);
    }
    std::vector<Gap> gaps = snapshot();
    for (size_t k = 0; k < gaps.size(); ++k) {
        char name[32];
        // Pairs are numbered from 0 without holes because readGapTags stops at the first missing
        // number.
        int32_t s = static_cast<int32_t>(gaps[k].start), e = static_cast<int32_t>(gaps[k].end);
        snprintf(name, sizeof name, "\x09%zu", k);
        copy.addTag(MetaTag::makeTag(MetaTag::kInt, name, &s));
        snprintf(name, sizeof name, "\x0A%zu", k);
        copy.addTag(MetaTag::makeTag(MetaTag::kInt, name, &e));
    }

    zu_str path;
    metPath(path);
    zuSelfCleaningRamFile body(0, 4096);
    bool whole = body.write(&formatByte_, 1) == 1 && copy.toDisk(&body);
    // The ranges the record marks as received are on disk before it is.
    if (whole && !syncData()) {
        META_PRINT_ERROR("ERROR: partial info not saved: %s %s", path.c_str(), "the data could not be flushed to disk");
        return false;
    }
    zu_safe_file out(path.c_str(), ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE);
    if (whole && out.file()) {
        const char* bytes = body.memory_at(0);
        unsigned n = body.tell();  // what was written, not the buffer's size
        whole = out.file()->write(bytes, n) == static_cast<int>(n);
        // Published only once the whole record went to the work copy.
        if (whole && out.commit()) return true;
    }
    // Taken before discard, which may change errno.
    int err = errno;
    out.discard();
    META_PRINT_ERROR("ERROR: partial info not saved: %s %s", path.c_str(), strerror(err ? err : EIO));
    return false;
}

bool PartialFile::syncData() {
    zu_mutex_guard hold(partsLock_);
    if (!dataFile_) return true;  // nothing written since it was opened
    // Buffered bytes have to leave the program before the sync, which would otherwise miss them.
    dataFile_->flush();
    return zu_sync_path(meta_.path().c_str());
}

// Gaps are not looked at here; the whole-file hash decides. After a false answer, kRemoved means
// the data was corrupt and the download is over, while an unchanged state means the data and
// record remain for another attempt.
bool PartialFile::complete() {
    META_PRINT_VERBOSE("File: %s\n", meta_.path().c_str());
    META_PRINT_VERBOSE("Target Size: %u\n", size_);
    zu_file_info info;
    META_PRINT_VERBOSE("File Size: %u\n", zu_stat(meta_.path(), &info) ? info.size : 0u);
    close();

    zu_str dataPath = meta_.path();
    // The file is the record's size: bytes past it are not hashed as its.
    zu_file_info held;
    if (zu_stat(dataPath, &held) && held.size > size_ && !zu_truncate(dataPath.c_str(), size_)) {
        META_PRINT_ERROR("%s %s", dataPath.c_str(), uiText("couldntOpen", "Couldn't be opened."));
        return false;
    }
    Hash128 digest;
    LL chunks;
    bool hashed = hashFinishedFile(dataPath.c_str(), &digest, &chunks);
    while (chunks.count()) delete static_cast<Hash128*>(chunks.removeAt(0));
    if (!hashed) {
        // A read error is no proof of corruption: the data stays.
        META_PRINT_ERROR("%s %s", dataPath.c_str(), uiText("couldntOpen", "Couldn't be opened."));
        return false;
    }
    if (!digest.equals(meta_.fileHash())) {
        META_PRINT("%s: %s", uiText("STRINGS_CORRUPTED_DOWNLOAD", "Corrupted Download"), meta_.fileName());
        if (AccessGateway* gateway = store()) gateway->offerFile(&meta_);
        zu_str kept;
        // Zero deletes the corrupt data, and other values move it to the temp folder under the
        // download's own name. The record is deleted either way.
        if (TransferPrefs::instance().saveCor == 0)
            zu_unlink(dataPath);
        else
            moveToFolder(dataPath.c_str(), meta_.fileName(), tempFolder().c_str(), kept);
        deleteMetFiles();
        state_ = kRemoved;
        return false;
    }
    zu_str target = targetFolder();
    if (!zu_path_exists(target)) zu_make_path(target);
    zu_str finalPath;
    // A file that cannot be moved keeps its metadata: the next start
    // completes it again.
    if (!moveToFolder(dataPath.c_str(), meta_.fileName(), target.c_str(), finalPath)) return false;
    // The order is finish, then the path, then the state, so completedPath_ is already set when
    // state_ becomes kCompleted.
    finish(finalPath);
    {
        zu_mutex_guard hold(partsLock_);
        completedPath_ = finalPath;
    }
    state_ = kCompleted;
    return true;
}

zu_str PartialFile::completedPath() {
    zu_mutex_guard hold(partsLock_);
    return completedPath_;
}

// The message holds its own copy of the record and so does not depend on this object when it is
// executed. group_ goes along as a plain pointer and has to outlive the message.
void PartialFile::finish(const zu_str& finalPath) {
    FileMeta done(meta_);
    done.setPath(finalPath.c_str());
    ImportMaster::instance().importWithPlugins(&done);
    postMessage(new FinishPartialMQM(&done, finalPath.c_str(), group_), 0);
    // Only now that the finished file stands in its folder.
    deleteMetFiles();
}

// ---- temp names, moves ----

TempNameCounter& tempNameCounter() {
    static TempNameCounter counter;
    return counter;
}

// Picks a name without creating the file. The counter moves on under its lock, so a second caller
// gets another number even before the first has made its file. With the counter at 4 and "5.part"
// taken, the name is "6.part".
void allocateTempName(TempNameCounter& counter, zu_str& name, const char* suffix) {
    if (!suffix) suffix = ".part";
    zu_mutex_guard hold(counter.lock);
    zu_str folder = TransferPrefs::instance().tempFolder();
    zu_str path;
    do {
        ++counter.counter;
        path.format("%s%c%u%s", folder.c_str(), zu_path_separator, counter.counter, suffix);
    } while (zu_path_exists(path));
    name.format("%u%s", counter.counter, suffix);
}

// An empty file is answered with the MD4 of no bytes and adds nothing to chunks. complete takes
// false as a read error, not as a wrong hash.
bool hashFinishedFile(const char* path, Hash128* digest, LL* chunks) {
    zu_file_info info;
    if (zu_stat(zu_str(path), &info) && !info.is_dir && info.size == 0) {
        MD4Context nothing;
        md4Final(&nothing, digest);
        return true;
    }
    return md4FileChunks(digest, path, kPartKiB, chunks);
}

// Tries the cleaned name, then "2_name" up to "99_name" while the earlier ones are taken. Another
// error ends the search. out gets the new path, or from when nothing was moved.
bool moveToFolder(const char* from, const char* fileName, const char* folder, zu_str& out) {
    std::string dir = folder ? folder : "";
    bool slash = !dir.empty() && (dir.back() == '/' || dir.back() == '\\');
    std::string name = safeFileName(fileName, kMaxFileName);
    std::string first = slash ? dir + name : dir + zu_path_separator + name;
    for (int k = 1; k <= 99; ++k) {
        std::string target = first;
        // The name is cut to 252 bytes because the longest prefix, "99_", takes 3 of the 255.
        if (k > 1)
            target = dir + (slash ? "" : std::string(1, zu_path_separator)) + std::to_string(k) + "_" +
                     safeFileName(name.c_str(), kMaxFileName - 3);
        int err = moveNoReplace(from, target.c_str());
        if (err == 0) {
            out = target.c_str();
            return true;
        }
        if (err != EEXIST) break;
    }
    META_PRINT_ERROR("%s %s %s", from, uiText("STRINGS_COULDNT_BE_MOVED", "could not be moved to"), first.c_str());
    out = from;
    return false;
}

// ---- FinishPartialMQM ----

FinishPartialMQM::FinishPartialMQM(const FileMeta* meta, const char* newPath, AccessInterface* group)
    : meta_(*meta), group_(group) {
    meta_.setPath(newPath);
    zu_file_info info;
    // The record takes the finished file's time; if the file cannot be examined, it keeps its
    // earlier date.
    if (zu_stat(zu_str(newPath), &info)) meta_.setDate(static_cast<uint32_t>(info.mtime));
}

// Enters the file into the known list under that list's lock, then posts the message that adds it
// to the group once the lock is released. Without a gateway it does nothing.
void FinishPartialMQM::execute() {
    AccessGateway* gateway = store();
    if (!gateway) return;
    {
        zu_mutex_guard hold(gateway->knownMutex());
        gateway->knownFiles().addOrMerge(&meta_);
    }
    postMessage(new AddFileMQM(new FileMeta(meta_), group_), 0);
}
