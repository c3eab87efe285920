/*
 * Keeps a folder's listing in memory and moves it to and from one XML element. Files sit in a list
 * searched by hash, folders in a vector searched by name without regard to ASCII case. Both merges
 * fill in only what a listed entry lacks and answer it only when that changed it, so a caller can
 * pass on just the differences. dropUnflagged empties the paths of the entries it keeps, which
 * lets later merges give them new ones.
 */
#include "meta/fileanddirlist.h"

#include "base/list.h"
#include "base/xml.h"
#include "meta/filemeta.h"
#include "meta/tag.h"
#include "meta/xmlrecord.h"

namespace {

const char* const kDirElement = "Dir";
const char* const kRootElement = "Root";
const char* const kAvailableTag = "Available";

FileMeta* asFile(void* item) { return static_cast<FileMeta*>(static_cast<Meta*>(item)); }

} // namespace

FileAndDirList::FileAndDirList(const char* root) { setRoot(root); }

FileAndDirList::~FileAndDirList() { clear(); }

void FileAndDirList::setRoot(const char* path) {
    root_ = path;
    root_.replace_char('\\', '/');
    // Runs after the replacement, so a trailing back-slash already counts: "C:\a\" becomes "C:/a/"
    // and gains no second slash.
    root_.ensure_trailing('/');
}

void FileAndDirList::saveXml(XMLNode* element) {
    if (!element) return;
    saveListToXmlNode(&files_, element);
    for (const auto& entry : dirs_) {
        auto* dir = new XMLNode(kDirElement, element);  // the element owns it
        dir->setOwnText(entry->name.c_str());
    }
    XMLNode* root = element->findChild(kRootElement);
    if (!root) root = new XMLNode(kRootElement, element);
    root->setOwnText(root_.c_str());
}

void FileAndDirList::loadXml(XMLNode* element) {
    clear();
    if (!element) return;
    XMLNode* root = element->findChild(kRootElement);
    root_ = root ? root->ownText().c_str() : "";
    files_.loadFromXmlNode(element);
    XMLChildIterator it(element, kDirElement);
    while (XMLNode* child = it.next()) {
        DirEntry entry;
        entry.name = child->ownText();
        // The XML holds names only. The set flag is what lets a loaded folder outlive
        // dropUnflagged.
        entry.flag = 1;
        addDir(entry);
    }
}

FileMeta* FileAndDirList::mergeFile(const FileMeta* file, bool noAvailable) {
    if (!file) return nullptr;
    // Identity is the file hash alone; name and path play no part.
    FileMeta* listed = files_.findByHash(file->fileHash());
    if (!listed) {
        auto* copy = new FileMeta(*file);
        if (copy->path().is_empty()) copy->setRemote(true);
        files_.add(copy);
        return copy;
    }
    bool changed = false;
    if (listed->path().is_empty() && !file->path().is_empty()) {
        listed->setPath(file->path().c_str());
        changed = true;
    }
    // A listed local file keeps its path here and becomes remote as well, so dropUnflagged will
    // empty its path instead of deleting the record.
    if (!listed->isRemote() && file->path().is_empty()) {
        listed->setRemote(true);
        changed = true;
    }
    if (!noAvailable) {
        const auto* available = static_cast<const uint8_t*>(listed->tagValue(kAvailableTag, MetaTag::kBool));
        if (!available || !*available) {
            const uint8_t yes = 1;
            listed->setOrAddTag(kAvailableTag, &yes, MetaTag::kBool);
            changed = true;
        }
    }
    return changed ? listed : nullptr;
}

DirEntry* FileAndDirList::addDir(const DirEntry& entry) {
    for (const auto& listed : dirs_) {
        if (zu_stricmp(listed->name.c_str(), entry.name.c_str()) != 0) continue;
        bool changed = false;
        // A clear flag in the given entry never clears a set one.
        if (entry.flag && listed->flag != entry.flag) {
            listed->flag = entry.flag;
            changed = true;
        }
        if (listed->path.is_empty() && !entry.path.is_empty()) {
            listed->path = entry.path;
            changed = true;
        }
        return changed ? listed.get() : nullptr;
    }
    dirs_.push_back(std::make_unique<DirEntry>(entry));
    return dirs_.back().get();
}

void FileAndDirList::clear() {
    files_.deleteAll();
    dirs_.clear();
}

void FileAndDirList::dropUnflagged() {
    LLIterator it(files_.elements());
    while (void* item = it.next()) {
        FileMeta* file = asFile(item);
        if (file->isRemote()) {
            file->setPath("");
        } else {
            it.removeCurrent();
            // The iterator unlinks behind the list's back. Without this notice the list's hash
            // index would still count as in step and could lead to the deleted record.
            files_.noteChanged();
            delete file;
        }
    }
    for (auto entry = dirs_.begin(); entry != dirs_.end();) {
        if ((*entry)->flag) {
            (*entry)->path = "";
            ++entry;
        } else {
            entry = dirs_.erase(entry);
        }
    }
}

DirEntry* FileAndDirList::dir(int index) const {
    if (index < 0 || index >= dirCount()) return nullptr;
    return dirs_[static_cast<size_t>(index)].get();
}
