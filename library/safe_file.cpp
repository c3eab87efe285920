#include "library/safe_file.h"

#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"

zu_safe_file::zu_safe_file(const char* path, int flags) : flags_(flags) {
    if (!path) return;
    path_ = path;
    backupPath_ = path_.concat_cstr(".bak");
    tempPath_ = path_.concat_cstr(".tmp");
    // A work copy left by a kill is never trusted.
    zu_unlink(tempPath_);
    if (writer()) {
        // A writer that keeps the old content starts from a copy of it; a
        // missing path starts empty.
        if (!(flags & ZU_OPEN_TRUNCATE)) zu_copy_file(path_.c_str(), tempPath_.c_str());
    } else if (zu_copy_file(path_.c_str(), tempPath_.c_str()) != 0) {
        // No work copy: the file is read where it is, or not at all.
        file_ = zu_open(path_.c_str(), flags);
        inPlace_ = file_ != nullptr;
        return;
    }
    file_ = zu_open(tempPath_.c_str(), flags);
    if (!file_) zu_unlink(tempPath_);
}

zu_safe_file::~zu_safe_file() { discard(); }

bool zu_safe_file::writer() const { return (flags_ & ZU_OPEN_WRITE) != 0; }

zu_file* zu_safe_file::file() { return file_; }

bool zu_safe_file::syncFolder() const {
    zu_str folder;
    zu_split_path(path_.c_str(), &folder, nullptr);
    if (folder.is_empty()) folder = path_.char_at(0) == '/' ? "/" : ".";
    zu_unix_file_class* dir = zu_open(folder.c_str(), ZU_OPEN_READ);
    if (!dir) return false;
    bool ok = dir->sync();
    delete dir;
    return ok;
}

bool zu_safe_file::commit() {
    if (!file_) return false;
    if (inPlace_) {
        delete file_;
        file_ = nullptr;
        return true;
    }
    file_->flush();
    bool ok = file_->sync();
    delete file_;
    file_ = nullptr;
    if (!ok) {
        zu_unlink(tempPath_);
        return false;
    }
    if (!writer()) {
        // The copy that was just read back whole becomes the backup; path
        // itself is not touched.
        if (zu_rename(tempPath_.c_str(), backupPath_.c_str()) != 0) {
            zu_unlink(tempPath_);
            return false;
        }
        return syncFolder();
    }
    // The new content is whole on disk. From here on path or path.bak is
    // always a complete file: the old path becomes the backup, then the
    // new content takes its name.
    bool hadPath = zu_path_exists(path_);
    if (hadPath && zu_rename(path_.c_str(), backupPath_.c_str()) != 0) {
        zu_unlink(tempPath_);
        return false;
    }
    if (zu_rename(tempPath_.c_str(), path_.c_str()) != 0) {
        if (hadPath) zu_rename(backupPath_.c_str(), path_.c_str());
        zu_unlink(tempPath_);
        return false;
    }
    return syncFolder();
}

void zu_safe_file::discard() {
    if (!file_) return;
    delete file_;
    file_ = nullptr;
    if (!inPlace_) zu_unlink(tempPath_);
}
