/*
 * Remembers recent call-back dials and matches new connections to them by address and port. An
 * entry is recorded by dialled, used up by connectionAdded when it sends the identity, or
 * discarded by cantConnect. Entries are appended in time order, so the front one is the first to
 * expire.
 */
#include "servernet/callbackdials.h"

#include <algorithm>

#include "meta/usermeta.h"
#include "net/connectioninterface.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "servernet/exserverannex.h"
#include "transfer/peerwriters.h"

CallbackDials& CallbackDials::instance() {
    // Never deleted: a connection service may still list it at exit.
    static CallbackDials* dials = new CallbackDials;
    return *dials;
}

void CallbackDials::dialled(ConnectionService* service, uint32_t address, uint16_t port, uint32_t identity) {
    if (!service) return;
    service->listeners().addUnique(this);
    const int64_t now = ExServerAnnex::now();
    // Room is made before the push: with 64 waiting, the oldest goes even if it is still fresh.
    while (!dials_.empty() && (now - dials_.front().at >= kDialMs || dials_.size() >= kMaxDials))
        dials_.pop_front();
    dials_.push_back({address, port, identity, now});
}

void CallbackDials::connectionAdded(ConnectionInterface* connection) {
    const int64_t now = ExServerAnnex::now();
    for (auto it = dials_.begin(); it != dials_.end(); ++it) {
        // Expired entries are only passed over here; a later dialled call removes them.
        if (now - it->at >= kDialMs || !isDialledTo(connection, it->address, it->port)) continue;
        // Copied out because the erase invalidates the iterator. Each dial is used for one
        // connection only.
        const uint32_t identity = it->identityAddress;
        dials_.erase(it);
        sendIdentity(connection, identity);
        return;
    }
}

void CallbackDials::connectionRemoved(ConnectionInterface*) {}

void CallbackDials::cantConnect(UserMeta* peer) {
    if (!peer) return;
    dials_.erase(std::remove_if(dials_.begin(), dials_.end(),
                                [peer](const Dial& d) { return d.address == peer->address() && d.port == peer->port(); }),
                 dials_.end());
}

void CallbackDials::sendIdentity(ConnectionInterface* connection, uint32_t identity) {
    sendIdChange(connection, identity, OwnIdentity::instance().identity().secondAddress());
}

uint32_t CallbackDials::identityAddress(uint32_t clientId) {
    // A high id gives way to the own address only if that is known and not low itself; otherwise
    // clientId is returned, even when it is 0.
    if (clientId != 0 && isLowId(clientId)) return clientId;
    const uint32_t own = OwnIdentity::instance().identity().address();
    return own != 0 && !isLowId(own) ? own : clientId;
}
