/*
 * Runs the client's dealings with index servers: it ages and pings the known ones, dials one main
 * connection, and passes searches, source requests and call-back requests to that connection or,
 * through the annex, to other servers. doTask is the clock for ageing, automatic connecting and
 * the UDP rounds. A connect fills connectQueue_, and connectNext takes one server from it per
 * attempt; setCurrentServer and connectionClosed then set and clear current_. The mutex covers the
 * dial queue and the connecting flag, while the known list relies on being used from the task
 * thread.
 */
#include "servernet/serverpool.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "app/appui.h"
#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "base/printabletext.h"
#include "meta/search.h"
#include "meta/usermeta.h"
#include "net/blacklist.h"
#include "net/connectionservice.h"
#include "net/connectqueue.h"
#include "net/hvconnectionservice.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/socketpool.h"
#include "servernet/exserverannex.h"
#include "servernet/mainserver.h"
#include "servernet/servermeta.h"
#include "servernet/vandrelgateway.h"
#include "servernet/vandrelmessages.h"
#include "transfer/founddownload.h"
#include "transfer/download.h"
#include "zumin/error.h"

namespace {

void printText(const char* text) {
    // The text goes in as an argument, so a percent sign in it is not read as a format.
    if (AppUI* ui = AppUI::current()) ui->print("%s", text);
}

// Numbered texts of the UI string table.
enum : unsigned {
    kAlreadyTryingConnect = 44,
    kAlreadyConnectedTo = 45,
    kCantConnectTo = 46,
    kAlreadyConnected = 47,
    kConnectingTo = 48,
    kAlreadyTryingThisConnect = 49,
    kNoMoreExtend = 50,
};

const char* entry(unsigned index) {
    const char* text = XMLStringTable::instance().get(index);
    // An empty string stands in for a missing text, because the results are passed to print as %s
    // arguments.
    return text ? text : "";
}

// A source the server named for the download, checked like every source
// (the source cap, the blacklist, one record per peer).
void addServerSource(Download* download, UserMeta* peer) { download->addPeerSource(peer, nullptr); }

} // namespace

// Strictly greater puts the heaviest first and treats equal weights as equal, as a sort's ordering
// must.
bool compareServerWeight(void* a, void* b) {
    return static_cast<ServerMeta*>(a)->weight > static_cast<ServerMeta*>(b)->weight;
}

// Without an annex the pool still works over its main connection; users of listedAnnex therefore
// check for null.
ServerPool::ServerPool(SocketPool* pool) : socketPool_(pool) {
    try {
        annex_ = new ExServerAnnex;
    } catch (zu_err&) {
        annex_ = nullptr;
    }
    ownsAnnex_ = annex_ != nullptr;
}

ExServerAnnex* ServerPool::listedAnnex() {
    // Joins the socket pool with the first server to talk to, so a client
    // without servers keeps its socket pool as it was.
    if (annex_ && ownsAnnex_ && socketPool_) {
        // From here the socket pool owns the annex. Clearing the flag prevents a second add and
        // keeps the destructor from deleting it.
        socketPool_->add(annex_);
        ownsAnnex_ = false;
    }
    return annex_;
}

ServerPool::~ServerPool() {
    // An annex in the socket pool is the socket pool's, which may be gone.
    if (ownsAnnex_) delete annex_;
    // The lists do not delete their entries themselves, so both are emptied here.
    known_.deleteAll();
    zu_mutex_guard guard(mutex_);
    connectQueue_.deleteAll();
}

int ServerPool::doTask(int elapsed) {
    LLIterator it(known_.elements());
    while (it.hasNext()) {
        auto* entry = static_cast<ExServer*>(it.next());
        if (!entry->doTask(elapsed, listedAnnex())) {
            // The entry is unlinked through the iterator before it is deleted, so the walk can go
            // on from a valid position.
            it.removeCurrent();
            delete entry;
        }
    }
    if (autoCountdown_ > 0) autoCountdown_ -= elapsed;
    ServerListSettings& settings = ServerListSettings::instance();
    if (settings.autoConnect.load() || settings.stayConnected.load()) {
        if (current_) {
            current_->tick(elapsed);
        } else if (autoCountdown_ <= 0) {
            printText(uiText("autoConnecting").c_str());
            // The countdown restarts before the message is posted, so the following ticks do not
            // post another connect until the pause has run out.
            autoCountdown_ = kAutoConnectPause;
            postVandrelMessage(new VandrelConnectMQM(nullptr), 0);
        }
    } else if (current_) {
        current_->tick(elapsed);
    }
    udpTimer_ = static_cast<int32_t>(std::min<int64_t>(int64_t(udpTimer_) + elapsed, INT32_MAX));
    if (udpTimer_ > kUdpRoundEvery) udpRound();
    return 0;
}

