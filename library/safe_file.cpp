#include "library/safe_file.h"

#include <set>
#include <string>
#include <vector>

#include "zumin/error.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"
#include "zumin/file/replace.h"
#include "zumin/threads/linux/mutex.h"

namespace {

// The files whose last load found them damaged (and read the backup), by
// the name of the file itself (links followed). A save of one of them must
// not make the damaged file the backup.
class DamagedNames {
public:
    void note(const zu_str& name, bool damaged) {
        zu_mutex_guard hold(lock_);
        if (damaged)
            names_.insert(name.c_str());
        else
            names_.erase(name.c_str());
    }
    bool has(const zu_str& name) {
        zu_mutex_guard hold(lock_);
        return names_.count(name.c_str()) != 0;
    }

private:
    zu_mutex lock_;  // guards names_
    std::set<std::string> names_;
};

DamagedNames& damagedNames() {
    static DamagedNames names;
    return names;
}

bool writeAll(zu_file* f, const char* p, int n) {
    while (n > 0) {
        int w = f->write(p, static_cast<unsigned>(n));
        if (w <= 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

} // namespace

zu_safe_file::zu_safe_file(const char* path, int flags, unsigned newMode) : flags_(flags) {
    if (!path) return;
    path_ = path;
    bool exists = false;
    const bool known = zu_replace_target(path, &target_, &exists);
    if (!known) target_ = path_;  // too long or a dangling link: nothing opens
    backupPath_ = target_.concat_cstr(".bak");
    tempPath_ = target_.concat_cstr(".tmp");
    if (!known) return;
    if (!writer()) {
        // A work copy left by a kill is never trusted; the name itself is
        // read.
        zu_unlink(tempPath_);
        if (exists) file_ = zu_open(target_.c_str(), flags);
        return;
    }
    file_ = zu_open_replacement(target_.c_str(), tempPath_.c_str(), flags, newMode);
    if (!file_) return;
    if (!(flags & ZU_OPEN_TRUNCATE) && exists && !copyOldContent()) {
        // Starting empty would lose the old content at the commit.
        delete file_;
        file_ = nullptr;
        zu_unlink(tempPath_);
    }
}

zu_safe_file::~zu_safe_file() { discard(); }

bool zu_safe_file::writer() const { return (flags_ & ZU_OPEN_WRITE) != 0; }

zu_file* zu_safe_file::file() { return file_; }

bool zu_safe_file::copyOldContent() {
    zu_unix_file_class* old = zu_open(target_.c_str(), ZU_OPEN_READ);
    if (!old) return false;
    bool ok = true;
    std::vector<char> piece(40960);  // the pieces of the file helpers, off the stack
    for (;;) {
        int r = old->read(piece.data(), static_cast<unsigned>(piece.size()));
        if (r < 0) ok = false;
        if (r <= 0) break;
        if (!writeAll(file_, piece.data(), r)) {
            ok = false;
            break;
        }
    }
    delete old;
    file_->seek(0);
    return ok;
}

bool zu_safe_file::commit() {
    if (!file_) return false;
    zu_unix_file_class* f = file_;
    file_ = nullptr;
    if (!writer()) {
        // A read that went well: the name is whole, and the backup becomes
        // a copy of it (a copy, not a second name: a later change of the
        // file in place must not reach the backup). The name is never
        // touched, so a backup that cannot be made loses nothing; the read
        // itself stands.
        delete f;
        damagedNames().note(target_, false);
        zu_copy_as_backup(target_.c_str(), backupPath_.c_str(), tempPath_.c_str());
        return true;
    }
    f->flush();
    bool ok = f->sync();
    ok = f->close() && ok;
    delete f;
    // The new content is whole on disk under path.tmp. The old path stays
    // under its name until the rename replaces it in one step; before that
    // it gets the backup name as well, unless it is the damaged file the
    // last load could not read: then the backup is the good copy and stays.
    const bool keepBackup = damagedNames().has(target_);
    ok = ok && (keepBackup || !zu_path_exists(target_) ||
                zu_keep_as_backup(target_.c_str(), backupPath_.c_str()));
    ok = ok && zu_rename(tempPath_.c_str(), target_.c_str()) == 0;
    if (!ok) {
        zu_unlink(tempPath_);
        return false;
    }
    damagedNames().note(target_, false);
    if (!zu_sync_folder_of(target_.c_str()))
        zu_warning_at("library/safe_file", __LINE__)(
            "%s was saved, but its folder could not be flushed to disk", path_.c_str());
    return true;
}

void zu_safe_file::discard() {
    if (!file_) return;
    delete file_;
    file_ = nullptr;
    if (writer())
        zu_unlink(tempPath_);
    else
        damagedNames().note(target_, true);  // the caller could not use what it read
}
