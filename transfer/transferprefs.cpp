/*
 * Carries the transfer settings between the options tree and the fields the rest of the program
 * reads, applying defaults and range checks on the way in, and changes the two folders at run
 * time. load has to run before the folders and state-file paths hold anything; both load and save
 * do nothing without a current options object. Folder texts are stored and their folders created
 * under the mutex, while calls to the pools, the store and the console are made outside it.
 * importTempFolder only moves files; loading them as downloads is left to its caller.
 */
#include "transfer/transferprefs.h"

#include "app/appui.h"
#include "app/options.h"
#include "app/stringtable.h"
#include "library/localstore.h"
#include "transfer/dlpool.h"
#include "transfer/partialfile.h"
#include "transfer/transfergateway.h"
#include "transfer/uploadpool.h"
#include "zumin/file/filesystem.h"

namespace {

// The UI string "Can't change temporary directory with pending downloads."
constexpr unsigned kCantChangeTemp = 29;  // STRINGS_CANT_CHANGE_TEMP

// Calling instance during static initialization builds the object before main, so no later thread
// is the first to construct it.
const bool kPrefsBuilt = (TransferPrefs::instance(), true);

zu_str inSettingsFolder(const zu_str& folder, const char* name) {
    zu_str path;
    path.format("%s%c%s", folder.c_str(), zu_path_separator, name);
    return path;
}

// The text of the key, or the folder of that name in the settings folder
// when the key is missing or empty.
zu_str folderSetting(const XMLNode& options, const char* key, const zu_str& settings,
                     const char* name) {
    const char* text = options.getText(key);
    if (text && *text) return zu_str(text);
    return inSettingsFolder(settings, name);
}

// 0..2, else the default 0 (a negative value compares above 2 unsigned).
int allowSetting(const XMLNode& options, const char* key) {
    int value = 0;
    if (!options.getInt(key, &value)) return TransferPrefs::kAllowEverybody;
    return static_cast<unsigned>(value) <= TransferPrefs::kAllowFriends
               ? value
               : TransferPrefs::kAllowEverybody;
}

// A missing key leaves the flag as it is instead of resetting it to a default, so a value set
// before load, such as bufferFiles, survives.
void loadFlag(const XMLNode& options, const char* key, std::atomic<bool>& flag) {
    int value = 0;
    if (options.getInt(key, &value)) flag = value != 0;
}

} // namespace

TransferPrefs& TransferPrefs::instance() {
    static TransferPrefs prefs;
    return prefs;
}

// Can be run again: apart from the flags read by loadFlag, a missing key puts its setting back to
// the default, even if the field was changed since.
void TransferPrefs::load() {
    AppOptions* options = AppOptions::current();
    if (!options) return;
    const zu_str& settings = options->dataFolder();

    knownMetPath_ = inSettingsFolder(settings, "known.met");
    friendMetPath_ = inSettingsFolder(settings, "friend.met");
    shareDatPath_ = inSettingsFolder(settings, "share.dat");
    uploadQueuePath_ = inSettingsFolder(settings, "uploadq.dat");

    zu_str incoming = folderSetting(*options, TransferKeys::kIncoming, settings, "incoming");
    zu_str temp = folderSetting(*options, TransferKeys::kTemp, settings, "temp");

    // Shared by the reads below; it is used only after getInt has answered true, so the number of
    // one key cannot leak into the next.
    int value = 0;
    saveCor = options->getInt(TransferKeys::kSaveCor, &value) ? value : 1;
    verifyCancel = options->getInt(TransferKeys::kVerifyCancel, &value) ? value : 1;
    // Without the key, only a usable port-forwarding gateway would turn it
    // on, and the client never builds one.
    upnpEnabled = options->getInt(TransferKeys::kUpnpEnabled, &value) && value != 0;
    pmAllow = allowSetting(*options, TransferKeys::kPmAllow);
    frAllow = allowSetting(*options, TransferKeys::kFrAllow);
    maxSource = options->getInt(TransferKeys::kMaxSource, &value) ? value : 0;

    if (options->getInt(TransferKeys::kNumSlots, &value)) {
        // A negative count means nothing; it counts as automatic.
        if (value < 0) value = 0;
        numSlots = value;
        // The pool is told only when the key is present, and gets the corrected count: a stored -3
        // arrives as 0.
        UploadPool::instance().setSlotCount(value);
    } else {
        numSlots = 0;
    }

    // Widened to 64 bits before multiplying, since 4194304 KiB is 4294967296 bytes and would
    // overflow an int. The default of 102400 KiB gives 104857600 bytes.
    resHD = options->getInt(TransferKeys::kResHD, &value) ? static_cast<int64_t>(value) * 1024
                                                           : kDefaultReserveBytes;

    {
        // Both folders change under one lock, so a reader waits until they are stored and created.
        zu_mutex_guard hold(mutex_);
        incoming_ = incoming;
        temp_ = temp;
        zu_make_path(incoming_);
        zu_make_path(temp_);
    }

    loadFlag(*options, TransferKeys::kHordeEnabled, hordeEnabled);
    oldStyleParts = options->getInt(TransferKeys::kOldStyleParts, &value) && value != 0;
    loadFlag(*options, TransferKeys::kBufferFiles, bufferFiles);
}

