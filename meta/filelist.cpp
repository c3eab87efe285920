#include "meta/filelist.h"

#include <cstring>

#include "meta/report.h"
#include "meta/search.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"

namespace {

FileMeta* asFile(void* item) { return static_cast<FileMeta*>(static_cast<Meta*>(item)); }

} // namespace

Meta* FileList::newElement() { return new FileMeta(); }

bool FileList::fromDisk(zu_file* f) {
    int before = count();
    if (!MetaList::fromDisk(f)) return false;
    if (count() == before || !asFile(get(count() - 1))->crumbSetCut()) return true;
    META_PRINT_ERROR("ERROR: MetaList::fromDisk()\n");
    return false;
}

FileMeta* FileList::addIfNew(FileMeta* file) {
    if (!file) return nullptr;
    if (FileMeta* listed = findByHash(file->fileHash())) return listed;
    add(file);
    return nullptr;
}

FileMeta* FileList::findByHash(const Hash128& hash) {
    LLIterator it(elements());
    while (void* item = it.next())
        if (asFile(item)->fileHash().equals(hash)) return asFile(item);
    return nullptr;
}

FileMeta* FileList::findMatching(uint32_t size, uint32_t date, const char* name) {
    LLIterator it(elements());
    while (void* item = it.next())
        if (asFile(item)->matches(size, date, name)) return asFile(item);
    return nullptr;
}

FileMeta* FileList::findByName(const char* name) {
    if (!name) return nullptr;
    LLIterator it(elements());
    while (void* item = it.next())
        if (strcmp(asFile(item)->fileName(), name) == 0) return asFile(item);
    return nullptr;
}

void FileList::collectMatches(Search* search, MetaList* target, int maxCount) {
    if (!search || !target) return;
    const SearchNode* root = search->root();
    int added = 0;
    LLIterator it(elements());
    while (void* item = it.next()) {
        if (maxCount > 0 && added >= maxCount) return;
        if (root && !root->matches(asFile(item))) continue;
        target->add(asFile(item));
        ++added;
    }
}

bool FileList::toServer(zu_file* f) {
    if (!f) return false;
    // The records are gathered first, so that the count in front of them is
    // the number that follows, also when one of them fails: a server reads
    // exactly as many records as the count says.
    zuSelfCleaningRamFile records(0, 4096);
    uint32_t written = 0;
    bool ok = true;
    LLIterator it(elements());
    while (void* item = it.next()) {
        if (!asFile(item)->toServer(&records)) {
            META_PRINT_ERROR("ERROR: FileMeta::toServer()\n");
            ok = false;
            break;
        }
        ++written;
    }
    try {
        if (!writeU32(f, written)) return false;
        if (written && !writeBytes(f, records.memory_at(0), records.tell())) return false;
    } catch (zu_err&) {
        return false;
    }
    return ok;
}

void FileList::removeByHash(const FileMeta* file) {
    if (!file) return;
    LLIterator it(elements());
    while (void* item = it.next()) {
        if (asFile(item)->fileHash().equals(file->fileHash())) {
            it.removeCurrent();
            return;
        }
    }
}

void FileList::dropMissing() {
    LLIterator it(elements());
    while (void* item = it.next()) {
        FileMeta* file = asFile(item);
        zu_file_info info;
        if (!file->path().is_empty() && zu_stat(file->path(), &info)) continue;
        it.removeCurrent();
        delete file;
    }
}

int FileList::addCopies(FileList* source, bool unique) {
    if (!source) return 0;
    // The source's records as they are now: a list copied into itself does
    // not walk into the copies it gains.
    LL records(*source->elements());
    int added = 0;
    LLIterator it(&records);
    while (void* item = it.next()) {
        auto* copy = new FileMeta(*asFile(item));
        if (unique && addIfNew(copy)) {
            delete copy;
            continue;
        }
        if (!unique) add(copy);
        ++added;
    }
    return added;
}

void FileList::addOrMerge(FileMeta* file) {
    if (!file) return;
    if (FileMeta* listed = findByHash(file->fileHash()))
        listed->copyFrom(file);
    else
        add(new FileMeta(*file));
}
