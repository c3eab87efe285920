// The file-system helpers: path texts, existence, times and sizes, folder
// chains, folder listings, free space, copy, rename (with a copy across file
// systems), append, moving a file's tail, truncate and delete.
//
// Paths are Unix paths with '/' as the separator; a '\' is accepted as one
// wherever a path is split. The helpers keep no state and take no lock; none
// of them changes the process's working folder except zu_chdir, so they may
// run on any thread at once. Failures are results (false, or 1 for
// zu_copy_file and zu_rename); only zu_fileSize and the listing sort's
// comparison raise.
#pragma once

#include <cstdint>
#include <vector>

#include "zumin/string/zustring.h"

// The separator put between a folder and a name whenever a path is built.
constexpr char zu_path_separator = '/';

// What zu_stat tells of a file. Times are seconds since 1970.
struct zu_file_info {
    int32_t mtime = 0;
    int32_t atime = 0;
    int32_t ctime = 0;
    int32_t is_dir = 0;  // 1 for a folder
    uint32_t size = 0;   // the low 32 bits of the size
};

// The names in a folder: files, and sub-folders ("." and ".." included),
// each in the order the system gives them. infos holds one entry per file,
// in the order of files, when the listing was asked with infos.
struct zu_dir_listing {
    std::vector<zu_str> files;
    std::vector<zu_str> folders;
    std::vector<zu_file_info> infos;

    enum : int { by_mtime = 0, by_atime = 1, by_ctime = 2, by_size = 3 };

    // Orders files and infos together by one info field, ascending (stable).
    // Listings of fewer than 2 files, listings without an info per file and
    // unknown keys stay as they are.
    void sort(int key);

    // One file of the sort: its index and its key.
    struct sort_entry {
        int index;
        int64_t key;
    };
    // -1, 0 or 1 by the keys compared as signed values; raises for a null
    // entry.
    static int icompare(const sort_entry* a, const sort_entry* b);
};

// Path texts.
bool zu_split_path(const char* path, zu_str* folder, zu_str* name);
// ext is left as it was when the file name has no '.'.
bool zu_split_path_ext(const char* path, zu_str* folder, zu_str* base, zu_str* ext);
// '\' becomes '/'; used to compare paths.
char zu_path_char(int c);
// The text after the last separator, one trailing separator ignored.
bool zu_last_path_element(const char* path, zu_str* out);
// path relative to the current folder.
void zu_relative_path(const char* path, zu_str* out);
// "." becomes "_" and ".." becomes "__", in place.
bool zu_sanitize_name(char* name);
// Copies src (null counts as empty) into out, at most size - 1 characters,
// always terminated: every '\' becomes '/', and a leading "c:/" becomes "/"
// and a leading "x:" becomes "/u". Answers out.
char* zu_convert_path(const char* src, char* out, int size);
// As zu_convert_path, for the helpers that act on the file: false, with out
// empty and errno ENAMETOOLONG, when the converted path needs more than
// size - 1 characters. A cut path would name another file.
bool zu_convert_whole_path(const char* src, char* out, int size);
// The conversion area of every path a helper opens, deletes or replaces.
constexpr int zu_path_area = 4096;
// A string of a C text; null gives the empty string.
zu_str zu_path_string(const char* text);

// Queries.
bool zu_path_exists(const zu_str& path);
bool zu_stat(const zu_str& path, zu_file_info* out);
// Raises when the file cannot be looked at.
uint64_t zu_fileSize(const zu_str& path);
// Bytes available to unprivileged users; 1,099,494,785,025 when unknown.
uint64_t zu_free_disk_space(const char* path);
// On failure out receives the path as given.
bool zu_realpath(const char* path, zu_str* out);
// On failure out receives ".".
bool zu_getcwd(zu_str* out);

// Folders.
bool zu_mkdir(const zu_str& path);  // mode 0777 less the umask
bool zu_make_path(const zu_str& path);
bool zu_rmdir(const zu_str& path);
bool zu_chdir(const zu_str& path);
// Appends the folder's names to out; never changes the working folder.
bool zu_list_dir(const zu_str& folder, zu_dir_listing* out, bool with_info);

// Files. Paths of the files opened here are converted as zu_open converts
// them (a path too long for the conversion area fails, as a name the system
// rejects); copies move pieces of 40,960 bytes.
bool zu_unlink(const zu_str& path);
bool zu_truncate(const char* path, unsigned length);
// 0 on success, 1 on failure (a failed copy leaves no destination behind; a
// copy of a file onto itself is refused).
int zu_copy_file(const char* from, const char* to);
// 0 on success, 1 on failure; copies and deletes across file systems.
int zu_rename(const char* from, const char* to);
// Appends src to dest (created when missing). False unless every byte
// arrived; a failed append leaves dest as it was.
bool zu_append_file(const char* dest, const char* src);
// Moves the last n bytes of src into dest (emptied first); a src of exactly
// n bytes is renamed to dest, and the answer is the rename's.
bool zu_split_file_tail(const char* src, const char* dest, unsigned n);
