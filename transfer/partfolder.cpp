/*
 * Keeps a download as a folder holding one file per part and a metadata record, and turns those
 * parts into the finished file. create and load set the folder and number first, since partPath
 * and metPath build the names from them. The gap list says which bytes are missing, and load
 * corrects it against the real lengths of the part files. complete flushes and saves, appends all
 * parts to the first file and hashes the result. A match is moved to the target folder; otherwise
 * splitFirstPart cuts the parts apart again and recheckParts marks the bad ones missing.
 */
#include "transfer/partfolder.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/stringtable.h"
#include "base/filehash.h"
#include "library/accessgateway.h"
#include "library/localstore.h"
#include "meta/report.h"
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

// The longest download folder name: its ".N" suffix still fits in 255.
constexpr size_t kMaxFolderName = 251;

const char kPartTransTag[] = "\x08";
// The same tag as number 18, by which load reads its text.
const char kTempFileNameTag[] = "\x12";

// Null while there is no current transfer gateway, so callers test the result.
AccessGateway* store() {
    TransferGateway* gateway = TransferGateway::current();
    return gateway ? &gateway->accessGateway() : nullptr;
}

// On false, size is left untouched; a folder under that name counts as no file.
bool fileSize(const zu_str& path, uint32_t* size) {
    zu_file_info info;
    if (!zu_stat(path, &info) || info.is_dir) return false;
    *size = info.size;
    return true;
}

}  // namespace

CompPartialFile::CompPartialFile(Download* download) : PartialFile(download) {
    formatByte_ = 0xE1;
    tempNumber_ = 1;
}

void CompPartialFile::countChange() {
    if (download_) download_->countChange();
}

void CompPartialFile::setFolder(const char* path) {
    folder_ = path;
    // A length of 1 is kept, so that the root "/" does not become an empty path.
    while (folder_.length() > 1 && (folder_.c_str()[folder_.length() - 1] == '/' ||
                                    folder_.c_str()[folder_.length() - 1] == '\\'))
        folder_.truncate(static_cast<unsigned>(folder_.length() - 1));
}

// i counts from 0 but the name counts from 1: with number 1, part 0 is "1.1.part" and part 2 is
// "1.3.part".
zu_str CompPartialFile::partPath(int i) const {
    zu_str path;
    path.format("%s%c%d.%d.part", folder_.c_str(), zu_path_separator, tempNumber_, i + 1);
    return path;
}

// Builds the part objects anew from the current part count. Their paths are fixed here, so folder
// and number must be set before. Without parts, as for a 0-byte file, parts_ stays null, which the
// other methods test for.
void CompPartialFile::makeParts() {
    if (parts_) {
        for (int i = 0; i < partCount_; ++i) delete parts_[i];
        delete[] parts_;
        parts_ = nullptr;
    }
    if (partCount_ <= 0) return;
    parts_ = new FilePart*[partCount_];
    for (int i = 0; i < partCount_; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%dmod", i);
        // A part without its date tag gets date 0. The tag is removed once read, as the date now
        // lives in the part object.
        int32_t date = 0;
        meta_.getIntTag(name, &date);
        meta_.removeTag(name);
        parts_[i] = new CompFilePart(partPath(i).c_str(), partBegin(i), partFinish(i), static_cast<uint32_t>(date));
    }
}

// The returned pointer belongs to out and lasts only as long as out is unchanged.
const char* CompPartialFile::metPath(zu_str& out) {
    out.format("%s%c%d.part.met", folder_.c_str(), zu_path_separator, tempNumber_);
    return out.c_str();
}

