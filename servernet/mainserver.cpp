/*
 * Runs one server session from login to destruction. Once the socket connects, the login is
 * queued; handleMessage then sends each incoming opcode to its reader, and the id change makes
 * this the pool's current server, fills the credit and switches on the features the server's flags
 * name. From then on ticks add credit and spend it on offers first, then on source requests.
 * Parsed answers go to the pool or the gateway, which are looked up anew for each use and may be
 * null. A reader returns false for malformed data and true for a message it merely declines.
 */
#include "servernet/mainserver.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/stringtable.h"
#include "app/uicallbacks.h"
#include "base/printabletext.h"
#include "meta/report.h"
#include "meta/search.h"
#include "meta/serializable.h"
#include "meta/tag.h"
#include "meta/usermeta.h"
#include "net/blacklist.h"
#include "net/connectionservice.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "serverless/grelmgateway.h"
#include "serverless/grelmhandlers.h"
#include "servernet/callbackdials.h"
#include "servernet/exserverannex.h"
#include "servernet/serverlist.h"
#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"
#include "transfer/transferprefs.h"
#include "zumin/error.h"

namespace {

enum : uint8_t {
    kLogin = 0x01,
    kOutOfDate = 0x05,
    kListRequest = 0x14,
    kOffer = 0x15,
    kFileSearch = 0x16,
    kSources = 0x19,
    kUserSearch = 0x1A,
    kCallback = 0x1C,
    kMore = 0x21,
    kServerList = 0x32,
    kResults = 0x33,
    kStats = 0x34,
    kCallbackAsked = 0x35,
    kIgnored36 = 0x36,
    kServerText = 0x38,
    kMessage3E = 0x3E,
    kUser3F = 0x3F,
    kIdChange = 0x40,
    kServerIdent = 0x41,
    kFoundSources = 0x42,
    kUserList = 0x43,
};

// The special tags the login sets for its own time.
constexpr char kVersionTag[2] = {17, 0};
constexpr char kFlagsTag[2] = {32, 0};
constexpr int kHashBytes = 16;
// The numbered UI text "Placed on connection Queue.".
constexpr unsigned kPlacedOnQueue = 37;
// A server text that begins so tells this client it has a low id.
constexpr char kLowIdWarning[] = "WARNING : You have a lowid";

int left(zu_file* in, int length) {
    const int read = static_cast<int>(in->tell()) - 1;  // after the opcode
    return std::max(0, length - read);
}

// The own record carries the login's flags and version while it is
// written, and gets its old tags back on every path out.
class LoginIdentity {
public:
    explicit LoginIdentity(UserMeta& own) : own_(own) {
        // The old values must be read before the tags are set below, which overwrites them. The
        // two flags tell a tag that was missing from one that held 0.
        hadVersion_ = own_.getIntTag(kVersionTag, &version_);
        hadFlags_ = own_.getIntTag(kFlagsTag, &flags_);
        int32_t flags = MainServer::kLoginFlags, version = MainServer::kLoginVersion;
        own_.setOrAddTag(kFlagsTag, &flags, MetaTag::kInt);
        own_.setOrAddTag(kVersionTag, &version, MetaTag::kInt);
    }
    ~LoginIdentity() {
        restore(kVersionTag, hadVersion_, version_);
        restore(kFlagsTag, hadFlags_, flags_);
    }
    LoginIdentity(const LoginIdentity&) = delete;
    LoginIdentity& operator=(const LoginIdentity&) = delete;

private:
    // A tag that was not there before the login is removed, not set to 0, so the shared own record
    // ends up as it began.
    void restore(const char* name, bool had, int32_t value) {
        if (had)
            own_.setOrAddTag(name, &value, MetaTag::kInt);
        else
            own_.removeTag(name);
    }
    UserMeta& own_;
    bool hadVersion_ = false, hadFlags_ = false;
    int32_t version_ = 0, flags_ = 0;
};

void printUI(const char* text) {
    // The text may come from the server, so it is passed as an argument and never as the format; a
    // percent sign in it is printed as it stands.
    if (AppUI* ui = AppUI::current()) ui->print("%s", text);
}

} // namespace

