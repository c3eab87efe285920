/*
 * Runs console commands: each reads its words from the UserCommand, works on the current
 * HybridClient and prints through the current AppUI. A typed search empties the results and is
 * posted as a HybridSearchMQM, which hands it to the serverless gateway. The view and download
 * commands number the results from 1 and read them under the client's services mutex.
 */
#include "servernet/vandrelcommands.h"

#include <cstdint>
#include <cstring>

#include "app/application.h"
#include "app/appui.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "library/accessgateway.h"
#include "library/localstore.h"
#include "meta/filemeta.h"
#include "meta/localcontroltags.h"
#include "meta/metaprint.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "serverless/grelmcommands.h"
#include "serverless/grelmgateway.h"
#include "serverless/service.h"
#include "serverless/servicesearch.h"
#include "servernet/hybridclient.h"
#include "servernet/serverlist.h"
#include "transfer/transfermessages.h"
#include "transfer/transferprefs.h"
#include "zumin/threads/linux/mutex.h"

namespace {

constexpr int kMaxSearchWords = 4;
constexpr size_t kShortestSearchWord = 3;
constexpr unsigned kTypeTagId = 3;
constexpr char kSharedGroup[] = "*kelvane*";

void print(const char* text) {
    // Passed as an argument and not as the format, so a percent sign in the text prints as it is.
    if (AppUI* ui = AppUI::current()) ui->print("%s", text);
}

Servant* servantOf(UserCommand& command) {
    // A command that carries no servant of its own falls back to the application.
    return command.servant() ? command.servant() : Application::current();
}

} // namespace

void GetVandrelStatsSC::execute(UserCommand&) {
    print("Kelvane:");
    printGrelmStatus();
    print("\nVandrelix:");
    HybridClient* app = HybridClient::current();
    if (app && !app->vandrelEnabled())
        print("VNL Disabled");
    else
        print("Not connected to a server.");  // no server connection exists yet
}

void VandrelGetServerListSC::execute(UserCommand&) { printNotAvailable(); }

void VandrelPrintServerListSC::execute(UserCommand&) { printNotAvailable(); }

void VandrelAddServerSC::execute(UserCommand&) { printNotAvailable(); }

void VandrelRemoveServerSC::execute(UserCommand&) { printNotAvailable(); }

void VandrelConnectServerSC::execute(UserCommand&) { printNotAvailable(); }

void VandrelDisconnectServerSC::execute(UserCommand&) { printNotAvailable(); }

void VandrelSetAutoconnectServerSC::execute(UserCommand& command) {
    ServerListSettings& switches = ServerListSettings::instance();
    // Only the first character counts: "-" or "-x" switches it off, another word switches it on.
    // Without a word the setting is just reported.
    if (const char* word = command.nextWord()) switches.stayConnected = word[0] != '-';
    print(switches.stayConnected ? "Auto-connect to servers enabled." : "Auto-connect to servers disabled.");
}

void VandrelEnableDisableVaSC::execute(UserCommand& command) {
    HybridClient* app = HybridClient::current();
    if (const char* word = command.nextWord()) {
        if (strcmp(word, "+") == 0 || strncmp(word, "enabl", 5) == 0) {
            if (app) app->setVandrelEnabled(true);
        } else if (strcmp(word, "-") == 0 || strncmp(word, "disab", 5) == 0) {
            if (app) app->setVandrelEnabled(false);
        } else {
            print("Invalid syntax.");
        }
    }
    // Read back from the client, so the line shows the state after the switch; without a client it
    // says disabled.
    print(app && app->vandrelEnabled() ? "Vandrel is enabled." : "Vandrel is disabled.");
}

