// The options object: the whole configuration of the client as one XML
// tree (root "AppOptions", one child element per key, the value as its
// text), read from and written to "pref.xml" in the data folder, the
// folder in which every file of the client lives. Every subsystem reads
// its own keys through the tree's typed accessors when it loads and writes
// them back before the options are saved.
//
// One object per process, the static VandrelOptions, built before main and
// gone after it; AppOptions::current() reaches it. It also keeps the start
// time against which milliseconds since start are measured.
//
// Saving never leaves a cut-off "pref.xml": the whole text is written to a
// temporary file, flushed and renamed over the old one (zu_replace_file). A
// new "pref.xml" is made with mode 0600, as it holds the admin password's
// digest; an existing one keeps its mode, except that a save that writes
// the digest leaves it 0600 whatever mode it had. A "pref.xml" that cannot be
// parsed is kept as "pref.xml.unreadable" before the defaults apply, so the
// next save does not destroy it. Whatever root the file had, the tree is
// named "AppOptions", and it is written as XML that any XML 1.0 parser
// reads (base/xml.h says what the writer leaves out).
//
// No lock: the tree is used on the main thread during start-up and
// shut-down and by commands on the task thread, never at once.
#pragma once

#include <cstdint>
#include <vector>

#include "base/xml.h"
#include "zumin/string/zustring.h"
#include "zumin/time.h"

// The keys of the application core, with their owners.
namespace OptionKeys {
constexpr char kAdminDoorPort[] = "adminDoorPort";  // integer, 4663 (admin settings)
constexpr char kAdminName[] = "adminName";          // text, "" (admin settings)
constexpr char kAdminPass[] = "adminPass";          // text, "" (admin settings)
constexpr char kEnableVerbose[] = "enableVerbose";  // 0/1, verbose mode (the options)
constexpr char kVandrelEnabled[] = "vandrelEnabled";  // 0/1, 1 (the client application)
constexpr char kKelvaneEnabled[] = "kelvaneEnabled";  // 0/1, written as 1, never read
constexpr char kLogFileName[] = "logFileName";      // text, "log.txt" (the console UI)
constexpr char kUiPath[] = "uiPath";                // text, "<data>/skins/default/" (the skin)
} // namespace OptionKeys

class AppOptions : public XMLNode {
public:
    // An empty tree named "AppOptions"; start time = now; becomes the
    // current options object.
    AppOptions();
    // Enters the home folder (moving the data folder aside first when
    // asked to), and stops being the current object.
    ~AppOptions() override;
    AppOptions(const AppOptions&) = delete;
    AppOptions& operator=(const AppOptions&) = delete;

    // Virtual operations in the system's order.
    // With an argument list: data folder = the working folder (one leading
    // '"' and one trailing '/' removed). Always: home folder = data folder.
    virtual void setDataFolder(const std::vector<zu_str>* arguments);
    // Replaces the tree by the content of "pref.xml" (path fixed by the
    // first load) and applies "enableVerbose" to the current UI. A missing
    // or empty file gives an empty tree; one that cannot be parsed is
    // renamed to "pref.xml.unreadable", said once on the console.
    virtual void load();
    // Writes "enableVerbose" and then the tree to "pref.xml". False, with
    // "Settings couldn't be saved" on the console, when it could not be
    // written (or its text would pass kMaxFileBytes); false without a word
    // before the first load.
    virtual bool save();
    // Whether the last save said "Settings couldn't be saved" (false
    // before any save): the shut-down's exit status.
    bool lastSaveFailed() const { return lastSaveFailed_; }

    // A text past this is not written: an options file is a few kilobytes,
    // only a damaged tree (thousands of nested elements, each line indented
    // deeper) comes near it.
    static constexpr size_t kMaxFileBytes = 64u << 20;

    // Sets the current UI's verbose mode from "enableVerbose" when the tree
    // holds it as a number. load() does it; start-up again once the console
    // UI exists, since the first load comes before it.
    void applyVerbose();

    // Makes the folder (null: "") the working folder and the data folder,
    // creating it with create set; when it cannot be entered the data
    // folder is whatever folder is current.
    void enterFolder(const char* path, bool create);
    // Data folder = the working folder, one trailing "/" removed.
    void takeCurrentFolder();

    // Absolute, without a trailing separator; empty until a folder is taken.
    const zu_str& dataFolder() const { return dataFolder_; }
    const zu_str& homeFolder() const { return homeFolder_; }
    const zu_str& optionsPath() const { return optionsPath_; }
    // Replaces the path the first load would fix. Nothing calls it.
    void setOptionsPath(const char* path) { optionsPath_ = path; }
    // Deletes "pref.xml" and "pref.xml.bak" in the data folder. Nothing
    // calls it.
    void deleteOptionsFiles();

    // When set, the destructor moves the data folder into "garbage" in the
    // home folder. Nothing sets it.
    void setMoveAside(bool on) { moveAside_ = on; }

    // Milliseconds since start are measured against this moment.
    const zu_time& startTime() const { return startTime_; }
    void restartClock() { startTime_.now(); }
    int64_t msSinceStart() const;

    // The current options object; null before it is built and after it
    // has gone.
    static AppOptions* current();

private:
    // Whether the tree holds an admin password digest ("adminPass").
    bool holdsAdminDigest() const;
    // Keeps an unparsable "pref.xml" as "pref.xml.unreadable".
    void keepUnreadable();

    zu_str optionsPath_;  // "pref.xml" in the data folder, fixed by the first load
    zu_str homeFolder_;   // entered by the destructor
    zu_str dataFolder_;
    zu_time startTime_;
    bool moveAside_ = false;
    // Set when an unparsable "pref.xml" could not be moved out of the way:
    // saving would destroy it, so saves are refused.
    bool keepOldFile_ = false;
    bool lastSaveFailed_ = false;
};

// The class of the client's one options object.
class VandrelOptions : public AppOptions {
public:
    void load() override;
};