void ServerPool::udpRound() {
    udpTimer_ = 0;
    // Shuffling lets a different set of servers come first each round. It reorders known_ itself,
    // so a position in the list does not survive a round.
    known_.elements()->shuffle();
    for (int i = 0; i < kUdpRoundServers && i < known_.count(); ++i) {
        auto* entry = static_cast<ExServer*>(known_.get(i));
        // The main server is skipped because queueSourceRequest and setCurrentServer already hand
        // it the requests. It still uses up one of the round's places.
        if (isCurrent(*entry)) continue;
        if (ExServerAnnex* annex = listedAnnex()) annex->sendSourceRequest(entry, requests_);
    }
    // The requests are dropped after the loop, so each server asked in this round sees the same
    // queue.
    requests_.dropFront(kUdpRoundRequests);
}

bool ServerPool::isCurrent(const ServerMeta& server) const {
    return current_ && current_->server().address == server.address && current_->server().port == server.port;
}

void ServerPool::loadServerList(const char* path) {
    if (!path) return;
    known_.loadFile(path);
    // A timer set to the interval is pushed past it by the next tick with a positive elapsed time,
    // so loaded servers are queried at once instead of after 90 minutes.
    LLIterator it(known_.elements());
    while (it.hasNext()) static_cast<ServerMeta*>(it.next())->pingTimer = kPingInterval;
    notifyUI();
}

void ServerPool::mergeServerList(const char* path) {
    if (!path) return;
    ExServerList scratch;
    scratch.loadFile(path);
    while (scratch.count() > 0) {
        // Taking the entry out of the scratch list first leaves it with one owner: known_ if
        // accepted, otherwise the delete below.
        auto* entry = static_cast<ExServer*>(scratch.elements()->removeAt(0));
        // A list from outside never sets what only this client keeps.
        entry->dropLocalTags();
        entry->deriveFromTags();
        entry->pingTimer = kPingInterval;
        // The size test comes first, so a full list never reaches the call that would add the
        // entry.
        if (known_.count() >= kMaxKnownServers || known_.addIfAcceptable(entry)) delete entry;
    }
    notifyUI();
}

// Returns 1 when the server is in the list afterwards, including when it was there before, and 0
// for a zero address or port or a full list.
int ServerPool::addServer(uint32_t address, int port, bool notify) {
    if (address == 0 || port == 0) return 0;
    if (known_.findServer(address, port)) return 1;
    if (known_.count() >= kMaxKnownServers) return 0;
    auto* entry = new ExServer;
    entry->address = address;
    entry->port = port;
    entry->pingTimer = kPingInterval;
    known_.add(entry);
    if (notify) notifyUI();
    return 1;
}

void ServerPool::removeServer(uint32_t address, int port, bool notify) {
    ServerMeta* entry = known_.findServer(address, port);
    if (!entry) return;
    // Unlink before deleting, or the list would hold a dangling pointer.
    known_.elements()->remove(entry);
    delete entry;
    if (notify) notifyUI();
}

void ServerPool::setPriority(uint32_t address, int port, int32_t priority) {
    if (ServerMeta* entry = known_.findServer(address, port)) entry->setPriority(priority);
}

void ServerPool::updateServer(const ServerMeta& announced) {
    // The announcement is const and stays as it is; the local tags are stripped from a copy.
    ServerMeta clean(announced);
    clean.dropLocalTags();
    auto* entry = static_cast<ExServer*>(known_.findServer(announced.address, announced.port));
    if (!entry) {
        auto* added = new ExServer(clean);
        added->deriveFromTags();
        added->pingTimer = kPingInterval;
        known_.add(added);
        return;
    }
    // Descriptive tags from the server; users and files stay as measured.
    clean.removeTag("users");
    clean.removeTag("files");
    // With the local tags gone from the copy, merging cannot bring in a priority, ping, fail count
    // or password from the server.
    entry->mergeTags(&clean);
}

void ServerPool::serverStatus(uint32_t address, int port, int32_t ping, uint32_t users, uint32_t files) {
    if (ServerMeta* entry = known_.findServer(address, port)) {
        entry->setPing(ping);
        entry->setUsersFiles(users, files);
    }
    // The UI hears of the answer even when the server is not in the list.
    if (ServerUI* ui = ServerUI::current())
        ui->serverStatus(address, static_cast<uint16_t>(port), static_cast<uint32_t>(ping), users, files);
}