// Tries the plain name, then ".1" to ".999", and takes the first folder it can make itself. An
// existing folder is never reused, as another download may live in it.
bool CompPartialFile::makeDownloadFolder(FileMeta* meta) {
    zu_str temp = TransferPrefs::instance().tempFolder();
    std::string name = safeFileName(meta->fileName(), kMaxFolderName);
    for (int n = 0; n <= 999; ++n) {
        zu_str path;
        if (n == 0)
            path.format("%s%c%s", temp.c_str(), zu_path_separator, name.c_str());
        else
            path.format("%s%c%s.%d", temp.c_str(), zu_path_separator, name.c_str(), n);
        if (zu_path_exists(path)) continue;
        if (zu_mkdir(path)) {
            setFolder(path.c_str());
            return true;
        }
        if (!zu_path_exists(path)) break;  // not a clash: the folder cannot be made
    }
    META_PRINT_ERROR("%s",
                     "Error: Couldn't make temp dir for some reason (do you have write access to this drive?) "
                     "Cancelling download");
    return false;
}

bool CompPartialFile::create(FileMeta* meta, const char* folder, AccessInterface* group) {
    takeTargetFolder(folder);
    group_ = group;
    tempNumber_ = 1;
    if (!makeDownloadFolder(meta)) return false;
    dataFileName_.format("%d.part", tempNumber_);
    size_ = meta->size();
    clear();
    // A 0-byte file gets no gap and so has nothing missing from the start.
    if (size_ > 0) GapList::add(0, size_);
    setupFromMeta(meta);
    countChange();
    announce();
    return true;
}

bool CompPartialFile::load(FileMeta* meta) {
    zu_str last;
    int number = 1;
    // atoi stops at the first dot, so "7.part.met" gives 7; a name without leading digits gives 0,
    // which the other load refuses.
    if (zu_last_path_element(meta->path().c_str(), &last)) number = atoi(last.c_str());
    return load(meta, number);
}

bool CompPartialFile::load(FileMeta* meta, int number) {
    // The metadata file names the parts: "<number>.part.met".
    zu_str folder, name;
    if (!zu_split_path(meta->path().c_str(), &folder, &name)) return false;
    zu_str expected;
    expected.format("%d.part.met", number);
    // The whole name must match, so "01.part.met" is refused too: it parses as 1, but "1.part.met"
    // is expected.
    if (number < 1 || !name.equals(expected)) {
        META_PRINT_ERROR("Refused partial file %s\n", meta->path().c_str());
        return false;
    }
    if (meta->findTag(kTempFileNameTag)) {
        char text[1024];
        meta->specialTagText(18, text, sizeof text);
        std::string stored = text;
        meta->removeTag(kTempFileNameTag);
        // Digits, then ".part", and nothing else: in "12.part" the first non-digit is at 2, which
        // is 7 - 5. The stored name is only checked; the one used is built from number.
        bool plain = stored.size() > 5 && stored.compare(stored.size() - 5, 5, ".part") == 0 &&
                     stored.find_first_not_of("0123456789") == stored.size() - 5;
        if (!plain) {
            META_PRINT_ERROR("Refused partial file with the data file name %s\n", stored.c_str());
            return false;
        }
    }
    tempNumber_ = number;
    dataFileName_.format("%d.part", number);
    readGapTags(meta, true);
    setFolder(folder.c_str());
    takeGroupAndFolder(meta);
    int32_t trans = 0;
    bool hasTrans = meta->getIntTag(kPartTransTag, &trans);
    meta->removeTag(kPartTransTag);
    setupFromMeta(meta);
    // Stored as the low 32 bits of an unsigned count.
    transferred_ = hasTrans ? int64_t(static_cast<uint32_t>(trans)) : 0;
    countChange();

    bool anyPart = false;
    for (int i = 0; i < partCount_ && !anyPart; ++i) anyPart = zu_path_exists(partPath(i));
    // With gaps left, a folder without part files still loads, and takeBackLostRanges then marks
    // the whole file missing. A 0-byte file has no parts to look for and is excluded by its size.
    if (!anyPart && isEmpty() && size_ > 0) {
        // Finished: its data went to the target folder, or is lost.
        if (dropMetOfFinishedFile()) {
            zu_rmdir(folder_);
            return false;
        }
        META_PRINT("%s %s", partPath(0).c_str(), XMLStringTable::instance().lookup("notFound", "not found."));
        return false;
    }
    // The split must come first: parts still joined in the first file have no file of their own
    // and would be taken for lost.
    splitFirstPart(false);
    takeBackLostRanges();
    return true;
}

