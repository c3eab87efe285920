#include "app/options.h"

#include <cstring>

#include "app/appui.h"
#include "app/stringtable.h"
#include "zumin/error.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"
#include "zumin/file/replace.h"
#include "zumin/printf.h"

namespace {

AppOptions* currentOptions = nullptr;

constexpr char kOptionsFile[] = "pref.xml";
constexpr char kRootName[] = "AppOptions";
constexpr char kUnreadableSuffix[] = ".unreadable";
// It holds the digest of the admin password.
constexpr unsigned kNewFileMode = 0600;

// A message of the options file on the console, looked up by its key in
// the UI string table: through the current UI once there is one (the first
// read of "pref.xml" comes before it).
void tell(const char* key) {
    zu_str text = uiText(key);
    if (AppUI* ui = AppUI::current())
        ui->printError("%s\n", text.c_str());
    else
        zu_printf("%s\n", text.c_str());
}

} // namespace

// The client's options object, built before main and gone after it.
static VandrelOptions vandrelOptions;

AppOptions::AppOptions() : XMLNode(kRootName, nullptr) {
    startTime_.now();
    currentOptions = this;
}

AppOptions::~AppOptions() {
    if (zu_chdir(homeFolder_) && moveAside_) {
        zu_str garbage;
        garbage.format("%s%c%s", homeFolder_.c_str(), zu_path_separator, "garbage");
        zu_mkdir(garbage);
        // The last part of the data folder, its separator included.
        const char* slash = strrchr(dataFolder_.c_str(), zu_path_separator);
        zu_str target;
        target.format("%s%c%s", garbage.c_str(), zu_path_separator,
                      slash ? slash : dataFolder_.c_str());
        zu_rename(dataFolder_.c_str(), target.c_str());
    }
    if (currentOptions == this) currentOptions = nullptr;
}

AppOptions* AppOptions::current() { return currentOptions; }

int64_t AppOptions::msSinceStart() const {
    zu_time now;
    now.now();
    return now.ms_since(startTime_);
}

void AppOptions::enterFolder(const char* path, bool create) {
    zu_str folder(path ? path : "");
    if (zu_chdir(folder)) {
        takeCurrentFolder();
        return;
    }
    if (create && zu_mkdir(folder) && zu_chdir(folder)) {
        takeCurrentFolder();
        return;
    }
    moveAside_ = false;
    takeCurrentFolder();
}

void AppOptions::takeCurrentFolder() {
    zu_getcwd(&dataFolder_);
    dataFolder_.strip_trailing(zu_path_separator, false);
}

void AppOptions::setDataFolder(const std::vector<zu_str>* arguments) {
    if (arguments) {
        zu_getcwd(&dataFolder_);
        dataFolder_.strip_leading('"', false);
        dataFolder_.strip_trailing(zu_path_separator, false);
    }
    homeFolder_ = dataFolder_;
}

void AppOptions::load() {
    deleteChildren();
    if (optionsPath_.is_empty())
        optionsPath_.format("%s%c%s", dataFolder_.c_str(), zu_path_separator, kOptionsFile);
    bool unreadable = false;
    if (zu_unix_file_class* f = zu_open(optionsPath_.c_str(), ZU_OPEN_READ)) {
        const bool hasBytes = f->size() > 0;
        XMLNode* read = nullptr;
        try {
            read = readFile(f);
        } catch (...) {
            // The reader throws its messages as zu_str.
            read = nullptr;
        }
        delete f;
        if (!read) {
            deleteChildren();
            unreadable = hasBytes;
        }
    }
    // The file's root took the tree's name; ours is always the same.
    setName(kRootName);
    if (unreadable) keepUnreadable();
    applyVerbose();
}

void AppOptions::applyVerbose() {
    int verbose = 0;
    AppUI* ui = AppUI::current();
    if (ui && getInt(OptionKeys::kEnableVerbose, &verbose)) ui->setVerbose(verbose != 0);
}

void AppOptions::keepUnreadable() {
    // The rename replaces an older copy.
    zu_str kept = optionsPath_.concat_cstr(kUnreadableSuffix);
    if (zu_rename(optionsPath_.c_str(), kept.c_str()) == 0)
        tell("prefUnreadable");
    else
        keepOldFile_ = true;
}

bool AppOptions::holdsAdminDigest() const {
    const char* digest = getText(OptionKeys::kAdminPass);
    return digest && *digest;
}

bool AppOptions::save() {
    if (optionsPath_.is_empty()) return false;
    if (AppUI* ui = AppUI::current()) setInt(OptionKeys::kEnableVerbose, ui->isVerbose() ? 1 : 0);
    zu_str text;
    if (keepOldFile_ || !toText(&text, "", kMaxFileBytes) ||
        !zu_replace_file(optionsPath_.c_str(), text.c_str(), static_cast<unsigned>(text.length()),
                         kNewFileMode, holdsAdminDigest())) {
        tell("STRINGS_SETTINGS_NOT_SAVED");
        lastSaveFailed_ = true;
        return false;
    }
    lastSaveFailed_ = false;
    return true;
}

void AppOptions::deleteOptionsFiles() {
    zu_str path;
    path.format("%s%c%s", dataFolder_.c_str(), zu_path_separator, kOptionsFile);
    zu_unlink(path);
    zu_unlink(path.concat_cstr(".bak"));
}

void VandrelOptions::load() { AppOptions::load(); }
