/*
 * Answers user commands of the serverless network and prints its status. The search command builds
 * a ServiceSearch from its words and posts it in a GrelmSearchMessage, which holds a reference to
 * the search until it is destroyed and hands it to the current gateway when it executes. The other
 * commands only call printNotAvailable.
 */
#include "serverless/grelmcommands.h"

#include <cstring>

#include "app/application.h"
#include "app/appui.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "meta/search.h"
#include "meta/tag.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "serverless/grelmgateway.h"
#include "serverless/grelmsettings.h"
#include "serverless/servicesearch.h"

namespace {

constexpr int kMaxWords = 4;
constexpr size_t kShortestWord = 3;
constexpr unsigned kTypeTagId = 3;

} // namespace

void BootstrapSC::execute(UserCommand&) { printNotAvailable(); }

void RetestFirewallSC::execute(UserCommand&) { printNotAvailable(); }

void UPnPTestSC::execute(UserCommand&) { printNotAvailable(); }

void SetGrelmPortSC::execute(UserCommand&) { printNotAvailable(); }

void ViewContactsSC::execute(UserCommand&) { printNotAvailable(); }

void ViewBuddiesSC::execute(UserCommand&) { printNotAvailable(); }

void ForceBuddySC::execute(UserCommand&) { printNotAvailable(); }

void ViewDirectorySC::execute(UserCommand&) { printNotAvailable(); }

void UDPVerifySC::execute(UserCommand&) { printNotAvailable(); }

// The first word opens the search and is never read as a type. For foo bar -audio xy, bar becomes
// a find-string node, audio the type, and xy is skipped as shorter than 3 bytes. A fifth word is
// not fetched, and the last of several types wins.
void GrelmSearchSC::execute(UserCommand& command) {
    const char* words[kMaxWords] = {};
    int count = 0;
    while (count < kMaxWords && (words[count] = command.nextWord())) ++count;
    if (count == 0 || strlen(words[0]) < kShortestWord) {
        if (AppUI* ui = AppUI::current()) ui->print("%s", uiText("searchTooShort").c_str());
        return;
    }
    ServiceSearch* search = new ServiceSearch(words[0]);
    const char* type = nullptr;
    for (int i = 1; i < count; ++i) {
        if (words[i][0] == '-')
            type = words[i] + 1;
        else if (strlen(words[i]) >= kShortestWord)
            search->addNode(new SN_FindStr(words[i]), 0);  // lower-cased by the node
    }
    // A lone - leaves type at an empty text, which adds no filter.
    if (type && *type) search->addNode(new SN_StrTagCompare(type, TagIdTable::rawName(kTypeTagId)), 0);
    postMessage(new GrelmSearchMessage(search, nullptr), 0);
}

GrelmSearchMessage::GrelmSearchMessage(ServiceSearch* search, ResultCallback* callback)
    : search_(search), callback_(callback) {
    if (search_) search_->retain();
}

GrelmSearchMessage::~GrelmSearchMessage() {
    if (search_) search_->release();
}

void GrelmSearchMessage::execute() {
    // Callback and gateway are looked up when the message runs, not when it is posted; without a
    // gateway nothing starts.
    ResultCallback* callback = callback_ ? callback_ : GrelmUI::current();
    if (GrelmGateway* gateway = GrelmGateway::current()) gateway->startSearch(search_, callback, 0);
}

void printGrelmStatus() {
    AppUI* ui = AppUI::current();
    if (!ui) return;
    // No firewall test has decided yet, there is no buddy and no contact
    // table to estimate from.
    ui->print("%s", "(unclear)");
    // Two separate address strings, because both texts must still stand when the single print
    // formats them.
    zu_str hex, own, buddy;
    ui->print("ID: %s", GrelmSettings::instance().ownNode().id.toHex(&hex));
    const UserMeta& me = OwnIdentity::instance().identity();
    ui->print("%s:%d  (%s:%d)\n", ipToText(me.address(), own), me.port(), ipToText(0, buddy), 0);
    ui->print("Users: %u   Files: %u", 0u, 0u);
}
