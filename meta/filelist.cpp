#include "meta/filelist.h"

#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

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

std::string hashKey(const Hash128& hash) { return std::string(reinterpret_cast<const char*>(hash.data), 16); }

// FileMeta::matches: the date, the Size tag's value and the Name tag's text
// together; false for a record without the two tags (it matches nothing).
bool matchKey(const FileMeta* file, std::string* key) {
    int32_t size;
    const void* name = file->tagValue(kNameTag, MetaTag::kString);
    if (!name || !file->getIntTag(kSizeTag, &size)) return false;
    const uint32_t date = file->date();
    key->assign(reinterpret_cast<const char*>(&date), 4);
    key->append(reinterpret_cast<const char*>(&size), 4);
    key->append(static_cast<const char*>(name));
    return true;
}

std::string matchKeyOf(uint32_t size, uint32_t date, const char* name) {
    std::string key(reinterpret_cast<const char*>(&date), 4);
    key.append(reinterpret_cast<const char*>(&size), 4);
    key.append(name);
    return key;
}

}  // namespace

struct FileList::Index {
    // The records under each key by their place in the list (a number that
    // grows along the list): the first is the one a walk finds.
    using Holders = std::set<std::pair<uint64_t, FileMeta*>>;

    uint64_t changes = ~uint64_t(0);  // the list's change count when in step
    uint64_t nextPlace = 0;
    std::unordered_map<const FileMeta*, uint64_t> place;
    std::unordered_map<const FileMeta*, std::pair<std::string, std::string>> keys;  // hash, match ("" none)
    std::unordered_map<std::string, Holders> byHash;
    std::unordered_map<std::string, Holders> byMatch;

    void take(FileMeta* file) {
        uint64_t at = nextPlace++;
        place[file] = at;
        file_in(file, at);
    }
    void file_in(FileMeta* file, uint64_t at) {
        std::string hash = hashKey(file->fileHash()), match;
        byHash[hash].emplace(at, file);
        if (matchKey(file, &match)) byMatch[match].emplace(at, file);
        keys[file] = {hash, match};
    }
    void file_out(FileMeta* file, uint64_t at) {
        auto k = keys.find(file);
        if (k == keys.end()) return;
        drop(byHash, k->second.first, at, file);
        if (!k->second.second.empty()) drop(byMatch, k->second.second, at, file);
        keys.erase(k);
    }
    static void drop(std::unordered_map<std::string, Holders>& map, const std::string& key, uint64_t at,
                     FileMeta* file) {
        auto it = map.find(key);
        if (it == map.end()) return;
        it->second.erase({at, file});
        if (it->second.empty()) map.erase(it);
    }
    static FileMeta* first(const std::unordered_map<std::string, Holders>& map, const std::string& key) {
        auto it = map.find(key);
        return it == map.end() ? nullptr : it->second.begin()->second;
    }
    void clear() {
        nextPlace = 0;
        place.clear();
        keys.clear();
        byHash.clear();
        byMatch.clear();
    }
};

FileList::FileList() = default;

FileList::~FileList() = default;

FileList::Index& FileList::index() {
    if (!index_) index_.reset(new Index);
    if (index_->changes != changes()) {
        index_->clear();
        index_->place.reserve(static_cast<size_t>(count()));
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
    auto at = index_->place.find(file);
    if (at == index_->place.end()) return;
    index_->file_out(file, at->second);
    index_->file_in(file, at->second);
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
    FileMeta* found = Index::first(index().byHash, hashKey(hash));
    if (found && found->fileHash().equals(hash)) return found;
    if (!found) return nullptr;
    // A record's hash changed without a word: the index is behind.
    noteChanged();
    found = Index::first(index().byHash, hashKey(hash));
    return found && found->fileHash().equals(hash) ? found : nullptr;
}

FileMeta* FileList::findMatching(uint32_t size, uint32_t date, const char* name) {
    if (!name) return nullptr;
    const std::string key = matchKeyOf(size, date, name);
    FileMeta* found = Index::first(index().byMatch, key);
    if (!found || found->matches(size, date, name)) return found;
    noteChanged();
    found = Index::first(index().byMatch, key);
    return found && found->matches(size, date, name) ? found : nullptr;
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