MainServer::MainServer(const ServerMeta& server)
    : TCPConnection(server.address, server.port, kProtocol), server_(server) {}

MainServer::~MainServer() {
    pending_.deleteAll();
    if (told_) return;
    told_ = true;
    // The pool is told of every loss, but of a failed connect only when the id change never
    // completed. A server that closes after the login was accepted therefore counts as closed, not
    // as failed.
    if (ServerPool* p = pool()) {
        p->connectionClosed(this);
        if (!loggedIn_) p->connectFailed(server_.address, server_.port);
    }
}

ServerPool* MainServer::pool() {
    VandrelGateway* gateway = VandrelGateway::current();
    return gateway ? gateway->pool() : nullptr;
}

const char* MainServer::describe(zu_str& text) {
    text = "MainServer";
    return text.c_str();
}

// Nothing is done here, because loggedIn_ is still false and the destructor reports the failure.
void MainServer::onConnectFailed() {}

void MainServer::queue(uint8_t opcode, const void* payload, int length) {
    // The extra byte is for the opcode, which is written ahead of the payload. The payload may be
    // null when length is 0, as in the list and more-results requests.
    auto* packet = new TCPPacket(length + 1, kProtocol);
    writeU8(&packet->payload(), opcode);
    if (length > 0) writeBytes(&packet->payload(), payload, static_cast<unsigned>(length));
    packet->finalize();
    queuePacket(packet);
}

void MainServer::onConnected() {
    if (const char* placed = XMLStringTable::instance().get(kPlacedOnQueue)) printUI(placed);
    zuSelfCleaningRamFile body;
    {
        // The inner block ends the temporary tags as soon as the record is written. The early
        // return restores them as well, and then no login is sent.
        LoginIdentity login(OwnIdentity::instance().identity());
        if (!OwnIdentity::instance().identity().toNetwork(&body)) return;
    }
    char password[0x10000];
    if (server_.tagText(ServerMeta::kPasswordTag, password, sizeof password) &&
        server_.tagValue(ServerMeta::kPasswordTag, MetaTag::kString)) {
        // The length field has 16 bits, so at most 65535 bytes are sent. The buffer holds that
        // many plus the terminator.
        const size_t n = std::min<size_t>(strlen(password), 0xFFFF);
        writeU16(&body, static_cast<uint16_t>(n));
        writeBytes(&body, password, static_cast<unsigned>(n));
    }
    queue(kLogin, body.memory_at(0), static_cast<int>(body.tell()));
}

bool MainServer::handleMessage(int opcode, zu_file* in) {
    const int length = static_cast<int>(in->size());  // opcode included
    const int n = left(in, length);
    switch (opcode) {
    case kOutOfDate:
        printUI("Either your client or the server is out of date.");
        return true;
    case kServerList:
        return gotServerList(in, n);
    case kResults:
        return gotResults(in, n);
    case kStats: {
        if (n < 8) return false;
        // Declarators in one declaration are evaluated left to right, so users is read before
        // files. The same two reads written as function arguments would have no fixed order.
        const uint32_t users = in->read_32(), files = in->read_32();
        if (VandrelGateway* gateway = VandrelGateway::current()) gateway->setCounts(users, files);
        if (ServerUI* ui = ServerUI::current()) ui->serverStats(users, files);
        return true;
    }
    case kCallbackAsked:
        return gotCallback(in, n);
    case kIgnored36:
        return true;
    case kServerText:
        return gotServerText(in, n);
    case kMessage3E: {
        if (n < 6) return false;
        in->read_32();
        const int textLength = in->read_16();
        // The text is neither read nor shown; only its stated length is compared. With n at 50, a
        // length of 44 is accepted and 45 returns false.
        return textLength <= n - 6;
    }
    case kUser3F: {
        if (n < 1) return false;
        // A zero byte means no record follows. Otherwise the record is parsed into a local and
        // discarded, so the parse only decides whether the message is accepted.
        if (in->read_8() == 0) return true;
        UserMeta user;
        try {
            return user.fromNetwork(in);
        } catch (zu_err&) {
            return false;
        }
    }
    case kIdChange:
        return gotIdChange(in, n);
    case kServerIdent:
        return gotServerIdent(in, n);
    case kFoundSources: {
        if (n < kHashBytes + 1) return false;
        Hash128 hash;
        in->readAll(hash.data, kHashBytes);
        // The pool parses the rest itself, starting at the count byte, with the 16 hash bytes
        // taken off the length. The server's address and port tell it where the answer came from.
        if (ServerPool* p = pool()) p->gotSources(hash, in, n - kHashBytes, server_.address, server_.port);
        return true;
    }
    case kUserList:
        return gotUserList(in, n);
    default:
        return TCPConnection::handleMessage(opcode, in);
    }
}

