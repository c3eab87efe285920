/*
 * Opens a listening socket and, at most once per round, turns a waiting client into a pool member
 * or closes it. The local pointer accepted tracks ownership of the new socket: while it is set,
 * doTask must delete it before leaving.
 */
#include "net/tcpdoor.h"

#include <errno.h>
#include <string.h>

#include <memory>

#include "meta/report.h"
#include "net/blacklist.h"
#include "net/ipaddress.h"
#include "net/socketpool.h"
#include "zumin/error.h"
#include "zumin/tcpip.h"

TCPDoor::TCPDoor(int port) : port_(port) {}

TCPDoor::~TCPDoor() {
    // The owner may already point to a newer door, which must not be cleared; the pointer behind
    // holder_ must outlive this door.
    if (holder_ && *holder_ == this) *holder_ = nullptr;
}

const char* TCPDoor::describe(zu_str&) { return "TCPDoor"; }

bool TCPDoor::acceptAllowed() { return true; }

bool TCPDoor::attach(SocketPool* pool) {
    bool ok = ClockedConnection::attach(pool);
    if (!pool_) pool_ = pool;
    return ok;
}

bool TCPDoor::listen(int wait) {
    zu_tcpip_protocol* protocol = tcpipProtocol();
    if (socket_ || !protocol) return false;
    errno = 0;
    zu_socket* s = protocol->listen(port_, wait, zu_tcpip_sock::kStream, nullptr, reusePort_);
    if (!s) {
        // Copied at once, before printing can change errno.
        int code = errno;
        META_PRINT_ERROR("TCPDoor: can't listen on port %d: %s", port_, strerror(code));
        return false;
    }
    s->set_blocking(false);
    socket_ = s;
    return true;
}

bool TCPDoor::doTask() {
    if (!pool_) return false;
    if (!socket_) {
        META_PRINT("TCPDoor: socket NULL");
        pool_->remove(this);
        return false;
    }
    int flags = socket_->ready_flags(pool_->socketSet(), ZU_READABLE | ZU_ERROR);
    if (flags & ZU_ERROR) {
        pool_->remove(this);
        return false;
    }
    if (!(flags & ZU_READABLE)) return false;
    zu_tcpip_sock* accepted = nullptr;
    try {
        if (!socket_->accept(&accepted) || !accepted) {
            delete accepted;
            return false;
        }
        std::unique_ptr<zu_tcpip_address> peer(accepted->remote_address());
        // The order matters: a null peer is refused before the blacklist would receive it.
        bool keep = acceptAllowed() && peer && PersistedBlacklist::instance().isAllowedAddress(peer.get());
        if (keep) {
            accepted->set_blocking(false);
            zu_tcpip_sock* s = accepted;
            // Cleared before newConnection runs, so that if it raises, the catch does not delete a
            // socket the connection may already own.
            accepted = nullptr;  // the connection owns it now
            pool_->add(newConnection(s));
        } else {
            accepted->cancel();
            delete accepted;
            accepted = nullptr;
        }
        return true;
    } catch (zu_err&) {
        delete accepted;
        return false;
    }
}