// Makes the gap list agree with the part files: bytes past the end of a part's file cannot be
// present. A missing file counts as length 0, so its whole part goes back.
bool CompPartialFile::takeBackLostRanges() {
    bool lost = false;
    for (int i = 0; parts_ && i < partCount_; ++i) {
        const uint32_t length = partFinish(i) - partBegin(i);
        uint32_t own = 0;
        if (!fileSize(partPath(i), &own)) own = 0;
        if (own > length) {
            // A first file still holding joined parts is split's to undo.
            if (i > 0 || partCount_ < 2) {
                zu_mutex_guard hold(partsLock_);
                parts_[i]->close();
                zu_truncate(partPath(i).c_str(), length);
            }
            continue;
        }
        // Nothing is lost if the absent tail is already all missing. For a part of 100 bytes with
        // a file of 60, a tail with 30 missing bytes is less than 40, so the whole tail is marked.
        if (own == length || missingBytes(partBegin(i) + own, partFinish(i)) == length - own) continue;
        markMissing(partBegin(i) + own, partFinish(i));
        lost = true;
    }
    if (lost && download_ && download_->progress()) download_->progress()->setup(this);
    return lost;
}

bool CompPartialFile::syncData() {
    zu_mutex_guard hold(partsLock_);
    if (!parts_) return true;
    bool ok = true;
    bool newFile = false;
    partsInSyncedFolder_.resize(static_cast<size_t>(partCount_), false);
    for (int i = 0; i < partCount_; ++i) {
        if (!parts_[i]->file()) continue;
        parts_[i]->file()->flush();
        // The sync stands before "&& ok" so that it still runs for the later parts after one has
        // failed.
        ok = zu_sync_path(parts_[i]->path().c_str()) && ok;
        if (!partsInSyncedFolder_[static_cast<size_t>(i)]) newFile = true;
    }
    // A new part file's name is on disk only once its folder is.
    if (ok && newFile) {
        zu_str met;
        metPath(met);
        if (!zu_sync_folder_of(met.c_str())) return false;
        // Flags are set only after the folder sync worked; after a failure the next call tries the
        // folder again.
        for (int i = 0; i < partCount_; ++i)
            if (parts_[i]->file()) partsInSyncedFolder_[static_cast<size_t>(i)] = true;
    }
    return ok;
}

void CompPartialFile::removeFiles() {
    state_ = kRemoved;
    // The record first: a stop in between leaves parts nothing claims,
    // never a record that claims parts which are gone.
    deleteMetFiles();
    {
        zu_mutex_guard hold(partsLock_);
        for (int i = 0; parts_ && i < partCount_; ++i) parts_[i]->removeFile();
    }
    zu_rmdir(folder_);
    if (announced_)
        if (AccessGateway* gateway = store()) gateway->offerFile(&meta_);
}

// Longer files pass as well; joinParts cuts the excess where it may.
bool CompPartialFile::allPartsPresent() {
    if (!parts_) return false;
    for (int i = 0; i < partCount_; ++i) {
        uint32_t size = 0;
        if (!fileSize(partPath(i), &size) || size < partFinish(i) - partBegin(i)) return false;
    }
    return true;
}

