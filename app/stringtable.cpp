/*
 * Serves the UI's texts by number and by key, taking a skin's label where there is one and a
 * built-in English text or the caller's default otherwise. A skin tree enters through loadTree,
 * directly or by way of load, and replaces the kept tree and the numbered texts under one lock.
 * Keyed lookups search that tree on each call. Priority names and tag display names are set
 * separately, so refreshDisplayNames has to run after a load before they show new labels. lock_
 * guards the tree, the numbered texts and the priority names; the built-in tables are constant and
 * are read without it.
 */
#include "app/stringtable.h"

#include <cstring>

#include "meta/tag.h"
#include "zumin/file/file.h"

namespace {

// One built-in text. Both pointers refer to string literals, so what builtIn, entryKey and
// entryBuiltIn return stays valid for the whole run, whatever skin is loaded.
struct Entry {
    // Also the name of the skin element, below STRINGS, whose label replaces the text.
    const char* key;
    // Used while the skin has no label for the key. An empty text is a valid value: builtIn
    // returns it as such and keeps null for an unknown key.
    const char* text;
};

// The indexed texts. Entry 0 and entry 89 are never read by number; 89
// repeats the key of entry 4 with an empty text.
const Entry kEntries[XMLStringTable::kEntryCount] = {
    {"", ""},
    {"STRINGS_DL_STATUS_QUEUED", "Queued"},
    {"STRINGS_DL_STATUS_LOOKING", "Looking..."},
    {"STRINGS_DL_STATUS_DOWNLOADING", "Downloading"},
    {"STRINGS_DL_STATUS_PAUSED", "Paused"},
    {"STRINGS_DL_STATUS_DISKFULL", "Insufficient Disk Space."},
    {"STRINGS_DL_STATUS_NOSOURCES", "No Sources"},
    {"STRINGS_DL_STATUS_DONE", "Done"},
    {"STRINGS_DL_STATUS_HASHING", "Hashing..."},
    {"STRINGS_DL_STATUS_ERROR_LOADING", "Error loading."},
    {"STRINGS_DL_STATUS_COMPLETING", "Completing"},
    {"STRINGS_DL_STATUS_COMPLETE", "Complete"},
    {"STRINGS_DL_STATUS_CORRUPTED", "Corrupted"},
    {"STRINGS_DL_STATUS_ERROR_HASHING", "Error hashing."},
    {"STRINGS_DL_STATUS_TRANSFERING", "Transferring."},
    {"STRINGS_ALREADY_DOWNLOADING", "You are already downloading"},
    {"STRINGS_DOWNLOADING", "Downloading"},
    {"STRINGS_ALREADY_HAVE", "You already have"},
    {"STRINGS_COULDNT_CREATE_TEMP_FILE", "Couldn't create temp file. Check temp directory in options."},
    {"STRINGS_CANT_CANCEL_HASH", "Can't cancel while hashing."},
    {"STRINGS_SETTINGS_NOT_SAVED", "Settings couldn't be saved"},
    {"STRINGS_NO_SEARCH_EXTEND", "No search to extend."},
    {"STRINGS_EXTENDING_TO", "Extending to:"},
    {"STRINGS_SENDING_SEARCH", "Sending search."},
    {"STRINGS_CANT_OPEN_PORT",
     "Can't Listen for connections. Please adjust your proxy settings in the options tab."},
    {"STRINGS_UNKNOWN_COMMAND", "Unrecognized command. type ? for help"},
    {"STRINGS_NONE", "None."},
    {"STRINGS_ADDED", "added"},
    {"STRINGS_INVALID_ARGUMENTS", "Invalid arguments"},
    {"STRINGS_CANT_CHANGE_TEMP", "Can't change temporary directory with pending downloads."},
    {"STRINGS_ASKING", "Asking"},
    {"STRINGS_FOR_FILE_LIST", "for file list."},
    {"STRINGS_WAITING_CONNECTION", "Waiting for connection."},
    {"STRINGS_CANT_CONNECT_USER", "Can't connect to User."},
    {"STRINGS_LOADING_SHARED", "Loading shared files..."},
    {"STRINGS_COULDNT_HASH", "Couldn't hash"},
    {"STRINGS_DONE_LOADING_SHARED", "Done loading shared files."},
    {"STRINGS_PLACED_ON_Q", "Placed on connection Queue."},
    {"STRINGS_CORRUPTION_FOUND", "Corruption found in"},
    {"STRINGS_AT", "at"},
    {"STRINGS_CORRUPTED_DOWNLOAD", "Corrupted Download"},
    {"STRINGS_COULDNT_BE_MOVED", "could not be moved to"},
    {"STRINGS_COULDNT_LOAD_PARTS", "Couldn't load partials"},
    {"STRINGS_NOT_CONNECTED", "Not connected to a server."},
    {"STRINGS_ALREADY_TRYING_CONNECT", "Already trying to connect."},
    {"STRINGS_ALREADY_CONNECTED_TO", "Already connected to that server."},
    {"STRINGS_CANT_CONNECT_TO", "Can't connect to"},
    {"STRINGS_ALREADY_CONNECTED", "Already Connected."},
    {"STRINGS_CONNECTING_TO", "Connecting to"},
    {"STRINGS_ALREADY_TRYING_THIS_CONNECT", "Already trying to connect to that server."},
    {"STRINGS_NO_MORE_EXTEND", "No more servers to extend to."},
    {"STRINGS_CONNECTIONS_FULL", "Connections Full."},
    {"STRINGS_NAME", "Name"},
    {"STRINGS_SIZE", "Size"},
    {"STRINGS_TYPE", "Type"},
    {"STRINGS_FORMAT", "Format"},
    {"STRINGS_COLTYPE", "Collection Type"},
    {"STRINGS_DESC", "Description"},
    {"STRINGS_PORT", "Port"},
    {"STRINGS_IP", "IP"},
    {"STRINGS_VERSION", "Version"},
    {"STRINGS_PRIORITY", "Priority"},
    {"STRINGS_AVAILABILITY", "Availability"},
    {"STRINGS_ASSIGNED_SLOT", "Assigned Slot:"},
    {"STRINGS_NUM_ON_Q", "Number on Queue:"},
    {"STRINGS_CALLING", "Calling"},
    {"STRINGS_PMSG_MAKING_CON", "Making Connection. Please wait..."},
    {"STRINGS_PMSG_CANT_CON", "Can't connect to other user."},
    {"STRINGS_PMSG_STATENAME0", "Connected"},
    {"STRINGS_PMSG_STATENAME1", "Waiting"},
    {"STRINGS_PMSG_STATENAME2", "Routing"},
    {"STRINGS_PMSG_STATENAME3", "Can't Connect"},
    {"STRINGS_ENTER_USER_IP", "Enter the users' IP that you want to add."},
    {"STRINGS_ENTER_SERVER_IP", "Enter the server's IP that you want to add."},
    {"STRINGS_NO_RESULTS", "No search results found."},
    {"STRINGS_CANTSHARE", "You really shouldn't share that directory."},
    {"STRINGS_SURE_CANCEL", "Are you sure you want to cancel"},
    {"STRINGS_CONFIRM_CANCEL", "Confirm Cancel"},
    {"STRINGS_FSS_UNASKED", "Unasked"},
    {"STRINGS_FSS_WAITCONNECTION", "Waiting for connection"},
    {"STRINGS_FSS_WAIT_CHUNKS_BQ", "Waiting for connection"},
    {"STRINGS_FSS_ONQUEUE", "Queue Place:"},
    {"STRINGS_FSS_WAIT_CHUNKS", "Waiting for chunks"},
    {"STRINGS_FSS_TRANSFERRING", "Transferring"},
    {"STRINGS_FSS_BADSOURCE", "Bad Source"},
    {"STRINGS_FSS_GONE", "Gone"},
    {"STRINGS_FSS_NONEEDED", "No Needed Parts"},
    {"STRINGS_FSS_ASKING_PARTNER", "Asking Partner"},
    {"STRINGS_FSS_PARTNER", "Partner"},
    {"STRINGS_DL_STATUS_PAUSED", ""},
};

// The keyed texts and their built-in English texts.
const Entry kKeyed[] = {
    // Texts shared with indexed entries, with the keyed lookups' own texts.
    {"STRINGS_INVALID_ARGUMENTS", "Invalid Arguments"},
    {"STRINGS_NONE", "None."},
    {"STRINGS_UNKNOWN_COMMAND", "Unrecognized command. type ? for help"},
    {"STRINGS_SETTINGS_NOT_SAVED", "Settings couldn't be saved"},
    {"prefUnreadable", "pref.xml could not be read; kept as pref.xml.unreadable, using defaults"},

    {"UQnotLoaded", "Upload Queue not loaded"},
    {"UQnotSaved", "Upload Queue not saved"},
    {"UQold", "Upload Queue old. Starting Fresh"},
    // The friend command's text; the friend link passes its own ("Added
    // Friend") to lookup.
    {"addedFriend", "added friend."},
    {"adding", "Adding"},
    {"album", "Album"},
    {"anotherControl", "Another Control attempt"},
    {"areYouSureExit", "Are you sure you want to exit"},
    {"artist", "Artist"},
    {"autoConnecting", "automatically connecting"},
    {"bitrate", "Bitrate"},
    {"bitsPerSample", "Bits per Sample"},
    {"cantListenOnPort", "ERROR: can't listen on port"},
    {"clientDoesntGiveOutFiles", "Client does not give out files"},
    {"clientOld", "Either your client or one you are connected to is out of date."},
    {"codec", "Codec"},
    {"complete", "Complete"},
    {"connected", "connected"},
    {"connections", "Connections"},
    {"contactList", "Contact List:"},
    {"couldntOpen", "Couldn't be opened."},
    {"current", "current"},
    {"date", "Date"},
    {"disCon", "not connected"},
    {"doNotSaveCorrupted", "do not save corrupted"},
    {"done", "Done."},
    {"downloadProg", "Download Progress:"},
    {"errorCantStartDoor", "Port is probably in use.\nChange port by typing: 'port ####' at the prompt."},
    {"errorLoadingNodeList", "error loading NodeList"},
    {"errorSavingNodeList", "error saving NodeList"},
    {"fetchingDirs", "fetching requested dirs..."},
    {"fetchingFiles", "fetching requested files..."},
    {"fileNameWhoSpeed", "File Name\t\tWho\t\tSpeed"},
    {"framerate", "Framerate"},
    {"freeIncomingPartition", "Space free on incoming partion"},
    {"freeTempPartition", "Space free on temp partion"},
    {"gotFriendDirs", "got friend dirs"},
    {"gotFriendFiles", "got friend files"},
    {"gotResults", "Got results."},
    {"height", "Height"},
    {"high", "High"},
    {"highest", "Highest"},
    {"hordeDisabled", "Horde disabled"},
    {"hordeEnabled", "Horde enabled"},
    {"importFailed", "Import failed:"},
    {"incomingDirNow", "Incoming directory is now:"},
    {"indexing", "Indexing:"},
    {"invalidDir", "invalid directory name!"},
    {"invalidDirIndex", "Attempting to view invalid directory index:"},
    {"invalidDirNum", "Invalid Directory number."},
    {"invalidDownNum", "Invalid Download number"},
    {"invalidDownloadFile", "Attempting to download invalid file:"},
    {"invalidVnl", "This is not a valid vnl-link."},
    {"invalidVnlHash", "Invalid hash in vnl-link."},
    {"invalidVnlSize", "Invalid vnl-link with 0 size."},
    {"invalidFriendVnl", "This is not a valid vnl-friend-link."},
    {"invalidFriendIndex", "Attempting to view invalid friend index:"},
    {"invalidNamePass", "Invalid name and pass"},
    {"invalidPeerIndex", "invalid peer index:"},
    {"length", "Length"},
    {"lineTooLong", "Line too long: at most 254 characters."},
    {"low", "Low"},
    {"metaInfo", "Meta Information:"},
    {"noFetchNoDir", "can't fetch files without dirs!\nfetching requested dirs..."},
    {"noSourcesFor", "No sources for:"},
    {"normal", "Normal"},
    {"notAvailable", "Not available in this version."},
    {"notFound", "not found."},
    {"numChannels", "Num Channels"},
    {"oldKnownMet", "Old known.met"},
    {"partialFile", "Partial File"},
    {"peerSentBadGaps", "Peer sent bad file gaps:"},
    {"portWillChange", "Port will change when you restart."},
    {"priMsgStatHelp", "usage   : status must be 0, 1, or 2"},
    {"priority", "priority:"},
    {"privMsgStatusChange", "Private Message Status changed to"},
    {"publisher", "Publisher"},
    {"rawAudioMD5", "Raw Audio MD5"},
    {"retestingFirewall", "Retesting the firewall..."},
    {"sampleRate", "Sample Rate"},
    {"saveCorrupted", "save corrupted"},
    {"searchTooShort", "Search string must be longer than 2 characters."},
    {"set", "set."},
    {"showUserFileStatus", "Showing user, filename, and status for"},
    // Empty: the socket pool then prints its own fixed line.
    {"socketSetProb", ""},
    {"sources", "sources"},
    {"status", "status:"},
    {"tempDirNow", "Temp directory is now:"},
    {"title", "Title"},
    {"total", "Total"},
    {"tryingUPNP", "Trying UPnP"},
    {"udpPortChangedTo", "UDP port changed to"},
    {"uploadQ", "Upload Queue"},
    {"vendor", "Vendor"},
    {"verboseOff", "Verbose mode off."},
    {"verboseOn", "Verbose mode on."},
    {"viewDownHeader", "File Name\tStatus\tSize\tTransferred\tSpeed\tAvailable\tPriority"},
    {"waiting", "waiting"},
    {"width", "Width"},

    // Help texts: "help" and the command word with a capital first letter.
    {"helpCommand", "Commands: (optional arguments)"},
    {"helpHelp", "?\n\tPrint help"},
    {"helpAfr", "afr #\n\tAdd friend, # from connection list (vp)"},
    {"helpAfri", "afri #\n\tAdd friend, specify the ip and port"},
    {"helpEcho", "echo\n\tEcho a string to the console"},
    {"helpGfr",
     "gfr\n\tGet list of friends\ngfr #\n\tView/fetch directories of friend #\ngfr # #\n\t"
     "View/fetch files in friend #, directory #\ngfr # # #\n\tDownload file, friend #, "
     "directory #, file #\n\tthe 'r' flag after a friend # or dir # ignores will\n\tignore the "
     "cache and re-request from the friend."},
    {"helpLines", "lines #\n\tSets the number of screen lines kelvane thinks you have"},
    {"helpMcon", "mcon #\n\tSets max. number of connections from peers allowed to your machine"},
    {"helpName", "name [desired name]\n\tChange your user name"},
    {"helpPass",
     "pass (name password)\n\tSets the name and password to allow a remote controller\n\tof this "
     "client. If name ans password are left blank then the username\n\tand password are cleared "
     "and no remote control is allowed\n\tExample: pass zok qolvexu"},
    {"helpPort",
     "port #\n\tSets the TCP port that you listen for other clients on. Takes effect at once."},
    {"helpQ", "q\n\tQuit"},
    {"helpRfr", "rfr #\n\tRemove friend, index #"},
    {"helpVerbose", "verbose (-)\n\tSets debugging messages on or off(-)"},
    {"helpVer", "ver"},
    {"helpVo", "vo\n\tView options"},
    {"helpVp", "vp\n\tView connections to other clients"},
    {"helpVr", "vr\n\tView results"},
    {"helpD", "d #\n\tDownload a search result. Where # is the number of the result\n\tExample: d 5"},
    {"helpS",
     "s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])\n\tsearch\n\t"
     "Example: s fat day -Audio"},
    {"helpA", "a dirname\n\tAdd shared directory.\n\tExample: a usr/movies"},
    {"helpAPlus",
     "a+ dirname\n\tAdd shared directory include subdirectories\n\tExample: a+ c:\\program files"},
    {"helpBoot",
     "boot ip port\n\tBootstrap from the specified ip and port (UDP)\n\tExample: boot "
     "192.168.0.4 7893"},
    {"helpDllink",
     "dllink\n\tStarts a download from an vnl-link\n\tExample: dllink "
     "vnl://|file|<filename>|<size in bytes>|<hash>|"},
    {"helpDumax", "dumax # #\n\tSets the maximum download and upload bandwidth.(in KB/sec)"},
    {"helpFral", "fral #\n\tAllow files to be viewed (0=yes, 1=no, 2=only friends)"},
    {"helpG", "g\n\tGet stats"},
    {"helpGlist", "glist [url]\n\tUpdates the server list from a URL"},
    {"helpHorde", "horde (-)\n\tEnable or disable horde"},
    {"helpIn", "in [dirname]\n\tSets the incoming directory"},
    {"helpLine", "line #\n\tSets the maximum possible download speed of your line.(in KB/sec)"},
    {"helpM",
     "m # [option] [# is the number displayed in the download view]\n\tModify download\n\t"
     "c -cancel the download\n\tp -pause the download\n\tr -resume the download\n\t"
     "l -change download priority to low\n\tn -change download priority to normal\n\t"
     "h -change download priority to high\n\tH -change download priority to highest\n"},
    {"helpPral", "pral #\n\tAllow private messages (0=yes, 1=no, 2=only friends)"},
    {"helpRefresh", "refresh\n\tRefresh shared directories"},
    {"helpRetest", "retest\n\tRetest to see if you are firwalled"},
    {"helpSave", "save (-)\n\tSets 'save corrupted complete downloads' on or off(-)"},
    {"helpSpace", "space\n\tShow space available and the amount of space needed by downloads"},
    {"helpTemp", "temp [dirname]\n\tSets the temp directory"},
    {"helpU", "u #\n\tUnshared directory"},
    {"helpUpnp", "upnp\n\tRun UPnP Test"},
    {"helpUport",
     "uport #\n\tSets the UDP port that you listen for other clients on. Takes effect upon restart"},
    {"helpVc", "vc\n\tView contacts"},
    {"helpVd", "vd\n\tView downloads"},
    {"helpVf", "vf\n\tView shared files"},
    {"helpVpart", "vpart\n\tView Partners"},
    {"helpVq",
     "vq (summary | verbose)\n\tView Upload Queue\n\t(optional parameter)\n\tsummary : show your "
     "shared files and number of users waiting\n\tverbose : show your shared files and who is "
     "waiting for them"},
    {"helpVs", "vs\n\tView shared directories"},
    {"helpVu", "vu\n\tView Uploads"},
    {"helpVm", "vm\n\tView server list\n"},
    {"helpN", "n ip [port]\n\tAdd server\n"},
    {"helpB", "b [number]\n\tRemove a server from the serverlist\n"},
    {"helpC", "c [number]\n\tConnect to any server or a specific server from the serverlist\n"},
    {"helpX", "x\n\tDisconnect from current server\n"},
    {"helpAuto", "auto (+|-)\n\tAutomatically stay connected to a server\n"},
    {"helpVandrel", "vandrel (enable|disable)\n\tEnable/disable Vandrel network use.\n"},
    {"helpImport", "import [dirName]\n\tImport another temporary directory"},
};

// The priority names by priority 0 to 3, with their keys.
const Entry kPriorityNames[4] = {
    {"low", "Low"}, {"normal", "Normal"}, {"high", "High"}, {"highest", "Highest"}};

// Indexed texts shown as the display names of special tags.
const struct {
    // Index into kEntries, from 1 up: get answers null for 0 and for an index past the table.
    unsigned entry;
    // The ids do not follow the entries in step (56 goes with 5, but 57 with 11), so each pair is
    // written out.
    unsigned tagId;
} kTagNames[] = {{52, 1},  {53, 2},  {54, 3},  {55, 4},  {56, 5},  {57, 11},
                 {58, 15}, {59, 16}, {60, 17}, {61, 19}, {62, 21}};

// Built before main, so every text is there before any thread prints.
const bool kTableBuilt = (XMLStringTable::instance(), true);

} // namespace

