/*
 * Reads, writes and hashes one byte range of a download, kept in a temp file that is opened on
 * first use. Callers pass offsets in the whole download; fileBase_ is subtracted to get the
 * position in the temp file. FilePart holds the range checks and copy loops, while CompFilePart
 * supplies the opening, closing and removal of a file that begins at its part's start. Closing is
 * not final, since the next access opens the file again.
 */
#include "transfer/fileparts.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/filehash.h"
#include "meta/filemeta.h"
#include "meta/report.h"
#include "meta/tag.h"
#include "zumin/file/file.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"

// ---- FilePart ----

FilePart::FilePart(const char* path, uint32_t start, uint32_t end, uint32_t date)
    : path_(path), start_(start), end_(end) {
    zu_file_info info;
    // A failed stat counts as modified, and the short circuit keeps the unfilled info from being
    // read.
    modified_ = !zu_stat(path_, &info) || static_cast<uint32_t>(info.mtime) != date;
}

FilePart::~FilePart() = default;

// The base class has no file to open: file_ stays null, so haveFile fails and so does the access
// that needed it.
void FilePart::openTemp() { META_PRINT_ERROR("%s", "ERROR: makeTempFile\n"); }

void FilePart::removeFile() {}

void FilePart::saveTag(FileMeta*, int) {}

bool FilePart::close() {
    // Only drops the pointer; deleting the file object is left to the derived class that opened
    // it.
    file_ = nullptr;
    return false;
}

bool FilePart::haveFile() {
    if (!file_) openTemp();
    return file_ != nullptr;
}

bool FilePart::inside(uint32_t offset, uint32_t length) const {
    // Subtracting avoids the overflow that offset + length could have. For the range 1000 to 2000,
    // offset 1500 takes 500 bytes but not 501; offset 2000 takes only length 0.
    return offset >= start_ && offset <= end_ && length <= end_ - offset;
}

bool FilePart::read(void* buffer, uint32_t offset, uint32_t length) {
    if (!inside(offset, length)) {
        META_PRINT_ERROR("ERROR in FilePart::read(%u+%u)[%u,%u]\n", offset, length, start_, end_);
        return false;
    }
    if (!haveFile()) {
        META_PRINT_ERROR("Couldn't create Temp File %s\n", strerror(errno));
        return false;
    }
    // In a part with base 1000, offset 1500 is position 500 in the file.
    unsigned at = offset - fileBase_;
    unsigned got = 0;
    if (file_->seek(at) == at) {
        char* out = static_cast<char*>(buffer);
        while (got < length) {
            int n = file_->read(out + got, length - got);
            // A short read is continued; only end of file or an error stops the loop. The buffer
            // then keeps the bytes already read, though the call fails.
            if (n <= 0) break;
            got += static_cast<unsigned>(n);
        }
    }
    if (got < length) {
        META_PRINT_VERBOSE("Not all readc: %d + (%d/%d) %s\n", static_cast<int>(offset), static_cast<int>(got),
                    static_cast<int>(length), path_.c_str());
        return false;
    }
    return true;
}

bool FilePart::write(zu_file* source, uint32_t offset, uint32_t length) {
    if (!source || !inside(offset, length)) {
        META_PRINT_ERROR("ERROR in FilePart::write(%u+%u)[%u,%u]\n", offset, length, start_, end_);
        return false;
    }
    unsigned from = source->tell();
    unsigned size = source->size();
    // Guards the unsigned subtraction against a position past the end.
    unsigned held = size > from ? size - from : 0;
    if (held < length) {
        // Bytes the source does not have are never taken from past its end.
        META_PRINT_ERROR("ERROR in FilePart::write(%u+%u): the source holds %u bytes\n", offset, length, held);
        return false;
    }
    if (length == 0) return true;
    if (!haveFile()) {
        META_PRINT_ERROR("Couldn't create Temp File %s\n", strerror(errno));
        return false;
    }

    // An in-memory source (the usual one) is written from its buffer; any
    // other stream is read whole first, so a short one changes nothing.
    const char* bytes = source->is_memory() ? source->memory_at(from) : nullptr;
    std::vector<char> copy;
    // Also covers a memory source that gives no address.
    if (!bytes) {
        copy.resize(length);
        unsigned got = 0;
        while (got < length) {
            int n = source->read(copy.data() + got, length - got);
            if (n <= 0) break;
            got += static_cast<unsigned>(n);
        }
        if (got < length) {
            source->seek(from);
            META_PRINT_ERROR("ERROR in FilePart::write(%u+%u): the source holds %u bytes\n", offset, length, got);
            return false;
        }
        bytes = copy.data();
    }

    unsigned at = offset - fileBase_;
    unsigned written = 0;
    int error = 0;
    if (file_->seek(at) != at) {
        error = errno;
    } else {
        while (written < length) {
            int n = file_->write(bytes + written, length - written);
            if (n <= 0) {
                // A write of zero bytes sets no errno, so it is reported as a full disk.
                error = n < 0 ? errno : ENOSPC;
                break;
            }
            written += static_cast<unsigned>(n);
        }
    }
    // The source ends up behind the bytes that reached the file, also after a full copy was read:
    // from 8 with 300 of 500 written, it stands at 308. A failed seek puts it back at its start.
    source->seek(from + written);
    if (written < length) {
        META_PRINT_ERROR("Not all written(%d,%d) %s\n", static_cast<int>(written), static_cast<int>(length),
                  strerror(error));
        return false;
    }
    return true;
}

bool FilePart::hash(uint32_t start, uint32_t end, uint8_t out[8]) {
    if (start < start_ || end < start || end > end_) {
        META_PRINT_ERROR("ERROR in FilePart::hash(%u,%u)[%u,%u]\n", start, end, start_, end_);
        return false;
    }
    if (!haveFile()) return false;
    // Pushes out buffered writes before the range is read back for the digest.
    file_->flush();
    Hash128 digest;
    if (!md4FileRange(&digest, file_, start - fileBase_, end - fileBase_)) return false;
    // Only the first 8 of the digest's 16 bytes are returned; hashPart gives all of them, for the
    // whole part.
    memcpy(out, digest.data, 8);
    return true;
}

bool FilePart::hashPart(Hash128& out) {
    if (!haveFile()) return false;
    file_->flush();
    return md4FileRange(&out, file_, start_ - fileBase_, end_ - fileBase_);
}

// ---- CompFilePart ----

CompFilePart::CompFilePart(const char* path, uint32_t start, uint32_t end, uint32_t date)
    : FilePart(path, start, end, date) {
    fileBase_ = start;
}

void CompFilePart::openTemp() {
    if (!file_) file_ = zu_open(path_.c_str(), ZU_OPEN_READ | ZU_OPEN_WRITE);
}

CompFilePart::~CompFilePart() { delete file_; }

void CompFilePart::removeFile() {
    // Closing first also clears file_, so no handle to the removed file is kept.
    close();
    zu_unlink(path_);
}

void CompFilePart::saveTag(FileMeta* meta, int index) {
    zu_file_info info;
    if (!meta || !zu_stat(path_, &info)) return;
    zu_str name;
    // Index 3 gives the tag name "3mod". Its value is the file's modification time, the same field
    // the constructor compares with its date.
    name.format("%dmod", index);
    int32_t mtime = info.mtime;
    meta->setOrAddTag(name.c_str(), &mtime, MetaTag::kInt);
}

bool CompFilePart::close() {
    if (!file_) return false;
    delete file_;
    // Cleared so that haveFile opens again and the destructor does not delete twice.
    file_ = nullptr;
    return true;
}
