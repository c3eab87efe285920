// ShareList: the shared folders, one ShareDirectory per folder with links to
// the shared file records found in it, plus the pseudo-folder
// "!Incomplete Files" for records without a path (incomplete downloads that
// share themselves).
//
//   share.dat   one string16 per folder in list order (u16 little-endian
//               length, then the path's bytes), up to the end of the file;
//               no header, count or trailer; the pseudo-folder not stored.
//
// Folder paths compare with samePath: '/' and '\' alike, ASCII letters
// without regard to case, one trailing separator ignored. The folders are
// indexed by their folded path, so a lookup costs constant time.
//
// A save goes through the crash-safe file and is published only after every
// record was written; a save that fails leaves share.dat and share.dat.bak
// as they were.
//
// No lock: the store uses the list on the task thread (and on the main
// thread during start-up, before the task thread runs). The list owns its
// ShareDirectory entries, never the file records they link.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/list.h"
#include "meta/filelist.h"
#include "zumin/string/zustring.h"

class FileMeta;

class ShareDirectory {
public:
    explicit ShareDirectory(const char* path);  // null becomes ""
    ShareDirectory(const ShareDirectory&) = delete;
    ShareDirectory& operator=(const ShareDirectory&) = delete;

    zu_str path;
    FileList files;  // links to the store's shared records
};

class ShareList {
public:
    static constexpr const char* kIncompleteFolder = "!Incomplete Files";

    ShareList();
    ~ShareList();
    ShareList(const ShareList&) = delete;
    ShareList& operator=(const ShareList&) = delete;

    // Appends a new zu_str copy of every folder path to out (zu_str* items,
    // the caller's), in order, and tells the current PublishUI of each.
    void listFolders(LL* out);
    // The folder paths in order, told to nobody.
    std::vector<zu_str> paths() const;
    // Reads share.dat through the crash-safe file; a missing file changes
    // nothing. A record cut short prints "Error loading shared directory
    // list.\n" on the verbose output and the ".bak" is read instead (left
    // as it is); only without a ".bak" do the folders before the cut stay.
    // Nothing is added before a file was read whole.
    void load(const char* path);
    // Writes share.dat crash-safely; false, with "**Zu error in
    // ShareList::save()\n" on the verbose output and both old files left as
    // they were, when the file could not be written whole and put in place.
    bool save(const char* path);
    // True (nothing changed) when skipDuplicates is set and a samePath folder
    // is listed; else appends the folder, tells the current PublishUI and
    // answers false.
    bool addFolder(const char* path, bool skipDuplicates);
    // Deletes the first samePath folder; then the current PublishUI is told,
    // with the folders the transfer gateway's store still shares.
    void removeFolder(const char* path);
    // clear(), every path added with duplicates skipped, then the incoming
    // folder of the transfer settings unless one of them is samePath to it.
    void setFolders(LL* paths);
    void clear();
    void clearFiles();
    // An empty folder links into the pseudo-folder; a folder not listed
    // links nowhere. A null record is reported and not linked.
    void addFile(const char* folder, FileMeta* meta);
    void removeFile(const char* folder, FileMeta* meta);
    // The pseudo-folder for exactly kIncompleteFolder, else the first
    // samePath folder's files, else null.
    FileList* folderFiles(const char* path);

    int count() const { return folders_.count(); }
    ShareDirectory* folderAt(int index) const {
        return static_cast<ShareDirectory*>(folders_.get(index));
    }

private:
    // The first folder in list order with samePath to path.
    ShareDirectory* find(const char* path) const;
    void unlink(ShareDirectory* folder);

    ShareDirectory incomplete_;
    LL folders_;  // ShareDirectory*, owned, in the order they were added
    // The folders by folded path ('\' as '/', ASCII lower case), each
    // with its place in the list (a number growing along it).
    using Holders = std::set<std::pair<uint64_t, ShareDirectory*>>;
    std::unordered_map<std::string, Holders> byFolded_;
    std::unordered_map<const ShareDirectory*, uint64_t> place_;
    uint64_t nextPlace_ = 0;
};

// Folder path equality of the shared-folder list (see the top).
bool samePath(const char* a, const char* b);