bool MainServer::gotIdChange(zu_file* in, int length) {
    if (length < 4) return false;
    ServerPool* p = pool();
    credit_ = kLoginCredit;
    // 300001 is just past kRequestWait, so requests queued before the login go out on the first
    // tick even when they do not fill a batch.
    requestTimer_ = kLoginTimer;
    if (p) p->setCurrentServer(this);
    clientId_ = in->read_32();
    if (isLowId(clientId_)) tryPortForwarding();
    // The flags are optional. Without them the connection stays with plain frames, the ordinary
    // offer form and single source requests.
    if (length >= 8) {
        const uint32_t flags = in->read_32();
        if (flags & kFlagPacked) {
            packed_ = true;
            // Packed frames work in both directions from here: this reader accepts either protocol
            // byte, and packed_ lets offerFiles send large offers compressed.
            setReadPacket(new ZlibTCPReadPacket(kProtocol, kPackedProtocol));
        }
        altOffers_ = (flags & kFlagAltOffers) != 0;
        if (flags & kFlagMultiSources) {
            multiSources_ = true;
            // The batch grows from 1 to 15 hashes, and requestSources changes to the form that
            // carries each file's size and costs 10000 instead of 17000.
            batchSize_ = kMultiBatch;
        }
    }
    VandrelGateway* gateway = VandrelGateway::current();
    if (gateway) gateway->setBusy(false);
    if (ServerUI* ui = ServerUI::current()) ui->connectedTo(printableText(server_.displayName().c_str()).c_str());
    if (!ServerListSettings::instance().ignoreIncServerLists.load()) queue(kListRequest, nullptr, 0);
    if (gateway) gateway->offerSharedFiles();
    // From here the destructor no longer reports a failed connect.
    loggedIn_ = true;
    if (p) p->stopConnecting();
    return true;
}

bool MainServer::gotServerList(zu_file* in, int length) {
    if (ServerListSettings::instance().ignoreIncServerLists.load()) return true;
    if (length < 1) return false;
    const int count = in->read_8();
    // Each entry takes 6 bytes, 4 of address and 2 of port. The whole count is checked before the
    // first entry is added: 10 entries in a length of 50 need 60 bytes against 49, so none is
    // taken.
    if (count * 6 > length - 1) return false;
    ServerPool* p = pool();
    for (int i = 0; i < count; ++i) {
        const uint32_t address = in->read_32();
        const int port = in->read_16();
        if (p) p->addServer(address, port, false);
    }
    // The UI is told once, after the last entry, not once per server.
    if (p) p->notifyUI();
    return true;
}

bool MainServer::gotResults(zu_file* in, int) {
    auto* results = new FileList;
    bool ok = false;
    uint8_t more = 0;
    try {
        ok = results->fromNetwork(in);
        // The more-results byte follows the list. It is read inside the try, so an error there
        // rejects the list too, and the cleanup below frees what was already parsed.
        if (ok) more = in->read_8();
    } catch (zu_err&) {
        ok = false;
    }
    if (!ok) {
        results->deleteAll();
        delete results;
        return false;
    }
    results->uncompactAll();
    // The gateway takes over the list and its files. Without one they are freed here, elements
    // first, since the list alone does not delete them.
    if (VandrelGateway* gateway = VandrelGateway::current())
        gateway->gotResults(results, more != 0);
    else {
        results->deleteAll();
        delete results;
    }
    return true;
}

