// Folder listings and their sort. A listing reads the folder through its
// own descriptor, so the working folder (which other threads resolve
// relative paths against) never changes. No state, no lock.
#include "zumin/file/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "zumin/error.h"
#include "zumin/file/linux/stat_info.h"

namespace {

int64_t sort_key(const zu_file_info& info, int key) {
    switch (key) {
    case zu_dir_listing::by_mtime: return info.mtime;
    case zu_dir_listing::by_atime: return info.atime;
    case zu_dir_listing::by_ctime: return info.ctime;
    default: return info.size;  // 64-bit, so sizes of 2 GiB and more keep their order
    }
}

} // namespace

int zu_dir_listing::icompare(const sort_entry* a, const sort_entry* b) {
    if (!a || !b) zu_error_at("zumin/file/directory", 21)("icompare:nullspassed");
    if (a->key < b->key) return -1;
    return a->key > b->key ? 1 : 0;
}

void zu_dir_listing::sort(int key) {
    if (files.size() < 2 || infos.size() != files.size()) return;
    if (key < by_mtime || key > by_size) return;
    std::vector<sort_entry> entries;
    entries.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        entries.push_back({static_cast<int>(i), sort_key(infos[i], key)});
    std::stable_sort(entries.begin(), entries.end(),
                     [](const sort_entry& a, const sort_entry& b) { return icompare(&a, &b) < 0; });
    std::vector<zu_str> sorted_files;
    std::vector<zu_file_info> sorted_infos;
    sorted_files.reserve(files.size());
    sorted_infos.reserve(files.size());
    for (const sort_entry& e : entries) {
        sorted_files.push_back(files[static_cast<size_t>(e.index)]);
        sorted_infos.push_back(infos[static_cast<size_t>(e.index)]);
    }
    files.swap(sorted_files);
    infos.swap(sorted_infos);
}

bool zu_list_dir(const zu_str& folder, zu_dir_listing* out, bool with_info) {
    int fd;
    do {
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    std::vector<zu_str> names;
    while (dirent* entry = readdir(dir)) names.emplace_back(entry->d_name);
    for (const zu_str& name : names) {
        // A name that can itself be opened for listing is a folder (links to
        // folders included). O_NONBLOCK: a FIFO must not hold the listing.
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (sub >= 0) {
            close(sub);
            if (out) out->folders.push_back(name);
            continue;
        }
        if (!out) continue;
        out->files.push_back(name);
        if (with_info) {
            // An entry gone between listing and stat reads as all zeros.
            zu_file_info info;
            if (!zu_stat_at(fd, name.c_str(), &info)) info = zu_file_info();
            info.is_dir = 0;
            out->infos.push_back(info);
        }
    }
    closedir(dir);
    return true;
}
