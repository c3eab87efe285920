// The options object: the data folder in which every file of the client
// lives, and the options tree read from "pref.xml" there. One object per
// process (the static VandrelOptions), reachable as AppOptions::current().
// Used on the main thread during start-up and shut-down; no lock.
#pragma once

#include "zumin/string/zustring.h"

class AppOptions {
public:
    AppOptions();
    virtual ~AppOptions();
    AppOptions(const AppOptions&) = delete;
    AppOptions& operator=(const AppOptions&) = delete;

    virtual void load();

    // Makes the folder the working folder and the data folder; when it
    // cannot be entered (and not created with create set), the data folder
    // is whatever folder is current.
    void enterFolder(const char* path, bool create);
    // Data folder = the working folder, one trailing "/" removed.
    void takeCurrentFolder();

    const zu_str& dataFolder() const { return dataFolder_; }
    const zu_str& optionsPath() const { return optionsPath_; }

    // The current options object; null before it is built and after it
    // has gone.
    static AppOptions* current();

protected:
    zu_str optionsPath_;  // "pref.xml" in the data folder, fixed by the first load
    zu_str dataFolder_;   // absolute, without a trailing separator
};

// The class of the client's one options object.
class VandrelOptions : public AppOptions {
public:
    void load() override;
};
