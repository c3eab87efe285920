// PublishGateway: the base of the network gateways (the server network's,
// the serverless network's and the hybrid gateway that joins them). The
// application, the transfers, the shared-file store and the remote front end
// reach the networks through the current gateway: searches, a source finder
// per download, publishing shared files, the public address, reaching a
// user, servers, saving and initialising, the own link.
//
// One current gateway, reached through a process-wide pointer that the
// application sets; the destructor clears it when it names this gateway.
// Threads: the pointer is atomic; the operations run on the task thread,
// save and init on the main thread while the task thread is not running.
#pragma once

#include <cstdint>

class Download;
class DownloadSources;
class FileMeta;
class Search;
class UserMeta;

class PublishGateway {
public:
    // Nothing beyond the interface; not made current.
    PublishGateway() = default;
    PublishGateway(const PublishGateway&) = delete;
    PublishGateway& operator=(const PublishGateway&) = delete;

    // Virtual operations in the system's order.
    // Clears the current gateway when it is this one.
    virtual ~PublishGateway();
    // 0; nothing calls them.
    virtual int reserved2();
    virtual int reserved3();
    // A search typed by the user; the gateway takes its own reference.
    virtual void search(Search* search) = 0;
    // A new source finder for the download, owned by the caller.
    virtual DownloadSources* newDownloadSources(Download* download) = 0;
    // One shared file, stripped of private tags; the gateway copies what it
    // keeps, the record stays the caller's.
    virtual void publishFile(FileMeta* meta) = 0;
    // Does nothing here.
    virtual void publishAll();
    // Stores the address (four bytes in wire order) and port as the own
    // identity's second address and port, where the messages that carry
    // this client's call-back address read them.
    virtual void setPublicAddress(uint32_t ipv4, uint16_t port);
    // Asks the network to get the peer to connect; true when a request went
    // out.
    virtual bool reachUser(UserMeta* peer) = 0;
    // Does nothing here.
    virtual void addServer(uint32_t ipv4, uint16_t port);
    // The connected server's address and port; false (nothing written)
    // here.
    virtual bool currentServer(uint32_t& ipv4, uint16_t& port);
    // Does nothing here.
    virtual void save();
    // Reloads the word filter from "filters.txt".
    virtual void init();
    // The own location link; null here.
    virtual const char* ownLink();

    static PublishGateway* current();
    static void setCurrent(PublishGateway* gateway);

    // What the base operations take from the subsystems above the core,
    // each installed by its own subsystem when the program is loaded:
    // storing the public address in the own identity, and reloading the
    // word filter. Without them the operations do nothing.
    using PublicAddressSetter = void (*)(uint32_t ipv4, uint16_t port);
    using FilterLoader = void (*)();
    static void setPublicAddressSetter(PublicAddressSetter setter);
    static void setFilterLoader(FilterLoader loader);
};