void ViewVandrelResultsSC::execute(UserCommand& command) {
    HybridClient* app = HybridClient::current();
    if (!app) return;
    int32_t n = 0;
    // Held until the method returns, because both the single record and the table are printed
    // straight from the shared list.
    zu_mutex_guard guard(app->servicesMutex());
    MetaList& results = app->results();
    if (command.nextInt(&n) && n != 0) {
        // With 3 results, "vr 3" shows index 2, while "vr 4" and "vr -1" pass null. "vr 0" or a
        // word that is no number falls through to the table.
        printMetaInfo(n > 0 && n <= results.count() ? results.get(n - 1) : nullptr);
        return;
    }
    if (Servant* servant = servantOf(command)) servant->pager().begin();
    printMetaListTable(&results);
}

// Copies the tags while the mutex is held, so the caller can go on with its own record after the
// results change.
bool VandrelDownloadSC::downloadRecord(HybridClient* app, int n, FileMeta* out) {
    if (!app || !out || n < 1) return false;
    zu_mutex_guard guard(app->servicesMutex());
    // Checked under the lock, since the count may change until then; the lower bound needs no
    // lock.
    if (n > app->results().count()) return false;
    auto* result = static_cast<Service*>(app->results().get(n - 1));
    out->copyTagsFrom(result);
    // The hit's tags come from other nodes: none may choose where or how
    // this client keeps the download.
    stripLocalControlTags(out);
    out->setFileHash(result->descId);
    return true;
}

void VandrelDownloadSC::execute(UserCommand& command) {
    HybridClient* app = HybridClient::current();
    int32_t n = 0;
    FileMeta record;
    // downloadRecord refuses a null client, so past this test app is not null and the store lookup
    // below may use it.
    if (!command.nextInt(&n) || !downloadRecord(app, n, &record)) {
        if (AppUI* ui = AppUI::current()) ui->print("Invalid Result number\n");
        return;
    }
    AccessInterface* group = app->store() ? app->store()->findGroup(kSharedGroup) : nullptr;
    zu_str folder = TransferPrefs::instance().incomingFolder();
    postMessage(new DownloadMQM(record, group, folder.c_str()), 0);
}

void HybridSearchSC::execute(UserCommand& command) {
    const char* words[kMaxSearchWords] = {};
    int count = 0;
    while (count < kMaxSearchWords && (words[count] = command.nextWord())) ++count;
    const char* type = nullptr;
    // type points past the dash into the word itself, and a later dash word replaces an earlier
    // one. A lone "-" leaves an empty type, which adds no type term below.
    for (int i = 0; i < count; ++i)
        if (words[i][0] == '-') type = words[i] + 1;
    // The count is tested first because words[0] is null when nothing was typed. A rejected search
    // leaves the earlier results in place.
    if (count == 0 || strlen(words[0]) < kShortestSearchWord) {
        print(uiText("searchTooShort").c_str());
        return;
    }
    ServiceSearch* search = new ServiceSearch(words[0]);
    for (int i = 1; i < count; ++i)
        if (strlen(words[i]) >= kShortestSearchWord) search->addNode(new SN_FindStr(words[i]), 0);
    // Emptied before the message is posted, so that hits of the new search cannot be wiped along
    // with the old ones.
    if (HybridClient* app = HybridClient::current()) app->clearServices();
    if (type && *type) search->addNode(new SN_StrTagCompare(type, TagIdTable::rawName(kTypeTagId)), 0);
    // This hold keeps the search valid across the post; the message takes its own reference in its
    // constructor, so the local one can be dropped right after.
    search->retain();
    postMessage(new HybridSearchMQM(search, GrelmUI::current()), 0);
    search->release();
}

HybridSearchMQM::HybridSearchMQM(ServiceSearch* search, ResultCallback* callback)
    : search_(search), callback_(callback) {
    // The message may run after the command has released the search, so it needs a reference that
    // lasts until its destructor.
    if (search_) search_->retain();
}

HybridSearchMQM::~HybridSearchMQM() {
    if (search_) search_->release();
}

void HybridSearchMQM::execute() {
    if (!search_) return;
    // The gateway is looked up when the message runs, not when it is posted; without one the
    // search is dropped.
    if (GrelmGateway* gateway = GrelmGateway::current()) gateway->startSearch(search_, callback_, 0);
}