// Undoes a full or interrupted join by moving every part behind the first back into its own file.
// It does nothing when the first file holds no more than one part, so it can be called at any
// time. False means a cut failed and some parts may still be joined.
bool CompPartialFile::splitFirstPart(bool showProgress) {
    zu_str first = partPath(0);
    uint32_t size = 0;
    if (!parts_ || !fileSize(first, &size)) return true;
    if (!(partCount_ < 2 || size > kPartSize)) return true;
    if (partCount_ < 2) return true;
    {
        zu_mutex_guard hold(partsLock_);
        for (int i = 0; i < partCount_; ++i) parts_[i]->close();
    }
    // A stop in the middle of appending part k: its own file still holds
    // it whole, so the first file goes back to the border before it.
    uint32_t whole = size / kPartSize;
    // If the first file holds 2.3 parts and part index 2 still has its full file, the 0.3 is a
    // half-done append and is cut off. If that file is gone, the remainder is the only copy, such
    // as a short last part, and stays.
    if (size % kPartSize != 0 && static_cast<int>(whole) < partCount_) {
        uint32_t own = 0;
        int k = static_cast<int>(whole);
        if (fileSize(partPath(k), &own) && own == partFinish(k) - partBegin(k)) {
            if (!zu_truncate(first.c_str(), whole * kPartSize)) return false;
            size = whole * kPartSize;
        }
    }
    // For 2.5 parts n is 3 and last is half a part.
    uint32_t n = (size + kPartSize - 1) / kPartSize;
    uint32_t last = size % kPartSize ? size % kPartSize : kPartSize;
    bool ok = true;
    // Works from the end, so each part is the tail of the first file when its turn comes. With n =
    // 3 the loop cuts index 2, then index 1, and leaves index 0 in place.
    for (uint32_t k = n; k >= 2; --k) {
        if (!zu_split_file_tail(first.c_str(), partPath(static_cast<int>(k) - 1).c_str(), k == n ? last : kPartSize)) {
            ok = false;
            break;
        }
        if (showProgress) {
            completionProgress_ = static_cast<int>(uint64_t(k) * 100 / static_cast<uint64_t>(partCount_));
            countChange();
        }
    }
    if (showProgress) {
        completionProgress_ = 0;
        countChange();
    }
    return ok;
}

void CompPartialFile::flushParts() {
    zu_mutex_guard hold(partsLock_);
    for (int i = 0; parts_ && i < partCount_; ++i)
        if (parts_[i]->file()) parts_[i]->file()->flush();
}

// Appends parts 1 and up to the first file in order, which then is the complete file. On failure
// the parts joined so far stay in the first file, and the caller must split them out again.
bool CompPartialFile::joinParts() {
    if (!parts_ || !parts_[0]) {
        META_PRINT_ERROR("%s", "Error assembling complete file\n");
        return false;
    }
    zu_str first = partPath(0);
    {
        zu_mutex_guard hold(partsLock_);
        parts_[0]->close();
    }
    uint32_t size = 0;
    uint32_t length = partFinish(0) - partBegin(0);
    // Never cut joined parts off: the first file holds one part here.
    if (!fileSize(first, &size) || (size > length && partCount_ > 1) ||
        (size > length && !zu_truncate(first.c_str(), length))) {
        META_PRINT_ERROR("%s", "Error assembling complete file\n");
        return false;
    }
    for (int i = 1; i < partCount_; ++i) {
        {
            zu_mutex_guard hold(partsLock_);
            parts_[i]->close();
        }
        zu_str path = partPath(i);
        uint32_t own = 0;
        uint32_t want = partFinish(i) - partBegin(i);
        // Checked from left to right: a short part fails before anything is appended, and a long
        // one is cut first, since extra bytes would shift all that follow.
        if (!fileSize(path, &own) || own < want || (own > want && !zu_truncate(path.c_str(), want)) ||
            !zu_append_file(first.c_str(), path.c_str())) {
            META_PRINT_ERROR("%s", "Error assembling complete file\n");
            return false;
        }
        completionProgress_ = static_cast<int>(int64_t(i) * 100 / partCount_);
        countChange();
        // Deleted only after its data was appended, so a stop in between leaves the part in both
        // places and splitFirstPart can recover.
        zu_unlink(path);
    }
    completionProgress_ = 100;
    countChange();
    return true;
}

// Compares the part hashes after a failed file hash and returns how many parts were marked for
// fetching again. A part without a known or computed hash is passed over.
int CompPartialFile::recheckParts(const std::vector<Hash128>& computed) {
    // Each part needs its own file again before a bad one can be fetched anew.
    splitFirstPart(true);
    int given = 0;
    for (int i = 0; i < partCount_; ++i) {
        const Hash128* want = meta_.partHash(i);
        if (!want || static_cast<size_t>(i) >= computed.size() || want->equals(computed[static_cast<size_t>(i)]))
            continue;
        unmarkPart(i);
        markCorrupt(partBegin(i), partFinish(i));
        if (download_ && download_->progress())
            for (uint32_t c = partBegin(i) / kCrumbSize; uint64_t(c) * kCrumbSize < partFinish(i); ++c)
                download_->progress()->resetCrumb(c);
        verifiedParts_.set(static_cast<unsigned>(i), false);
        ++given;
    }
    countChange();
    return given;
}