// Starts with the built-in texts and an empty tree, so the getters work before a skin is loaded
// and go on working when none can be.
XMLStringTable::XMLStringTable() : tree_("") {
    // These are copies: loadTree overwrites entries_, while kEntries keeps the text to return to.
    for (unsigned i = 0; i < kEntryCount; ++i) entries_[i] = kEntries[i].text;
    // The index is the priority itself: 0 gives "Low", 3 gives "Highest".
    for (int p = 0; p < 4; ++p) priorityNames_[p] = kPriorityNames[p].text;
}

XMLStringTable::~XMLStringTable() = default;

XMLStringTable& XMLStringTable::instance() {
    // A local static is built once, at the first call, even when several threads call together.
    // The built-in tables hold only literals and need no run-time set-up, so a static initializer
    // elsewhere that asks before kTableBuilt is reached still gets a complete table.
    static XMLStringTable table;
    return table;
}

// Looks only at the keyed texts, with an exact, case-sensitive match. A key that exists just as an
// indexed entry, such as "STRINGS_NAME", gives null, while "socketSetProb" gives its empty text.
// It reads constants alone, so it may be called with or without lock_ held.
const char* XMLStringTable::builtIn(const char* key) {
    if (!key) return nullptr;
    // The first match wins, so a second row with the same key would never be read.
    for (const Entry& e : kKeyed)
        if (strcmp(e.key, key) == 0) return e.text;
    return nullptr;
}