bool MainServer::gotUserList(zu_file* in, int) {
    auto* users = new UserList;
    bool ok;
    // Parsed and handed over like the file results, but no more-results byte follows.
    try {
        ok = users->fromNetwork(in);
    } catch (zu_err&) {
        ok = false;
    }
    if (!ok) {
        users->deleteAll();
        delete users;
        return false;
    }
    users->uncompactAll();
    if (VandrelGateway* gateway = VandrelGateway::current())
        gateway->gotUserList(users);
    else {
        users->deleteAll();
        delete users;
    }
    return true;
}

bool MainServer::gotCallback(zu_file* in, int length) {
    if (length < 6) return false;
    const uint32_t address = in->read_32();
    const uint16_t port = in->read_16();
    // This and the refusals below return true: a request that is not followed is no reason to drop
    // the server.
    if (isLowId(address) || !isRoutableIp(address)) return true;
    if (!PersistedBlacklist::instance().isAllowed(address)) return true;
    ConnectionService* service = ConnectionService::current();
    if (!service) return true;
    const UserMeta& own = OwnIdentity::instance().identity();
    if (address == own.address() && port == service->doorPort()) return true;
    const int64_t now = ExServerAnnex::now();
    auto last = callbacks_.find(address);
    // A dial at 5000 ms blocks the same address up to 14999; a request at 15000 passes, and the
    // old entry is erased below.
    if (last != callbacks_.end() && now - last->second < kCallbackPauseMs) return true;
    // Old entries go, so the map stays as small as the pace allows.
    for (auto it = callbacks_.begin(); it != callbacks_.end();)
        it = now - it->second >= kCallbackPauseMs ? callbacks_.erase(it) : std::next(it);
    // Counted after the expired entries are gone, so it limits the addresses dialled within the
    // last pause.
    if (callbacks_.size() >= kMaxPacedCallbacks) return true;
    // Noted before the dial, so a dial that fails uses up the pause as well.
    callbacks_[address] = now;
    UserMeta peer(address, port);
    int result = 0;
    // The peer that asked learns whom it reached from the identity change.
    const uint32_t identity = CallbackDials::identityAddress(clientId_);
    // When connect returns a connection, the identity goes out on it at once. When it returns none
    // and result is 1, the identity is left with CallbackDials along with the address and port;
    // any other result ends the request.
    if (ConnectionInterface* live = service->connect(&peer, result, true, 0))
        CallbackDials::sendIdentity(live, identity);
    else if (result == 1)
        CallbackDials::instance().dialled(service, address, port, identity);
    return true;
}

bool MainServer::gotServerText(zu_file* in, int length) {
    if (length < 2) return false;
    const int textLength = in->read_16();
    if (textLength > length - 2) return false;
    const int kept = std::min(textLength, kMaxServerText);
    // The additional zero byte terminates the text whatever the server sent. Beyond kMaxServerText
    // the rest stays unread.
    std::vector<char> text(static_cast<size_t>(kept) + 1, 0);
    if (kept > 0) in->readAll(text.data(), static_cast<unsigned>(kept));
    zu_str shown;
    printUI(printableText(text.data(), &shown));
    // Compared with the raw text, not with the printable form made for display.
    if (strncmp(text.data(), kLowIdWarning, sizeof kLowIdWarning - 1) == 0) tryPortForwarding();
    return true;
}

void MainServer::tryPortForwarding() {
    if (!TransferPrefs::instance().upnpEnabled.load()) return;
    GrelmGateway* grelm = GrelmGateway::current();
    FirewallTask* firewall = grelm ? grelm->firewallTask() : nullptr;
    // A low id and the warning text can both arrive in one login; upnpTried keeps the second from
    // starting another attempt.
    if (firewall && !firewall->upnpTried()) firewall->tryUPnP();
}

