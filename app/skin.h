// The skin: the folder that holds "ui.xml", whose labels replace texts of
// the UI string table. The folder is the option "uiPath", by default
// "skins/default/" in the data folder; a skin elsewhere that cannot be used
// falls back to the default folder once. A skin must carry the root
// attribute "version" 6: it is checked before any label enters the table.
//
// The one skin (the first built) is current; it is loaded on the main
// thread before other threads print. No lock of its own: the table guards
// what it takes.
#pragma once

#include "base/xml.h"
#include "zumin/string/zustring.h"

class Skin {
public:
    // The first skin built becomes the current one.
    Skin();
    virtual ~Skin();
    Skin(const Skin&) = delete;
    Skin& operator=(const Skin&) = delete;

    // Loads "ui.xml" from the skin folder into the table; every outcome is
    // reported through the current UI.
    void load();
    // When the folder differs from the skin folder (ignoring case): it
    // becomes the skin folder and the option "uiPath", the skin is loaded
    // and the display names are refreshed; answers whether it differed.
    bool setPath(const zu_str& folder);

    // With a trailing separator.
    const zu_str& folder() const { return folder_; }
    const XMLNode& tree() const { return tree_; }

    // "skins/default/" in the data folder.
    static zu_str defaultFolder();

    static Skin* current();

private:
    XMLNode tree_;
    zu_str folder_;
};