// Entry 52 gives "STRINGS_NAME" and entry 0 gives "". From kEntryCount on the answer is null,
// which also covers a negative number, since that becomes a large unsigned one.
const char* XMLStringTable::entryKey(unsigned index) {
    return index < kEntryCount ? kEntries[index].key : nullptr;
}

// The text as it is without a skin: a label changes what get answers for the same number, but not
// this. Unlike get, it accepts 0.
const char* XMLStringTable::entryBuiltIn(unsigned index) {
    return index < kEntryCount ? kEntries[index].text : nullptr;
}

// Reads the attribute of the root itself. A missing attribute is refused just like a different
// number, so an empty tree does not pass. Skin::load asks here first in order to report a refusal
// and turn to the default folder; loadTree asks again on behalf of its other callers.
bool XMLStringTable::hasSkinVersion(const XMLNode& root) {
    const XMLAttr* version = root.findAttribute("version");
    return version && zu_atoi(version->value.c_str()) == kSkinVersion;
}

// The caller must hold lock_: this walks tree_, which loadTree replaces, and it takes no lock
// itself so that methods already holding it can call it. The path is the root, its child STRINGS,
// the child named by the key, and that element's attribute "label"; a missing step gives null. The
// pointer leads into the tree and lasts until the tree is replaced.
const char* XMLStringTable::labelLocked(const char* key) const {
    // The empty key is that of entry 0 and names no element.
    if (!key || !*key) return nullptr;
    const XMLNode* strings = tree_.findChild("STRINGS");
    const XMLNode* node = strings ? strings->findChild(key) : nullptr;
    const XMLAttr* label = node ? node->findAttribute("label") : nullptr;
    // A label that is present but empty counts: it comes back as "" and blanks the text, while
    // null lets the caller use its default.
    return label ? label->value.c_str() : nullptr;
}