bool CompPartialFile::joinedFile() {
    if (!parts_) {
        META_PRINT_ERROR("%s", "ERROR: CompPartialFile::complete NULL\n");
        return false;
    }
    uint32_t firstSize = 0;
    // A first file longer than one part is left from an earlier join, and joinParts would refuse
    // it.
    if (partCount_ > 1 && fileSize(partPath(0), &firstSize) && firstSize > kPartSize) splitFirstPart(true);
    if (!allPartsPresent()) {
        splitFirstPart(true);
        if (!allPartsPresent()) {
            META_PRINT_ERROR("%s", "ERROR: CompPartialFile::complete inner part NULL\n");
            // What the part files lost is fetched again.
            if (takeBackLostRanges()) state_ = kActive;
            return false;
        }
    }
    joinFailed_ = false;
    if (!joinParts()) {
        // A full disk or another I/O error: nothing is corrupt. The parts
        // are cut back apart and the next completion tries again.
        joinFailed_ = true;
        splitFirstPart(true);
        completionProgress_ = 0;
        state_ = kActive;
        return false;
    }
    return true;
}

// True only when the finished file has reached its target folder. On false, state_ tells what
// comes next: kActive keeps the download going, kRemoved ends it.
bool CompPartialFile::complete() {
    // Later steps read the parts by path, so data still buffered in open files must be written out
    // first.
    flushParts();
    save(download_);
    if (size_ == 0) {
        joinFailed_ = false;
        // A 0-byte file has no part: its one empty file is made here.
        zu_unix_file_class* made = zu_open(partPath(0).c_str(), ZU_OPEN_READ | ZU_OPEN_WRITE | ZU_OPEN_TRUNCATE);
        delete made;
        if (!made) {
            joinFailed_ = true;
            state_ = kActive;
            return false;
        }
    } else if (!joinedFile()) {
        return false;
    }

    zu_str first = partPath(0);
    Hash128 digest;
    LL chunks;
    bool hashed = hashFinishedFile(first.c_str(), &digest, &chunks);
    std::vector<Hash128> computed;
    // The hash records belong to this method: they are copied, then deleted.
    for (int i = 0; i < chunks.count(); ++i) computed.push_back(*static_cast<Hash128*>(chunks.get(i)));
    while (chunks.count()) delete static_cast<Hash128*>(chunks.removeAt(0));
    // Without a list of part hashes the file hash stands in as the hash of part 0.
    if (hashed && computed.empty()) computed.push_back(digest);
    // Failing to read the file says nothing about its data, so no part is marked corrupt.
    if (!hashed) {
        joinFailed_ = true;
        splitFirstPart(true);
        state_ = kActive;
        return false;
    }

    if (digest.equals(meta_.fileHash())) {
        zu_str target = targetFolder();
        if (!zu_path_exists(target)) zu_make_path(target);
        zu_str finalPath;
        if (!moveToFolder(first.c_str(), meta_.fileName(), target.c_str(), finalPath)) {
            // Kept joined in its folder with its metadata: the next start
            // finds it again.
            state_ = kActive;
            return false;
        }
        state_ = kCompleted;
        finish(finalPath);
        zu_rmdir(folder_);
        return true;
    }
    META_PRINT("%s: %s", XMLStringTable::instance().lookup("STRINGS_CORRUPTED_DOWNLOAD", "Corrupted Download"),
               meta_.fileName());
    state_ = kRemoved;
    // If the file hash differs but no single part can be blamed, this is 0 and the download ends
    // as removed.
    int given = recheckParts(computed);
    // Nothing to fetch again: the download cannot end otherwise.
    state_ = given > 0 ? kActive : kRemoved;
    return false;
}