bool MainServer::gotServerIdent(zu_file* in, int) {
    ServerMeta announced;
    if (!announced.fromNetwork(in)) return false;
    // Whatever address and port the record states are replaced by those of this connection, so a
    // server can update only its own entry in the pool.
    announced.address = server_.address;
    announced.port = server_.port;
    announced.uncompactTags();
    if (ServerPool* p = pool()) p->updateServer(announced);
    // Keep the password this connection was made with.
    char password[0x10000];
    // Copied out before the merge, because the announced tags may hold one of the same name that
    // would replace it.
    const bool hadPassword = server_.tagValue(ServerMeta::kPasswordTag, MetaTag::kString) &&
                             server_.tagText(ServerMeta::kPasswordTag, password, sizeof password);
    server_.mergeTags(&announced);
    if (hadPassword) server_.setOrAddTag(ServerMeta::kPasswordTag, password, MetaTag::kString);
    // Sent again after the merge, as the display name may have changed since the login.
    if (ServerUI* ui = ServerUI::current()) ui->connectedTo(printableText(server_.displayName().c_str()).c_str());
    return true;
}

void MainServer::tick(int elapsedMs) {
    // Both sums are made in 64 bits and then capped, so a long gap between ticks cannot overflow
    // them. A credit of 1199500 plus 1000 ms gives 1200000.
    requestTimer_ = static_cast<int32_t>(std::min<int64_t>(int64_t(requestTimer_) + elapsedMs, INT32_MAX));
    credit_ = static_cast<int32_t>(std::min<int64_t>(int64_t(credit_) + elapsedMs, kMaxCredit));
    // Offers are served first and can use up the spare credit: at 105000 an offer leaves 95000,
    // and requestSources then finds nothing above the reserve.
    if (credit_ >= kBusyReserve) {
        offerFiles();
        requestSources();
    }
}

void MainServer::spendCredit(int32_t cost) { credit_ = std::max<int32_t>(0, credit_ - cost); }

void MainServer::queueOffers(FileList* files) {
    if (!files) return;
    static const char kSignatureTag[] = "\xFDsig";
    // Taking from the front empties the caller's list and ends the loop even when an entry is
    // null.
    while (files->count() > 0) {
        auto* file = static_cast<FileMeta*>(files->elements()->removeAt(0));
        if (!file) continue;
        file->removeTag("0");
        const char format[2] = {4, 0};
        file->removeTag(format);
        // The signature is tested first, so a file carrying that tag never enters pending_. Files
        // not kept are deleted here; the others now belong to pending_.
        if (file->findTag(kSignatureTag) || pending_.addIfNew(file)) delete file;
    }
}

void MainServer::offerFiles() {
    if (credit_ <= kOfferCost || pending_.count() == 0) return;
    META_PRINT_VERBOSE("Publishing to Server: %d\n", pending_.count());
    // The files that fit in one frame go now; the rest wait for the next.
    FileList batch;
    int estimate = 5;
    while (pending_.count() > 0) {
        auto* file = static_cast<FileMeta*>(pending_.get(0));
        const int size = file->byteSize() + 6;
        // Estimates fill only half a frame, as the written form may be larger. The first file is
        // taken whatever its size, otherwise one big file would hold up the queue for good.
        if (batch.count() > 0 && estimate + size > kMaxFrameLength / 2) break;
        estimate += size;
        batch.add(static_cast<FileMeta*>(pending_.elements()->removeAt(0)));
    }
    zuSelfCleaningRamFile body;
    const bool ok = altOffers_ ? batch.toServer(&body) : batch.toNetwork(&body);
    const int written = static_cast<int>(body.tell());
    // A batch that cannot be written, or is too long for a frame, is deleted below without being
    // sent and costs no credit.
    if (ok && written + 1 <= kMaxFrameLength) {
        const int estimated = batch.byteSize() + 1;
        // The choice uses the batch's estimated size, not the bytes written: 2999 goes plain, and
        // 3000 goes packed if the server accepts that.
        TCPPacket* packet = packed_ && estimated >= kPackFrom
                                ? new ZlibTCPPacket(written + 1, kProtocol, kPackedProtocol)
                                : new TCPPacket(written + 1, kProtocol);
        writeU8(&packet->payload(), kOffer);
        writeBytes(&packet->payload(), body.memory_at(0), static_cast<unsigned>(written));
        packet->finalize();
        queuePacket(packet);
        spendCredit(kOfferCost);
    }
    batch.deleteAll();
}