// The text was settled when the skin was loaded, so no tree is searched here. The pointer is to
// the table's own string, which loadTree assigns anew; a caller that needs the text beyond the
// next load has to copy it.
const char* XMLStringTable::get(unsigned index) const {
    // Entry 0 is a filler, so a number left at zero gives null rather than an empty text.
    if (index == 0 || index >= kEntryCount) return nullptr;
    zu_mutex_guard hold(lock_);
    return entries_[index].c_str();
}

// Writes to text only when a label exists, so the caller puts its default there first and keeps it
// when the key is unknown, null or empty. The copy is made before the lock is released.
void XMLStringTable::assignIfPresent(const char* key, zu_str& text) const {
    zu_mutex_guard hold(lock_);
    if (const char* label = labelLocked(key)) text = label;
}

// The caller brings its own default, which is returned as given, null included; the built-in texts
// are not consulted. Without a label, lookup("addedFriend", "Added Friend") gives "Added Friend",
// while text("addedFriend") gives "added friend.". A label comes back as a pointer into the kept
// tree, valid until the next load.
const char* XMLStringTable::lookup(const char* key, const char* def) const {
    zu_mutex_guard hold(lock_);
    const char* label = labelLocked(key);
    return label ? label : def;
}

// Gives the label or an empty string, with no built-in text in between: for "waiting" without a
// label this is "", where text gives "waiting". A missing label and an empty one look the same to
// the caller.
zu_str XMLStringTable::lookupString(const char* key) const {
    zu_mutex_guard hold(lock_);
    const char* label = labelLocked(key);
    return zu_str(label ? label : "");
}

