/*
 * Reads the file in pieces of up to 4096 bytes until a read gives 0, adding to what out already
 * holds and never clearing it.
 */
#include "base/textfile.h"

#include <memory>

#include "zumin/file/linux/open.h"

bool readWholeFile(const char* path, std::string* out) {
    if (!path || !out) return false;
    std::unique_ptr<zu_unix_file_class> f(zu_open(path, ZU_OPEN_READ));
    if (!f) return false;
    char chunk[4096];
    for (;;) {
        int n = f->read(chunk, sizeof chunk);
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(chunk, static_cast<size_t>(n));
    }
}
