// The identity of a folder on disk (device and inode), by which a walk over
// a folder tree knows a folder it already went through, whatever path (a
// symbolic link, say) led there again.
#pragma once

#include <cstdint>

struct FolderIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator<(const FolderIdentity& o) const {
        return device != o.device ? device < o.device : inode < o.inode;
    }
};

// Follows links; false when the path cannot be examined.
bool folderIdentity(const char* path, FolderIdentity* out);
