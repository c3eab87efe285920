// HybridClient: what the server network's commands and gateway need of the
// client application that holds both networks: the server-network switch,
// the results of the current serverless search that "s", "vr" and "d"
// share, and the store. The client application registers itself when it is
// built and clears the pointer when it goes, so this folder never names the
// application above it.
//
// Threads: the pointer is atomic; the results are guarded by the services
// mutex.
#pragma once

class BCPAccessGateway;
class MetaList;
class zu_mutex;

class HybridClient {
public:
    virtual bool vandrelEnabled() const = 0;
    // Stored, and told to the server UI.
    virtual void setVandrelEnabled(bool on) = 0;
    virtual zu_mutex& servicesMutex() = 0;
    // Service*, owned by the client; under the services mutex.
    virtual MetaList& results() = 0;
    // Under the services mutex: deletes every result.
    virtual void clearServices() = 0;
    virtual BCPAccessGateway* store() const = 0;

    // The registered client; null when there is none.
    static HybridClient* current();
    static void setCurrent(HybridClient* client);
    // Clears the pointer only when it still names the client.
    static void clearCurrent(HybridClient* client);

protected:
    ~HybridClient() = default;
};