void TransferPrefs::save() {
    AppOptions* options = AppOptions::current();
    if (!options) return;
    // The getters return copies taken under the mutex, so the lock is not held while the options
    // tree is written.
    options->setText(TransferKeys::kIncoming, incomingFolder().c_str());
    options->setText(TransferKeys::kTemp, tempFolder().c_str());
    options->setInt(TransferKeys::kSaveCor, saveCor);
    options->setInt(TransferKeys::kVerifyCancel, verifyCancel);
    options->setInt(TransferKeys::kPmAllow, pmAllow);
    options->setInt(TransferKeys::kFrAllow, frAllow);
    options->setInt(TransferKeys::kMaxSource, maxSource);
    options->setInt(TransferKeys::kNumSlots, numSlots);
    // Whole KiB; a value read from the file always fits an int again.
    options->setInt(TransferKeys::kResHD, static_cast<int>(resHD / 1024));
    options->setInt(TransferKeys::kHordeEnabled, hordeEnabled ? 1 : 0);
    options->setInt(TransferKeys::kOldStyleParts, oldStyleParts ? 1 : 0);
    options->setInt(TransferKeys::kBufferFiles, bufferFiles ? 1 : 0);
    options->setInt(TransferKeys::kUpnpEnabled, upnpEnabled ? 1 : 0);
}

void TransferPrefs::setIncomingFolder(const char* path) {
    {
        // The inner block ends the lock before the store is called, so sharing the folder does not
        // hold up threads that want a folder text.
        zu_mutex_guard hold(mutex_);
        incoming_ = path;
        zu_make_path(incoming_);
    }
    TransferGateway* gateway = TransferGateway::current();
    if (!gateway) return;
    AccessInterface* group = gateway->accessGateway().findGroup(BCPAccessGateway::kGroupName);
    // The last argument is the recursive flag: subfolders of the incoming folder are not shared by
    // this call.
    if (group) group->shareFolder(incomingFolder(), nullptr, false);
}

bool TransferPrefs::setTempFolder(const char* path) {
    const zu_str wanted(path);
    // Compared as exact text, before the download check, so naming the current folder again stays
    // silent even while downloads exist.
    if (tempFolder().equals(wanted)) return false;
    if (DLPool::instance().downloads().count() > 0) {
        if (AppUI* ui = AppUI::current())
            ui->print("%s", XMLStringTable::instance().get(kCantChangeTemp));
        return false;
    }
    // Taken only after the pool and the console have been called, so neither runs with the mutex
    // held.
    zu_mutex_guard hold(mutex_);
    temp_ = wanted;
    zu_make_path(temp_);
    return true;
}

zu_str TransferPrefs::incomingFolder() const {
    zu_mutex_guard hold(mutex_);
    return incoming_;
}

zu_str TransferPrefs::tempFolder() const {
    zu_mutex_guard hold(mutex_);
    return temp_;
}

// Picks files by their record name, checks that the data file is beside it, and moves the data
// first and the record second. The temp folder is copied once at the start, so all entries go to
// the same place.
void TransferPrefs::importTempFolder(const char* folder) {
    zu_str from(folder ? folder : "");
    zu_str temp = tempFolder();
    zu_dir_listing listing;
    if (from.is_empty() || !zu_list_dir(from, &listing, false)) {
        if (AppUI* ui = AppUI::current()) ui->printError("that directory %s does not exist.\n", from.c_str());
        return;
    }
    for (const zu_str& name : listing.files) {
        zu_str dir, base, ext, dir2, base2, ext2;
        // The name is split twice: "003.part.met" gives base "003.part" and extension "met", then
        // base "003" and extension "part". The first base is the name of the data file.
        zu_split_path_ext(name.c_str(), &dir, &base, &ext);
        if (!ext.equals("met")) continue;
        zu_split_path_ext(base.c_str(), &dir2, &base2, &ext2);
        if (!ext2.equals("part")) continue;
        zu_str data, met;
        data.format("%s%c%s", from.c_str(), zu_path_separator, base.c_str());
        met.format("%s%c%s", from.c_str(), zu_path_separator, name.c_str());
        zu_file_info info;
        // A record without a data file, or with a folder of that name, is left where it is, before
        // a new number is used up.
        if (!zu_stat(data, &info) || info.is_dir) continue;
        zu_str number;
        allocateTempName(tempNameCounter(), number);
        zu_str newData, newMet;
        newData.format("%s%c%s", temp.c_str(), zu_path_separator, number.c_str());
        newMet.format("%s.met", newData.c_str());
        AppUI* ui = AppUI::current();
        if (zu_rename(data.c_str(), newData.c_str()) != 0) {
            // Its record stays beside it: the next entry.
            if (ui) ui->printError("error attempting to copy %s to %s\n", data.c_str(), newData.c_str());
            continue;
        }
        // A record already standing under the new name would belong to other data, so it is
        // removed before this one moves in.
        if (zu_path_exists(newMet)) zu_unlink(newMet);
        if (zu_rename(met.c_str(), newMet.c_str()) != 0 && ui)
            ui->printError("error attempting to copy %s to %s\n", met.c_str(), newMet.c_str());
    }
}