// Tries the label, then the keyed built-in text, and ends with "", so the result can be printed
// without a null check. Without a label, "STRINGS_INVALID_ARGUMENTS" gives "Invalid Arguments"
// here but "Invalid arguments" through get(28), because each table has its own wording.
zu_str XMLStringTable::text(const char* key) const {
    zu_mutex_guard hold(lock_);
    // The returned string is built before hold is destroyed, so the copy is complete while the
    // tree cannot change.
    if (const char* label = labelLocked(key)) return zu_str(label);
    const char* own = builtIn(key);
    return zu_str(own ? own : "");
}

// False for a null file, a failed read or a refused version, and in these cases the table is as
// before. The file stays open and remains the caller's.
bool XMLStringTable::load(zu_file* f) {
    if (!f) return false;
    // Parsing goes into a local tree without the lock: readers continue with the old texts
    // meanwhile, and a read that fails halfway leaves nothing in the table.
    XMLNode parsed("");
    try {
        if (!parsed.readFile(f)) return false;
    } catch (...) {
        // Not well-formed: the table keeps its texts.
        return false;
    }
    return loadTree(parsed);
}

// Works on a copy, so the caller may keep or clear its tree afterwards, as Skin does with the one
// it answers from tree(). The priority names and tag display names stay as they were until
// refreshDisplayNames.
bool XMLStringTable::loadTree(const XMLNode& root) {
    // Checked before the lock and before any change, so a refused tree leaves the table untouched.
    if (!hasSkinVersion(root)) return false;
    try {
        // root is const and takeContents needs a tree it may alter, hence the copy. It is made
        // before locking, so readers do not wait for it and a failure while copying changes
        // nothing.
        XMLNode copy(root);
        // One hold covers the tree and the entries, so no reader meets new labels by key beside
        // old texts by number.
        zu_mutex_guard hold(lock_);
        tree_.takeContents(&copy);
        for (unsigned i = 1; i < kEntryCount; ++i) {
            const char* label = labelLocked(kEntries[i].key);
            // Without a label the built-in text is put back; otherwise a label of the previous
            // skin would remain. Entries 4 and 89 share a key: a label "On hold" goes into both,
            // and without one they get "Paused" and "".
            entries_[i] = label ? label : kEntries[i].text;
        }
    } catch (...) {
        return false;
    }
    return true;
}

