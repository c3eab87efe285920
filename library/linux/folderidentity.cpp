/*
 * Fills in device and inode through stat, which follows links; failure leaves the output
 * untouched.
 */
#include "library/folderidentity.h"

#include <sys/stat.h>

bool folderIdentity(const char* path, FolderIdentity* out) {
    struct stat st;
    if (!path || !out || stat(path, &st) != 0) return false;
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    return true;
}
