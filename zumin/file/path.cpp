// Path texts, and the helpers built on zu_stat alone (existence, folder
// chains). No state, no lock.
#include "zumin/file/filesystem.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Index of the last '/' or '\' of p, -1 when there is none.
int last_separator(const char* p) {
    int found = -1;
    for (int i = 0; p[i]; ++i)
        if (is_separator(p[i])) found = i;
    return found;
}

bool has_drive_letter(const char* p) {
    return ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':';
}

// The elements of a path: '\' read as '/', empty and "." elements dropped,
// ".." taking the element before it away.
std::vector<zu_str> path_elements(const char* p) {
    std::vector<zu_str> elements;
    int i = 0;
    while (p[i]) {
        while (is_separator(p[i])) ++i;
        int start = i;
        while (p[i] && !is_separator(p[i])) ++i;
        int n = i - start;
        if (n == 0 || (n == 1 && p[start] == '.')) continue;
        if (n == 2 && p[start] == '.' && p[start + 1] == '.') {
            if (!elements.empty()) elements.pop_back();
            continue;
        }
        elements.emplace_back(p + start, n);
    }
    return elements;
}

zu_str join_elements(const std::vector<zu_str>& elements, std::size_t from, const char* lead) {
    zu_str out(lead);
    for (std::size_t i = from; i < elements.size(); ++i) {
        if (i > from) out.append_char(zu_path_separator);
        out.append(elements[i].c_str());
    }
    return out;
}

// The canonical form: the real path when the system can resolve it, made
// absolute and reduced by its elements either way.
std::vector<zu_str> canonical_elements(const char* p) {
    zu_str real;
    zu_realpath(p, &real);
    if (!is_separator(real.char_at(0))) {
        zu_str cwd;
        zu_getcwd(&cwd);
        cwd.append_char(zu_path_separator);
        cwd.append(real.c_str());
        real = cwd;
    }
    return path_elements(real.c_str());
}

// One prefix of zu_make_path: a folder already, or made one.
bool ensure_folder(const zu_str& prefix) {
    zu_file_info info;
    if (zu_stat(prefix, &info)) return info.is_dir != 0;
    if (zu_mkdir(prefix)) return true;
    // Made by someone else meanwhile.
    return zu_stat(prefix, &info) && info.is_dir;
}

} // namespace

bool zu_split_path(const char* path, zu_str* folder, zu_str* name) {
    if (!path) return false;
    int cut = last_separator(path);
    if (folder) *folder = cut < 0 ? zu_str() : zu_str(path, cut);
    if (name) *name = path + cut + 1;
    return true;
}

bool zu_split_path_ext(const char* path, zu_str* folder, zu_str* base, zu_str* ext) {
    if (!path) return false;
    int cut = last_separator(path);
    if (folder) *folder = cut < 0 ? zu_str() : zu_str(path, cut);
    const char* file = path + cut + 1;
    int dot = -1;
    for (int i = 0; file[i]; ++i)
        if (file[i] == '.') dot = i;
    if (dot < 0) {
        if (base) *base = file;
        return true;
    }
    if (base) *base = zu_str(file, dot);
    if (ext) *ext = file + dot + 1;
    return true;
}

char zu_path_char(int c) { return c == '\\' ? '/' : static_cast<char>(c); }

bool zu_last_path_element(const char* path, zu_str* out) {
    if (!path) return false;
    int n = zu_strlen(path);
    if (n > 0 && is_separator(path[n - 1])) --n;
    int cut = -1;
    for (int i = 0; i < n; ++i)
        if (is_separator(path[i])) cut = i;
    if (cut < 0) return false;
    if (out) *out = zu_str(path + cut + 1, n - cut - 1);
    return true;
}

void zu_relative_path(const char* path, zu_str* out) {
    if (!out) return;
    if (!path) path = "";
    if (has_drive_letter(path)) {
        // The working folder never has a drive letter here.
        std::vector<zu_str> elements = path_elements(path + 2);
        zu_str lead(path, 2);
        lead.append_char(zu_path_separator);
        *out = join_elements(elements, 0, lead.c_str());
        return;
    }
    std::vector<zu_str> target = canonical_elements(path);
    std::vector<zu_str> here = canonical_elements(".");
    std::size_t shared = 0;
    while (shared < target.size() && shared < here.size() && target[shared].equals(here[shared]))
        ++shared;
    zu_str result;
    for (std::size_t i = shared; i < here.size(); ++i) result.append("../");
    result.append(join_elements(target, shared, "").c_str());
    result.strip_trailing(zu_path_separator, false);
    *out = result.is_empty() ? zu_str(".") : result;
}

bool zu_sanitize_name(char* name) {
    if (!name || !name[0]) return false;
    if (name[0] == '.' && name[1] == 0) {
        name[0] = '_';
    } else if (name[0] == '.' && name[1] == '.' && name[2] == 0) {
        name[0] = '_';
        name[1] = '_';
    }
    return true;
}

char* zu_convert_path(const char* src, char* out, int size) {
    if (!out || size <= 0) return out;
    if (!src) src = "";
    int o = 0;
    int i = 0;
    auto put = [&](char c) {
        if (o < size - 1) out[o++] = c;
    };
    // The drive forms are only ever a path's start: a name such as
    // "Unix: notes.txt" keeps its letters.
    if (src[0] == 'c' && src[1] == ':' && is_separator(src[2])) {
        put('/');
        i = 3;
    } else if (src[0] == 'x' && src[1] == ':') {
        put('/');
        put('u');
        i = 2;
    }
    for (; src[i] && o < size - 1; ++i) put(src[i] == '\\' ? '/' : src[i]);
    out[o] = 0;
    return out;
}

bool zu_convert_whole_path(const char* src, char* out, int size) {
    if (!out || size <= 0) return false;
    const char* s = src ? src : "";
    // Only the drive form "c:/" changes the length (3 characters become 1).
    const size_t dropped = s[0] == 'c' && s[1] == ':' && is_separator(s[2]) ? 2 : 0;
    if (strlen(s) - dropped > static_cast<size_t>(size - 1)) {
        out[0] = 0;
        errno = ENAMETOOLONG;
        return false;
    }
    zu_convert_path(s, out, size);
    return true;
}

zu_str zu_path_string(const char* text) { return zu_str(text ? text : ""); }

bool zu_path_exists(const zu_str& path) {
    int n = path.length();
    if (n == 0) return false;
    zu_file_info info;
    // "/" itself keeps its only character.
    if (n > 1 && is_separator(path.char_at(static_cast<unsigned>(n - 1))))
        return zu_stat(zu_str(path.c_str(), n - 1), &info);
    return zu_stat(path, &info);
}

bool zu_make_path(const zu_str& path) {
    const char* p = path.c_str();
    int n = path.length();
    if (n == 0) return false;
    // A leading separator never ends a prefix; the character right after a
    // separator is never taken as one, so doubled separators give no empty
    // prefix.
    for (int i = 1; i <= n; ++i) {
        bool at_end = i == n;
        if (!at_end && !is_separator(p[i])) continue;
        // A drive prefix such as c:/ stays whole.
        int length = !at_end && p[i - 1] == ':' ? i + 1 : i;
        if (!ensure_folder(zu_str(p, length))) return false;
        if (!at_end) ++i;
    }
    return true;
}