void MainServer::queueSourceRequest(const FileMeta* meta) { requests_.push(meta); }

void MainServer::queueSourceRequest(const SourceRequest& request) { requests_.push(request); }

void MainServer::requestSources() {
    int32_t available = credit_ - kBusyReserve;
    if (!VandrelGateway::current() || !pool() || batchSize_ == 0 || available <= 0) return;
    // A queue no larger than one batch waits until the timer passes 300000 ms, so that requests
    // can gather. With a batch of 15, 15 requests wait and 16 go at once.
    if (requestTimer_ <= kRequestWait && requests_.count() <= batchSize_) return;
    const int32_t cost = multiSources_ ? kMultiCost : kSingleCost;
    for (;;) {
        const int n = std::min(batchSize_, requests_.count());
        // With 135000 credit, 35000 is available, which pays for 3 requests at 10000. Seven queued
        // requests go as 3, 3 and 1, leaving 65000, and tick then holds back until the credit is
        // at 100000 again. The loop ends when the queue is empty or one request costs more than is
        // available.
        const int k = std::min<int>(available / cost, n);
        if (k < 1) return;
        requestTimer_ = 0;
        if (multiSources_) {
            std::vector<char> payload;
            for (int i = 0; i < k; ++i) {
                const SourceRequest& r = requests_.at(i);
                payload.insert(payload.end(), r.hash.data, r.hash.data + kHashBytes);
                // The size follows its hash lowest byte first: 0x00012345 is sent as 45 23 01 00.
                for (int b = 0; b < 4; ++b) payload.push_back(static_cast<char>(r.size >> (8 * b)));
                spendCredit(cost);
            }
            // Dropped only after the payload is complete, since the loop above refers to entries
            // still in the queue.
            requests_.dropFront(k);
            queue(kSources, payload.data(), static_cast<int>(payload.size()));
        } else {
            for (int i = 0; i < k; ++i) {
                queue(kSources, requests_.at(0).hash.data, kHashBytes);
                requests_.dropFront(1);
                spendCredit(cost);
            }
        }
        // available stays as taken on entry: a started burst sends every
        // queued request while each still lowers the credit.
    }
}

void MainServer::sendSearch(Search* search) {
    if (!search) return;
    zuSelfCleaningRamFile body;
    // A search that cannot be written is neither sent nor charged.
    if (!search->write(&body)) return;
    queue(kFileSearch, body.memory_at(0), static_cast<int>(body.tell()));
    // The credit is not checked beforehand, so a search goes out even at 0; the charge only delays
    // later offers and source requests.
    spendCredit(kSearchCost);
}

void MainServer::sendUserSearch(Search* search) {
    if (!search) return;
    zuSelfCleaningRamFile body;
    if (!search->write(&body)) return;
    queue(kUserSearch, body.memory_at(0), static_cast<int>(body.tell()));
    spendCredit(kSearchCost);
}

void MainServer::sendMoreRequest() {
    queue(kMore, nullptr, 0);
    spendCredit(kSearchCost);
}

void MainServer::sendCallbackRequest(uint32_t lowId) {
    char payload[4];
    // The id is sent lowest byte first, so 0xABCD becomes CD AB 00 00. This request takes nothing
    // from the credit.
    for (int i = 0; i < 4; ++i) payload[i] = static_cast<char>(lowId >> (8 * i));
    queue(kCallback, payload, 4);
}