// Priorities run from 0 to 3 and other values give null. The answer comes from the stored name,
// not from the tree, so after a load priority 2 stays "High" until refreshDisplayNames has run.
// That call also reassigns the string the pointer leads to.
const char* XMLStringTable::priorityName(int priority) const {
    if (priority < 0 || priority > 3) return nullptr;
    zu_mutex_guard hold(lock_);
    return priorityNames_[priority].c_str();
}

// To be called after a load, as Skin::setPath does. A name without a label gets its built-in text
// again, so changing to a skin with fewer labels brings the English names back.
void refreshDisplayNames() {
    XMLStringTable& table = XMLStringTable::instance();
    // get takes lock_ itself, so this loop comes before the guard below. Entry 57, "Description"
    // unless the skin relabels it, becomes the display name of tag 11.
    for (const auto& name : kTagNames) TagIdTable::setDisplayName(name.tagId, table.get(name.entry));
    {
        // Held across the four names because labelLocked requires it and priorityName reads the
        // same strings; the enclosing braces release it before fill is called.
        zu_mutex_guard hold(table.lock_);
        for (int p = 0; p < 4; ++p) {
            // The priority keys are not among the indexed entries, so get cannot supply them and
            // the tree is searched directly.
            const char* label = table.labelLocked(kPriorityNames[p].key);
            table.priorityNames_[p] = label ? label : kPriorityNames[p].text;
        }
    }
    // Comes last, when the tag names and priority names are both in place.
    MetaTagNameMap::fill();
}