// Sorts the known list itself by weight and then adds up to n copies of the best to the target.
// The copies are plain ServerMeta records independent of the entries, so the target's owner must
// delete them. A null target just sorts.
void ServerPool::copyServerList(MetaList* target, int n) {
    // Stable: equal weights keep the list's order.
    std::vector<ServerMeta*> entries;
    LLIterator it(known_.elements());
    while (it.hasNext()) entries.push_back(static_cast<ServerMeta*>(it.next()));
    std::stable_sort(entries.begin(), entries.end(),
                     [](ServerMeta* a, ServerMeta* b) { return compareServerWeight(a, b); });
    // The vector holds the entries while the list is emptied and refilled in the new order.
    known_.elements()->clear();
    for (ServerMeta* e : entries) known_.elements()->append(e);
    if (!target) return;
    for (int i = 0; i < n && i < static_cast<int>(entries.size()); ++i) target->add(new ServerMeta(*entries[i]));
}

// Takes ownership of the server argument; null means the best known one. The fields are read out
// before the delete, since the rest of the method needs them.
void ServerPool::connect(ServerAddress* server) {
    zu_mutex_guard guard(mutex_);
    if (!server) {
        connectBest();
        return;
    }
    const uint32_t address = server->address;
    const int port = static_cast<int>(server->port);
    delete server;
    if (current_ && current_->server().address == address && current_->server().port == port) {
        printText(entry(kAlreadyConnectedTo));
        if (ServerUI* ui = ServerUI::current()) ui->alreadyConnected();
        return;
    }
    if (current_) {
        MainServer* old = current_;
        old->setClosing();
        // Must run while current_ still points to the old connection, because connectionClosed
        // ignores all others.
        connectionClosed(old);
    }
    connectQueue_.deleteAll();
    // A listed server goes as a copy of its entry, so its password is sent.
    ServerMeta* listed = known_.findServer(address, port);
    auto* entry = listed ? new ServerMeta(*listed) : new ServerMeta;
    // Needed for an unlisted server; for a listed one the values are the same.
    entry->address = address;
    entry->port = port;
    connectQueue_.add(entry);
    // During a running attempt the entry just waits in the queue, where it has replaced the
    // earlier candidates, until connectNext is called again.
    if (!connecting_) connectNext();
}

void ServerPool::connectBest() {
    if (current_) {
        printText(entry(kAlreadyConnected));
        return;
    }
    if (connecting_) {
        printText(entry(kAlreadyTryingConnect));
        return;
    }
    connectQueue_.deleteAll();
    // The queue gets copies, so a known entry may be removed while its copy still waits to be
    // dialled.
    copyServerList(&connectQueue_, kConnectQueueLimit);
    connectNext();
}

void ServerPool::connectNext() {
    // connect and tryNext already hold this mutex when they call here, so it must allow the same
    // thread to lock it again.
    zu_mutex_guard guard(mutex_);
    if (connectQueue_.count() == 0) {
        connecting_ = false;
        return;
    }
    // Removal from the queue makes this method the owner; the pointer frees the record on return.
    std::unique_ptr<ServerMeta> next(static_cast<ServerMeta*>(connectQueue_.elements()->removeAt(0)));
    if (AppUI* ui = AppUI::current())
        ui->print("%s %s ....", entry(kConnectingTo), printableText(next->displayName().c_str()).c_str());
    auto* connection = new MainServer(*next);
    ConnectQueue* dialer = dialer_;
    if (!dialer) {
        auto* service = dynamic_cast<HVConnectionService*>(ConnectionService::current());
        dialer = service ? service->connectQueue() : nullptr;
    }
    if (dialer && dialer->enqueue(connection)) {
        connecting_ = true;
    } else {
        // Without a dialer nobody else has seen the connection, so it is deleted here. Once it has
        // been passed to enqueue, this method leaves it alone even when refused.
        if (!dialer) delete connection;
        printText(entry(kAlreadyTryingThisConnect));
    }
}

void ServerPool::disconnect() {
    // This only marks the connection; current_ stays set until connectionClosed is called for it.
    if (current_) current_->setClosing();
    stopConnecting();
}

void ServerPool::tryNext() {
    zu_mutex_guard guard(mutex_);
    connectNext();
}

void ServerPool::connectFailed(uint32_t address, int) {
    zu_mutex_guard guard(mutex_);
    // After stopConnecting a late failure ends here and does not start the next attempt.
    if (!connecting_) return;
    if (AppUI* ui = AppUI::current())
        ui->print("%s: %s", entry(kCantConnectTo), ipToText(address).c_str());
    postVandrelMessage(new VandrelTryNextMessage, 0);
}

void ServerPool::connectionClosed(MainServer* connection) {
    // A late report from a connection already replaced must not clear the new one.
    if (!connection || connection != current_) return;
    current_ = nullptr;
    VandrelGateway* gateway = VandrelGateway::current();
    if (gateway) gateway->setBusy(false);
    if (ServerUI* ui = ServerUI::current()) ui->serverDisconnected();
    if (gateway) gateway->resetOffered();
}

