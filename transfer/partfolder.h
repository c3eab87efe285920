// CompPartialFile: the one-file-per-part layout of a partial file. Every
// download has a folder of its own in the temp folder ("<name>", or
// "<name>.N" on a clash); part k (from 1) lies in "<n>.<k>.part" from its
// own offset 0, and "<n>.part.met" beside them keeps the record (format
// byte 0xE1, a "%dmod" tag per part). At completion the parts are appended
// one by one to the first part file, which is hashed and moved to the
// target folder; a join that fails on an I/O error (a full disk) is split
// back and tried again on the next completion, and a whole-file mismatch
// splits the file back and gives back the parts whose hash differs.
//
// Threads: create, load and removeFiles on the task thread; complete and
// what it calls on the completion thread while no data arrives. The parts
// lock of the base is taken around each part's close.
#pragma once

#include <vector>

#include "transfer/partialfile.h"

class CompPartialFile : public PartialFile {
public:
    explicit CompPartialFile(Download* download = nullptr);

    void makeParts() override;
    const char* metPath(zu_str& out) override;
    // The number is that of the metadata file ("<n>.part.met").
    bool load(FileMeta* meta) override;
    bool load(FileMeta* meta, int number);
    bool create(FileMeta* meta, const char* folder, AccessInterface* group) override;
    void removeFiles() override;
    bool complete() override;
    zu_str tempFolder() override { return folder_; }
    // Each open part file flushed and synced, and the folder once a part
    // file was made since its last sync.
    bool syncData() override;

    // The first free "<name>" or "<name>.N" (N up to 999), created.
    bool makeDownloadFolder(FileMeta* meta);
    void setFolder(const char* path);
    bool allPartsPresent();
    // Cuts a first part file holding joined parts back into part files.
    // A first file cut in the middle of appending part k while part k's own
    // file is still whole is first truncated back to the part border.
    // False when a step failed (nothing is lost: the bytes stay in the
    // first file).
    bool splitFirstPart(bool showProgress);
    void flushParts();
    // False when a part file could not be appended (the join stops there).
    bool joinParts();
    // The parts present and appended to the first part file; false (with
    // the state for what comes next) otherwise.
    bool joinedFile();
    // Parts whose computed hash differs from the record's are given back;
    // answers how many.
    int recheckParts(const std::vector<Hash128>& computed);
    // Every range a part file does not hold (missing or cut short) is
    // missing again, and bytes past a part's end are cut off; answers
    // whether anything was missing. The crumb table follows.
    bool takeBackLostRanges();

    const zu_str& downloadFolder() const { return folder_; }
    // The last completion failed joining: the next one tries again.
    bool joinFailed() const { return joinFailed_; }

protected:
    ~CompPartialFile() override = default;

private:
    zu_str partPath(int i) const;
    void countChange();

    zu_str folder_;  // without a trailing separator
    bool joinFailed_ = false;
    // Parts whose file existed at the last folder sync (syncData).
    std::vector<bool> partsInSyncedFolder_;
};
