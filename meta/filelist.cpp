#include "meta/filelist.h"

#include <cstring>
#include <unordered_map>

#include "meta/report.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"

namespace {

FileMeta* asFile(void* item) { return static_cast<FileMeta*>(static_cast<Meta*>(item)); }

} // namespace

// ---- the index ----

namespace {

// The raw names of the Name and Size tags.
const char kNameTag[] = "\x01";
const char kSizeTag[] = "\x02";

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
}

uint64_t hashKey(const Hash128& hash) {
    uint64_t h = 0;
    for (int i = 0; i < 16; i += 8) {
        uint64_t v = 0;
        for (int b = 0; b < 8; ++b) v |= uint64_t(hash.data[i + b]) << (8 * b);
        h = mix(h, v);
    }
    return h;
}

uint64_t matchKeyOf(uint32_t size, uint32_t date, const char* name) {
    uint64_t h = mix(uint64_t(date) << 32 | size, 0);
    for (const char* p = name; *p; ++p) h = mix(h, static_cast<unsigned char>(*p));
    return h;
}

// The key of FileMeta::matches: the date, the Size tag's value and the Name
// tag's text together; false for a record without the two tags (it
// matches nothing).
bool matchKey(const FileMeta* file, uint64_t* key) {
    int32_t size;
    const void* name = file->tagValue(kNameTag, MetaTag::kString);
    if (!name || !file->getIntTag(kSizeTag, &size)) return false;
    *key = matchKeyOf(static_cast<uint32_t>(size), file->date(), static_cast<const char*>(name));
    return true;
}

}  // namespace

struct FileList::Index {
    // Each listed record under a digest of its keys, with its place in the
    // list (a number growing along it): among the records under a digest
    // that do match, the one of the lowest place is the one a walk finds.
    struct Slot {
        uint64_t place;
        FileMeta* file;
    };
    struct Entry {
        uint64_t place;
        uint64_t hash;
        uint64_t match;
        bool matchable;
    };
    using Table = std::unordered_multimap<uint64_t, Slot>;

    uint64_t changes = ~uint64_t(0);  // the list's change count when in step
    uint64_t nextPlace = 0;
    std::unordered_map<const FileMeta*, Entry> entries;
    Table byHash;
    Table byMatch;

    void take(FileMeta* file) { fileIn(file, nextPlace++); }
    void fileIn(FileMeta* file, uint64_t place) {
        Entry e{place, hashKey(file->fileHash()), 0, false};
        e.matchable = matchKey(file, &e.match);
        byHash.emplace(e.hash, Slot{place, file});
        if (e.matchable) byMatch.emplace(e.match, Slot{place, file});
        entries[file] = e;
    }
    // Answers the record's place, or false when it is not indexed.
    bool fileOut(FileMeta* file, uint64_t* place) {
        auto it = entries.find(file);
        if (it == entries.end()) return false;
        drop(byHash, it->second.hash, file);
        if (it->second.matchable) drop(byMatch, it->second.match, file);
        *place = it->second.place;
        entries.erase(it);
        return true;
    }
    static void drop(Table& table, uint64_t key, FileMeta* file) {
        auto range = table.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second.file == file) {
                table.erase(it);
                return;
            }
    }
    template <typename Fits>
    static FileMeta* first(const Table& table, uint64_t key, Fits fits) {
        const Slot* best = nullptr;
        auto range = table.equal_range(key);
        for (auto it = range.first; it != range.second; ++it)
            if ((!best || it->second.place < best->place) && fits(it->second.file)) best = &it->second;
        return best ? best->file : nullptr;
    }
    void clear(size_t expected) {
        nextPlace = 0;
        entries.clear();
        byHash.clear();
        byMatch.clear();
        entries.reserve(expected);
        byHash.reserve(expected);
        byMatch.reserve(expected);
    }
};

FileList::FileList() = default;

FileList::~FileList() = default;

FileList::Index& FileList::index() {
    if (!index_) index_.reset(new Index);
    if (index_->changes != changes()) {
        index_->clear(static_cast<size_t>(count()));
        LLIterator it(elements());
        while (void* item = it.next()) index_->take(asFile(item));
        index_->changes = changes();
    }
    return *index_;
}

void FileList::add(Meta* element) {
    const bool inStep = index_ && index_->changes == changes();
    MetaList::add(element);
    if (!inStep || !element) return;
    index_->take(asFile(element));
    index_->changes = changes();
}

void FileList::keysChanged(FileMeta* file) {
    if (!file || !index_ || index_->changes != changes()) return;
    uint64_t place;
    if (index_->fileOut(file, &place)) index_->fileIn(file, place);
}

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
    // Digests are checked against the records: only a true hit answers. A
    // record met under a digest it no longer has was changed without a
    // word: the index is rebuilt and asked again.
    const uint64_t key = hashKey(hash);
    bool stale = false;
    auto fits = [&](FileMeta* f) {
        if (hashKey(f->fileHash()) != key) stale = true;
        return f->fileHash().equals(hash);
    };
    FileMeta* found = Index::first(index().byHash, key, fits);
    if (!stale) return found;
    noteChanged();
    return Index::first(index().byHash, key, [&](FileMeta* f) { return f->fileHash().equals(hash); });
}

FileMeta* FileList::findMatching(uint32_t size, uint32_t date, const char* name) {
    if (!name) return nullptr;
    const uint64_t key = matchKeyOf(size, date, name);
    bool stale = false;
    auto fits = [&](FileMeta* f) {
        uint64_t now;
        if (!matchKey(f, &now) || now != key) stale = true;
        return f->matches(size, date, name);
    };
    FileMeta* found = Index::first(index().byMatch, key, fits);
    if (!stale) return found;
    noteChanged();
    return Index::first(index().byMatch, key, [&](FileMeta* f) { return f->matches(size, date, name); });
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
            noteChanged();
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
        noteChanged();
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
    if (FileMeta* listed = findByHash(file->fileHash())) {
        listed->copyFrom(file);
        keysChanged(listed);
    } else {
        add(new FileMeta(*file));
    }
}