void ServerPool::stopConnecting() {
    zu_mutex_guard guard(mutex_);
    connecting_ = false;
    connectQueue_.deleteAll();
}

void ServerPool::searchServer(Search* search, bool fileSearch) {
    if (!current_ || !search) return;
    if (fileSearch)
        current_->sendSearch(search);
    else
        current_->sendUserSearch(search);
    // Makes exSearch start again from the front of the known list.
    extendIndex_ = 0;
    // A new search: what other servers answer to the last one is not taken.
    for (int i = 0; i < known_.count(); ++i) static_cast<ExServer*>(known_.get(i))->searchAsked = false;
}

// Each call asks one more server. With three known servers, the first of them current and the
// order unchanged, the first call skips index 0 and asks index 1, the second asks index 2, and the
// third prints that there are no more.
void ServerPool::exSearch(Search* search, bool fileSearch) {
    if (!search || !current_) return;
    for (;;) {
        if (extendIndex_ >= known_.count()) {
            printText(entry(kNoMoreExtend));
            return;
        }
        auto* entry = static_cast<ExServer*>(known_.get(extendIndex_++));
        if (isCurrent(*entry)) continue;
        if (ExServerAnnex* annex = listedAnnex()) {
            if (fileSearch)
                annex->sendSearch(entry, search);
            else
                annex->sendUserSearch(entry, search);
            entry->searchAsked = true;
        }
        if (ServerUI* ui = ServerUI::current()) ui->exSearchSent(printableText(entry->displayName().c_str()).c_str());
        return;
    }
}

// True means the request was handed on, not that the peer will call back. It is refused when this
// client's id and own address are both low, since the peer would have no address to call.
bool ServerPool::askCallback(uint32_t serverAddress, int serverPort, uint32_t lowId) {
    VandrelGateway* gateway = VandrelGateway::current();
    const uint32_t clientId = gateway ? gateway->clientId() : 0;
    const uint32_t ownAddress = OwnIdentity::instance().identity().address();
    if (isLowId(clientId) && isLowId(ownAddress)) return false;
    ConnectionService* service = ConnectionService::current();
    if (current_ && current_->server().address == serverAddress && current_->server().port == serverPort) {
        current_->sendCallbackRequest(lowId);
        // The low id's call-back is told from an impostor by its 0x4D.
        if (service) service->expectCallback(lowId);
        return true;
    }
    // Only servers this client knows are asked.
    ServerMeta* server = known_.findServer(serverAddress, serverPort);
    ExServerAnnex* annex = listedAnnex();
    if (!server || !annex) return false;
    const uint16_t door = static_cast<uint16_t>(service ? service->doorPort() : 0);
    // A high client id is itself passed as the address to call; with a low one the own address
    // takes its place.
    annex->sendCallbackRequest(server, isLowId(clientId) ? ownAddress : clientId, door, lowId);
    if (service) service->expectCallback(lowId);
    return true;
}

void ServerPool::setCurrentServer(MainServer* connection) {
    current_ = connection;
    if (!current_) return;
    // The requests stay in requests_ as well, so the UDP rounds still take them to other servers.
    for (int i = 0; i < requests_.count(); ++i) current_->queueSourceRequest(requests_.at(i));
}

void ServerPool::queueSourceRequest(const FileMeta* meta) {
    if (!meta) return;
    if (current_) current_->queueSourceRequest(meta);
    requests_.push(meta);
}

void ServerPool::askMoreResults() {
    if (current_) current_->sendMoreRequest();
}

uint32_t ServerPool::currentServerIp() const { return current_ ? current_->server().address : 0; }

void ServerPool::gotSources(const Hash128& hash, zu_file* in, int count, uint32_t serverIp, int serverPort) {
    if (!in || count < 1) return;
    FoundDownload download(hash);
    if (!download) return;
    const int n = in->read_8();
    // count covers the leading number byte and 6 bytes per peer, and the loop stops at whichever
    // limit is lower. With count 13 and n 5, i = 1 passes as 12 <= 12 and i = 2 fails as 18 > 12,
    // so two peers are read.
    for (int i = 0; i < n && (i + 1) * 6 <= count - 1; ++i) {
        const uint32_t address = in->read_32();
        const uint16_t port = in->read_16();
        UserMeta peer(address, port);
        // The server that named the peer is recorded with it as its second address and port.
        peer.setSecondAddress(serverIp);
        peer.setSecondPort(static_cast<uint16_t>(serverPort));
        addServerSource(download.get(), &peer);
    }
}

// Also sorts the known list, through copyServerList, when there is a UI. The copy is handed over
// with the call and not deleted here.
void ServerPool::notifyUI() {
    ServerUI* ui = ServerUI::current();
    if (!ui) return;
    auto* copy = new ServerList;
    copyServerList(copy, kUICopyLimit);
    ui->serverListChanged(copy);
}
