/*
 * Finds the skin folder, reads its ui.xml and hands the parsed labels to the string table. The
 * folder comes from the options and is written back to them when the default takes its place.
 * setPath runs the same load for a new folder and then refreshes the display names, which load
 * leaves alone. The parsed tree is kept here too, and is emptied when reading throws or the
 * version is refused.
 */
#include "app/skin.h"

#include <atomic>

#include "app/appui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "zumin/error.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"

namespace {

std::atomic<Skin*> currentSkin{nullptr};

const char* const kPathKey = "uiPath";
const char* const kSkinFile = "ui.xml";

void say(const char* text) {
    if (AppUI* ui = AppUI::current()) ui->print("%s", text);
}

// The option "uiPath" (empty when missing or without options).
zu_str storedFolder() {
    AppOptions* options = AppOptions::current();
    const char* path = options ? options->getText(kPathKey) : nullptr;
    return zu_str(path ? path : "");
}

void storeFolder(const zu_str& folder) {
    if (AppOptions* options = AppOptions::current()) options->setText(kPathKey, folder.c_str());
}

} // namespace

Skin::Skin() : tree_("") {
    // The exchange stores only over null, so a second skin leaves the first one current.
    Skin* none = nullptr;
    currentSkin.compare_exchange_strong(none, this);
}

Skin::~Skin() {
    // Clears the pointer only when it names this skin; destroying another skin leaves the current
    // one in place.
    Skin* self = this;
    currentSkin.compare_exchange_strong(self, nullptr);
}

Skin* Skin::current() { return currentSkin.load(); }

zu_str Skin::defaultFolder() {
    AppOptions* options = AppOptions::current();
    zu_str folder;
    folder.format("%s%cskins%cdefault%c", options ? options->dataFolder().c_str() : "",
                  zu_path_separator, zu_path_separator, zu_path_separator);
    return folder;
}

void Skin::load() {
    zu_str wanted = storedFolder();
    // At most two rounds: a skin elsewhere, then the default one.
    for (;;) {
        const zu_str fallback = defaultFolder();
        if (wanted.is_empty()) {
            wanted = fallback;
            storeFolder(wanted);
        }
        folder_ = wanted;
        const bool isDefault = zu_stricmp(folder_.c_str(), fallback.c_str()) == 0;
        // Nothing is put between folder and name, so the folder must end in a separator:
        // "skins/blue" would give "skins/blueui.xml".
        zu_str path = folder_.concat_cstr(kSkinFile);
        zu_unix_file_class* file = zu_open(path.c_str(), ZU_OPEN_READ);
        if (!file) {
            say("Error: Can't load skin");
            if (isDefault) {
                say("Can't load default skin, reinstall clean");
                return;
            }
            say("Loading default skin...");
            // The next round compares equal to the fallback, so isDefault holds and no third round
            // can follow.
            wanted = fallback;
            storeFolder(wanted);
            continue;
        }
        bool retry = false;
        // An element without a name, as at construction.
        auto forgetTree = [this]() {
            tree_.clear();
            tree_.setName("");
        };
        try {
            forgetTree();
            tree_.readFile(file);
            // The version is checked before any label enters the table.
            if (!XMLStringTable::hasSkinVersion(tree_)) {
                forgetTree();
                say("Error: Invalid skin version");
                if (isDefault) {
                    say("This is the default skin, reinstall clean");
                } else {
                    say("Loading default skin...");
                    wanted = fallback;
                    storeFolder(wanted);
                    retry = true;
                }
            } else {
                XMLStringTable::instance().loadTree(tree_);
            }
        } catch (const zu_str& error) {
            forgetTree();
            if (AppUI* ui = AppUI::current()) ui->print("XML Error: %s", error.c_str());
        } catch (const zu_err& error) {
            forgetTree();
            if (AppUI* ui = AppUI::current()) ui->print("XML Error: %s", error.message.c_str());
        }
        // Reached after success, a refused version and either caught error, so the file is
        // released before a second round opens another.
        delete file;
        if (!retry) return;
    }
}

// True means only that the folder differed: load may already have replaced it with the default.
bool Skin::setPath(const zu_str& folder) {
    if (zu_stricmp(folder.c_str(), folder_.c_str()) == 0) return false;
    folder_ = folder;
    storeFolder(folder_);
    load();
    refreshDisplayNames();
    return true;
}
