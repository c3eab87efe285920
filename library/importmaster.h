// ImportMaster: fills the record of a newly hashed file with what can be
// learnt from the file itself (type, format, media properties). One global
// instance; import runs on the hash thread.
//
// So far without importers: a record keeps the tags hashing gave it.
#pragma once

class FileMeta;

class ImportMaster {
public:
    static ImportMaster& instance();

    // False only when the file at the record's path cannot be read; without
    // importers nothing is read: true, no tag added.
    bool import(FileMeta* meta);
    // The finished download's record through the plug-in importers; none
    // yet: the record stays as it is.
    bool importWithPlugins(FileMeta* meta);
};
