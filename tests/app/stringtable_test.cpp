// The UI string table: every indexed and keyed text with its built-in
// English text, replacement by a skin of version 6, and skins of any other
// version (or none at all) that change nothing.
#include "app/stringtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meta/tag.h"
#include "tests/support/sandbox.h"
#include "zumin/file/linux/open.h"

namespace {

// One expected text under its key. In kIndexed the position of a row is its number, so rows must
// not be moved; in kKeyed the order carries no meaning. An empty text is a real expectation, as
// for entry 89 or the key socketSetProb, and differs from a text that is missing.
struct Text {
    const char* key;
    const char* text;
};

// The indexed texts, by number.
const Text kIndexed[] = {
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
    {"STRINGS_CANT_OPEN_PORT", "Can't Listen for connections. Please adjust your proxy settings in the options tab."},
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
// The count includes the placeholder at 0, so the usable numbers run from 1 to 89. The tests loop
// up to a literal 90 and index this array with it; a row added or dropped stops the build here
// instead of shifting the later texts or reading past the end.
static_assert(sizeof kIndexed / sizeof kIndexed[0] == 90, "90 indexed texts");

// Every keyed text the client prints, with the text it prints without a
// skin.
const Text kKeyed[] = {
    {"STRINGS_INVALID_ARGUMENTS", "Invalid Arguments"},
    {"STRINGS_NONE", "None."},
    {"STRINGS_UNKNOWN_COMMAND", "Unrecognized command. type ? for help"},
    {"STRINGS_SETTINGS_NOT_SAVED", "Settings couldn't be saved"},
    {"prefUnreadable", "pref.xml could not be read; kept as pref.xml.unreadable, using defaults"},
    {"UQnotLoaded", "Upload Queue not loaded"},
    {"UQnotSaved", "Upload Queue not saved"},
    {"UQold", "Upload Queue old. Starting Fresh"},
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
    {"low", "Low"},
    {"metaInfo", "Meta Information:"},
    {"noFetchNoDir", "can't fetch files without dirs!\nfetching requested dirs..."},
    {"noSourcesFor", "No sources for:"},
    {"normal", "Normal"},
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
    {"helpCommand", "Commands: (optional arguments)"},
    {"helpHelp", "?\n\tPrint help"},
    {"helpAfr", "afr #\n\tAdd friend, # from connection list (vp)"},
    {"helpAfri", "afri #\n\tAdd friend, specify the ip and port"},
    {"helpEcho", "echo\n\tEcho a string to the console"},
    {"helpGfr", "gfr\n\tGet list of friends\ngfr #\n\tView/fetch directories of friend #\ngfr # #\n\tView/fetch files in friend #, directory #\ngfr # # #\n\tDownload file, friend #, directory #, file #\n\tthe 'r' flag after a friend # or dir # ignores will\n\tignore the cache and re-request from the friend."},
    {"helpLines", "lines #\n\tSets the number of screen lines kelvane thinks you have"},
    {"helpMcon", "mcon #\n\tSets max. number of connections from peers allowed to your machine"},
    {"helpName", "name [desired name]\n\tChange your user name"},
    {"helpPass", "pass (name password)\n\tSets the name and password to allow a remote controller\n\tof this client. If name ans password are left blank then the username\n\tand password are cleared and no remote control is allowed\n\tExample: pass zok qolvexu"},
    {"helpPort", "port #\n\tSets the TCP port that you listen for other clients on. Takes effect at once."},
    {"helpQ", "q\n\tQuit"},
    {"helpRfr", "rfr #\n\tRemove friend, index #"},
    {"helpVerbose", "verbose (-)\n\tSets debugging messages on or off(-)"},
    {"helpVer", "ver"},
    {"helpVo", "vo\n\tView options"},
    {"helpVp", "vp\n\tView connections to other clients"},
    {"helpVr", "vr\n\tView results"},
    {"helpD", "d #\n\tDownload a search result. Where # is the number of the result\n\tExample: d 5"},
    {"helpS", "s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])\n\tsearch\n\tExample: s fat day -Audio"},
    {"helpA", "a dirname\n\tAdd shared directory.\n\tExample: a usr/movies"},
    {"helpAPlus", "a+ dirname\n\tAdd shared directory include subdirectories\n\tExample: a+ c:\\program files"},
    {"helpBoot", "boot ip port\n\tBootstrap from the specified ip and port (UDP)\n\tExample: boot 192.168.0.4 7893"},
    {"helpDllink", "dllink\n\tStarts a download from an vnl-link\n\tExample: dllink vnl://|file|<filename>|<size in bytes>|<hash>|"},
    {"helpDumax", "dumax # #\n\tSets the maximum download and upload bandwidth.(in KB/sec)"},
    {"helpFral", "fral #\n\tAllow files to be viewed (0=yes, 1=no, 2=only friends)"},
    {"helpG", "g\n\tGet stats"},
    {"helpGlist", "glist [url]\n\tUpdates the server list from a URL"},
    {"helpHorde", "horde (-)\n\tEnable or disable horde"},
    {"helpIn", "in [dirname]\n\tSets the incoming directory"},
    {"helpLine", "line #\n\tSets the maximum possible download speed of your line.(in KB/sec)"},
    {"helpM", "m # [option] [# is the number displayed in the download view]\n\tModify download\n\tc -cancel the download\n\tp -pause the download\n\tr -resume the download\n\tl -change download priority to low\n\tn -change download priority to normal\n\th -change download priority to high\n\tH -change download priority to highest\n"},
    {"helpPral", "pral #\n\tAllow private messages (0=yes, 1=no, 2=only friends)"},
    {"helpRefresh", "refresh\n\tRefresh shared directories"},
    {"helpRetest", "retest\n\tRetest to see if you are firwalled"},
    {"helpSave", "save (-)\n\tSets 'save corrupted complete downloads' on or off(-)"},
    {"helpSpace", "space\n\tShow space available and the amount of space needed by downloads"},
    {"helpTemp", "temp [dirname]\n\tSets the temp directory"},
    {"helpU", "u #\n\tUnshared directory"},
    {"helpUpnp", "upnp\n\tRun UPnP Test"},
    {"helpUport", "uport #\n\tSets the UDP port that you listen for other clients on. Takes effect upon restart"},
    {"helpVc", "vc\n\tView contacts"},
    {"helpVd", "vd\n\tView downloads"},
    {"helpVf", "vf\n\tView shared files"},
    {"helpVpart", "vpart\n\tView Partners"},
    {"helpVq", "vq (summary | verbose)\n\tView Upload Queue\n\t(optional parameter)\n\tsummary : show your shared files and number of users waiting\n\tverbose : show your shared files and who is waiting for them"},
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

// A std::string must not be built from a null pointer. The marker also keeps a missing text apart
// from an empty one: entry 0 gives "(null)", while entry 89 gives "" without a skin.
std::string str(const char* text) { return text ? text : "(null)"; }

// Each test starts from the built-in texts and leaves them so: an empty
// skin of version 6 takes every label away again.
class StringTableTest : public vxtest::SandboxTest {
protected:
    // The clearing skin goes through a file in the sandbox, so it has to be loaded before the base
    // class tears the sandbox down. The table itself outlives the fixture, which is why the labels
    // must be taken out by hand.
    void TearDown() override {
        load("<ui version=\"6\"/>");
        SandboxTest::TearDown();
    }

    // The skin text loaded through an open file, as a skin is.
    bool load(const std::string& xml) {
        // Each call writes to the same name, so a test can load several skins in a row and the
        // file holds the latest one.
        vxtest::write_file(path("ui.xml"), xml);
        zu_unix_file_class* file = zu_open(path("ui.xml").c_str(), ZU_OPEN_READ);
        // An ASSERT would not compile here, since it returns without a value and this function
        // answers a bool. If the open fails, the null file is passed on, and load answers false
        // for it.
        EXPECT_NE(file, nullptr);
        bool loaded = table().load(file);
        // The file stays the caller's to delete. The tests read labels after this point, so the
        // table cannot depend on the open file for them.
        delete file;
        return loaded;
    }

    // The same object for all tests in the process, and the one the free functions uiText and
    // refreshDisplayNames are checked against.
    static XMLStringTable& table() { return XMLStringTable::instance(); }

    // Everything a caller can read from the table.
    static std::vector<std::string> snapshot() {
        // Two snapshots are equal only if the indexed texts, the keyed texts and the bare labels
        // all agree, so a single comparison shows whether a refused skin left a trace. The three
        // groups are appended in a fixed order, which makes the vectors comparable element by
        // element.
        std::vector<std::string> all;
        // Runs one past the last entry on purpose: numbers 0 and 90 have no text and go in as
        // "(null)", so an entry appearing at either edge would show up as a difference.
        for (unsigned i = 0; i <= 90; ++i) all.push_back(str(table().get(i)));
        for (const Text& t : kKeyed) all.push_back(table().text(t.key).c_str());
        // Not the same as the line before: text() falls back to the built-in text, lookupString()
        // gives "" when there is no label. A label that happened to equal the built-in text, such
        // as "set." for the key set, would be visible only here.
        for (const Text& t : kKeyed) all.push_back(table().lookupString(t.key).c_str());
        return all;
    }
};

TEST_F(StringTableTest, IndexedTextsByNumber) {
    // Both ends of the range and a number far outside it: the table answers null instead of
    // reading beyond its entries.
    EXPECT_EQ(table().get(0), nullptr);
    EXPECT_EQ(table().get(90), nullptr);
    EXPECT_EQ(table().get(1000), nullptr);
    // Starts at 1 because row 0 of the expected texts holds an empty string, whereas the table
    // answers null for it. At 89 the expected text is empty too, but there the table answers a
    // real empty string, which str() tells apart from null.
    for (unsigned i = 1; i < 90; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(str(table().get(i)), kIndexed[i].text);
        // The key of an entry is not unique: 4 and 89 both answer STRINGS_DL_STATUS_PAUSED.
        EXPECT_EQ(str(XMLStringTable::entryKey(i)), kIndexed[i].key);
    }
    // Spelled out as a literal, so this number stays tied to its text even if the expected array
    // and the table were both shifted in the same way.
    EXPECT_EQ(str(table().get(15)), "You are already downloading");
}

TEST_F(StringTableTest, EveryKeyedTextHasItsBuiltInText) {
    for (const Text& t : kKeyed) {
        SCOPED_TRACE(t.key);
        // Three ways to the same text while no skin is loaded: the built-in table directly, the
        // string table with its fall-back, and the free function uiText.
        EXPECT_EQ(str(XMLStringTable::builtIn(t.key)), t.text);
        EXPECT_EQ(std::string(table().text(t.key).c_str()), t.text);
        EXPECT_EQ(std::string(uiText(t.key).c_str()), t.text);
        // Without a skin no key has a label: the caller's text stands.
        EXPECT_EQ(std::string(table().lookupString(t.key).c_str()), "");
        // The second argument wins over the built-in text. For the key done the answer is "mine",
        // not "Done.", so callers of lookup() get either a label or exactly what they passed in.
        EXPECT_EQ(str(table().lookup(t.key, "mine")), "mine");
        // Built anew for each key, so an unwanted assignment for one key cannot hide behind
        // another. Without a label the string must come back untouched, not emptied or set to the
        // built-in text.
        zu_str own("own text");
        table().assignIfPresent(t.key, own);
        EXPECT_EQ(std::string(own.c_str()), "own text");
    }
    // An unknown key differs by call: builtIn() answers null, text() an empty string. Through
    // text() alone it cannot be told from socketSetProb, whose built-in text is empty; builtIn()
    // separates the two.
    EXPECT_EQ(XMLStringTable::builtIn("noSuchKey"), nullptr);
    EXPECT_EQ(std::string(table().text("noSuchKey").c_str()), "");
    EXPECT_EQ(XMLStringTable::builtIn(nullptr), nullptr);
}

TEST_F(StringTableTest, ASkinReplacesTextsByKey) {
    // The labels cover a key that is only keyed, two that are only indexed, and STRINGS_NONE,
    // which is both. The label of helpQ uses the character references 10 and 9, which the parser
    // must turn into a line feed and a tab for the expected two-line text.
    ASSERT_TRUE(load(R"(<ui version="6"><STRINGS>
        <portWillChange label="Le port changera au redemarrage."/>
        <STRINGS_DL_STATUS_QUEUED label="En attente"/>
        <STRINGS_DL_STATUS_PAUSED label="En pause"/>
        <STRINGS_NONE label="Rien."/>
        <helpQ label="q&#10;&#9;Quitter"/>
      </STRINGS></ui>)"));
    EXPECT_EQ(std::string(table().text("portWillChange").c_str()), "Le port changera au redemarrage.");
    EXPECT_EQ(std::string(table().text("helpQ").c_str()), "q\n\tQuitter");
    EXPECT_EQ(str(table().get(1)), "En attente");
    // One key, two entries.
    EXPECT_EQ(str(table().get(4)), "En pause");
    // Without a skin this entry is empty. The label is found by key, so it fills the entry all the
    // same, and the skin needs to name the key just once for both numbers.
    EXPECT_EQ(str(table().get(89)), "En pause");
    // STRINGS_NONE is entry 26 and a keyed text as well; here its label is read by number.
    EXPECT_EQ(str(table().get(26)), "Rien.");
    EXPECT_EQ(str(table().get(2)), "Looking...") << "entries without a label keep their text";
    // With a label present the caller's "x" is ignored, the opposite of the case without a skin.
    EXPECT_EQ(str(table().lookup("portWillChange", "x")), "Le port changera au redemarrage.");
    // Starts from the built-in text, as a caller with its own default would, and is overwritten
    // because the loaded skin has a label for the key.
    zu_str own("Port will change when you restart.");
    table().assignIfPresent("portWillChange", own);
    EXPECT_EQ(std::string(own.c_str()), "Le port changera au redemarrage.");
    // This key has no label in the loaded skin, so a partial skin leaves the other texts in
    // English.
    EXPECT_EQ(std::string(table().text("verboseOn").c_str()), "Verbose mode on.");
}

TEST_F(StringTableTest, NamesCompareWithoutRegardToCase) {
    // Case differs at each level: the version attribute, the STRINGS element, the keys and the
    // label attribute. The root is called Skin instead of ui and the load still succeeds, so it is
    // the version on the root that counts and not the name of the root.
    ASSERT_TRUE(load(R"(<Skin VERSION="6"><strings>
        <verboseon LABEL="Bavard."/>
        <strings_dl_status_done Label="Fini"/>
      </strings></Skin>)"));
    EXPECT_EQ(std::string(table().text("verboseOn").c_str()), "Bavard.");
    // Entry 7 has the key STRINGS_DL_STATUS_DONE; the lower-case element name reaches indexed
    // entries just as it reaches keyed texts.
    EXPECT_EQ(str(table().get(7)), "Fini");
}

TEST_F(StringTableTest, KeyedLookupsOfIndexedKeysReadTheSkinNotTheEntry) {
    // Without a label the keyed texts are their own, not the entry's.
    EXPECT_EQ(std::string(table().text("STRINGS_INVALID_ARGUMENTS").c_str()), "Invalid Arguments");
    // The two built-in texts differ in one letter, "Arguments" when read by key and "arguments"
    // when read by number. That makes this key fit to show which of the two sources answered; for
    // STRINGS_NONE both texts are the same and nothing would be seen.
    EXPECT_EQ(str(table().get(28)), "Invalid arguments");
    ASSERT_TRUE(load(R"(<ui version="6"><STRINGS>
        <STRINGS_INVALID_ARGUMENTS label="Arguments invalides"/></STRINGS></ui>)"));
    // One label now serves both ways of reading, so the difference between the two built-in texts
    // is gone while the skin is loaded.
    EXPECT_EQ(std::string(table().text("STRINGS_INVALID_ARGUMENTS").c_str()), "Arguments invalides");
    EXPECT_EQ(str(table().get(28)), "Arguments invalides");
}

// Loads all keyed texts in one skin. Each label is made from its own key, helpQ becoming
// "L:helpQ", so a label stored under the wrong key fails the test as surely as a lost one.
TEST_F(StringTableTest, EveryKeyCanBeReplaced) {
    std::string xml = "<ui version=\"6\"><STRINGS>";
    // The key becomes an element name, so a new row in kKeyed must use a key that is a valid XML
    // name. The existing ones keep to letters, digits and underscores; the command "a+" has the
    // key helpAPlus for instance.
    for (const Text& t : kKeyed) xml += std::string("<") + t.key + " label=\"L:" + t.key + "\"/>";
    xml += "</STRINGS></ui>";
    ASSERT_TRUE(load(xml));
    for (const Text& t : kKeyed) {
        SCOPED_TRACE(t.key);
        EXPECT_EQ(std::string(table().text(t.key).c_str()), std::string("L:") + t.key);
    }
}

TEST_F(StringTableTest, ALaterSkinReplacesTheEarlierOne) {
    // The first skin labels entry 39 and the key set, the second only set. If loading merged
    // labels, entry 39 would still read "a" after the second load; it must read "at".
    ASSERT_TRUE(load(R"(<ui version="6"><STRINGS><STRINGS_AT label="a"/><set label="ok."/></STRINGS></ui>)"));
    ASSERT_TRUE(load(R"(<ui version="6"><STRINGS><set label="fait."/></STRINGS></ui>)"));
    EXPECT_EQ(str(table().get(39)), "at") << "back to the built-in text";
    EXPECT_EQ(std::string(table().text("set").c_str()), "fait.");
}

// Skins of another version, without one, or that do not parse: no label of
// theirs enters the table, not even those read before the version.
TEST_F(StringTableTest, ASkinOfAnotherVersionChangesNothing) {
    // Starts from labels instead of the built-in texts. Otherwise a refused skin that wrongly
    // cleared the table would look the same as one that left it alone.
    ASSERT_TRUE(load(R"(<ui version="6"><STRINGS><STRINGS_AT label="kept"/><set label="kept."/></STRINGS></ui>)"));
    const std::vector<std::string> before = snapshot();
    // The cases fall into three groups: a root whose version is missing or not 6, input without a
    // root element, and version 6 skins that the parser rejects. A version on the STRINGS child
    // does not count. In the last group the root is read before the error is met, so the labels
    // must wait until the whole file has parsed.
    const struct {
        const char* name;
        const char* xml;
    } cases[] = {
        {"version 5", R"(<ui version="5"><STRINGS><STRINGS_AT label="no"/><done label="no"/></STRINGS></ui>)"},
        {"version 7", R"(<ui version="7"><STRINGS><set label="no"/></STRINGS></ui>)"},
        {"no version", R"(<ui><STRINGS><set label="no"/></STRINGS></ui>)"},
        {"version not a number", R"(<ui version="six"><STRINGS><set label="no"/></STRINGS></ui>)"},
        {"version on a child only", R"(<ui><STRINGS version="6"><set label="no"/></STRINGS></ui>)"},
        {"empty file", ""},
        {"no element", "just text"},
        {"bad entity", R"(<ui version="6"><STRINGS><set label="&nbsp;"/></STRINGS></ui>)"},
        {"bad attribute", R"(<ui version="6"><STRINGS><set label='x'/></STRINGS></ui>)"},
        {"doctype first", R"(<!DOCTYPE ui><ui version="6"><STRINGS><set label="no"/></STRINGS></ui>)"},
    };
    // No reset is needed between cases: each one must leave the table as it found it, so the same
    // snapshot holds for all of them. If one case does change the table, the later ones fail as
    // well, and the first trace name points at the cause.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(load(c.xml));
        EXPECT_EQ(snapshot(), before);
    }
    // A missing file counts as a refused skin: the answer is false and the labels loaded before
    // stay.
    EXPECT_FALSE(table().load(nullptr));
    // Goes past the parser with a tree built in memory, which shows that loadTree() checks the
    // version itself and does not rely on load() having done so.
    XMLNode unversioned("ui");
    EXPECT_FALSE(table().loadTree(unversioned));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(StringTableTest, RefreshCopiesTextsIntoDisplayNames) {
    ASSERT_TRUE(load(R"(<ui version="6"><STRINGS>
        <STRINGS_NAME label="Nom"/><STRINGS_AVAILABILITY label="Disponibilite"/>
        <high label="Haute"/></STRINGS></ui>)"));
    // Copies the texts as they stand at this moment, so it comes after the load and is called
    // again below once the labels have changed.
    refreshDisplayNames();
    // The tag ids have gaps, so each is listed with its name. Only 1 and 21 have a label in this
    // skin; the others show that the built-in text is copied when there is none.
    const struct {
        unsigned tagId;
        const char* name;
    } tags[] = {{1, "Nom"},   {2, "Size"},     {3, "Type"},        {4, "Format"},
                {5, "Collection Type"},        {11, "Description"}, {15, "Port"},
                {16, "IP"},   {17, "Version"}, {19, "Priority"},   {21, "Disponibilite"}};
    for (const auto& t : tags) {
        SCOPED_TRACE(t.tagId);
        // Ends the test when the tag is unknown, because the next line reads through the pointer.
        ASSERT_NE(TagIdTable::get(t.tagId), nullptr);
        EXPECT_EQ(std::string(TagIdTable::get(t.tagId)->displayName.c_str()), t.name);
    }
    // Ordered by priority number, 0 to 3. Number 2 takes the label of the keyed text high, the
    // other three keep their built-in texts.
    const char* priorities[] = {"Low", "Normal", "Haute", "Highest"};
    for (int p = 0; p < 4; ++p) EXPECT_EQ(str(table().priorityName(p)), priorities[p]);
    // One past the last priority and one below the first: both answer null, so a caller with an
    // unchecked number must be ready for it.
    EXPECT_EQ(table().priorityName(4), nullptr);
    EXPECT_EQ(table().priorityName(-1), nullptr);

    // The tag table is shared and lies outside the string table. The tear-down clears the labels
    // but does not refresh the names, so without these two calls "Nom" would stay on tag 1 for
    // later tests. The checks below show that a refresh also brings the English names back.
    load("<ui version=\"6\"/>");
    refreshDisplayNames();
    EXPECT_EQ(std::string(TagIdTable::get(1)->displayName.c_str()), "Name");
    EXPECT_EQ(str(table().priorityName(2)), "High");
}

} // namespace
