// The port, name and password through which a graphical front end controls
// the client; one process-wide record, kept in "pref.xml". Read and written
// on the main thread at start-up and shut-down; no lock.
#pragma once

#include <cstdint>

#include "zumin/string/zustring.h"

class AdminSettings {
public:
    static AdminSettings& instance();

    void load();
    void save();

    zu_str name;
    zu_str password;  // the salted digest, never the password itself
    int32_t port = 4663;
};
