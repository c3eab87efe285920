// FileSourceInterface: one source of a download as the download, its
// states and the pools drive it: a peer (FileSource) or a protocol
// handler's location. The download owns its sources and deletes them.
//
// FileSource stands in for the peer source until the file sources and
// their states are built: it keeps its peer record and connection, says
// which peer and connection it is, and otherwise answers as an unasked
// source that never connects, asks or takes anything.
//
// Threads: the task thread, under the download's lock.
#pragma once

#include <cstdint>

#include "meta/usermeta.h"

class BoolArray;
class ConnectionInterface;
class DownloadInterface;

class FileSourceInterface {
public:
    // Source state codes (the UI strings 78 + code name them).
    enum : int {
        kUnasked = 0,
        kWaitingConnection = 1,
        kWaitingBitmap = 2,
        kOnQueue = 3,
        kWaitingChunks = 4,
        kTransferring = 5,
        kBad = 6,
        kGone = 7,
        kNoNeededParts = 8,
        kPaused = 11,
    };

    FileSourceInterface() = default;
    FileSourceInterface(const FileSourceInterface&) = delete;
    FileSourceInterface& operator=(const FileSourceInterface&) = delete;
    virtual ~FileSourceInterface() = default;

    virtual int stateCode() { return kUnasked; }
    // The source's timers; false: the download deletes it.
    virtual bool tick(int elapsedMs) { (void)elapsedMs; return true; }
    // An unasked source connects (using up the pool's permit); true when
    // it did.
    virtual bool tryConnect() { return false; }
    // Asks the peer for the hash lists; true when it did (only a source
    // with a connection does).
    virtual bool requestHashSet() { return false; }
    virtual void pause() {}
    virtual void resume() {}
    virtual void markBad() {}
    virtual void reportBad() {}
    virtual void reportBadIfActive() {}
    // The same source was offered again.
    virtual void seenAgain() {}
    // The source is that peer.
    virtual bool isPeer(const UserMeta* peer) { (void)peer; return false; }
    virtual bool isPeerSource() { return false; }
    // The connection is the one this source talks to.
    virtual bool usesConnection(ConnectionInterface* connection) { (void)connection; return false; }
    // Whether a received range [start, end) answers one of this source's
    // own requests (the check comes with the file sources).
    virtual bool expectsRange(uint32_t start, uint32_t end) { (void)start; (void)end; return true; }
    virtual void connected(ConnectionInterface* connection) { (void)connection; }
    virtual void connectionClosed(ConnectionInterface* connection) { (void)connection; }
    // The peer queued us; true when this source takes it.
    virtual bool queued(ConnectionInterface* connection) { (void)connection; return false; }
    virtual void queueDataReceived(ConnectionInterface* connection, int rank) { (void)connection; (void)rank; }
    virtual bool fileStatusReceived(ConnectionInterface* connection, const BoolArray& bitmap) {
        (void)connection; (void)bitmap; return false;
    }
    virtual bool peerHasCrumb(ConnectionInterface* connection, unsigned crumb) {
        (void)connection; (void)crumb; return false;
    }
    // The peer has no such file; true when this source takes it.
    virtual bool error(ConnectionInterface* connection) { (void)connection; return false; }
    virtual void fileNameReceived(const char* name, ConnectionInterface* connection) { (void)name; (void)connection; }
    virtual void announceCrumb(unsigned crumb) { (void)crumb; }
    // Data arrived on the connection (the partial file took it).
    virtual void dataReceived(ConnectionInterface* connection) { (void)connection; }
    // The peer gave us an upload slot; true when this source takes it.
    virtual bool uploadAccepted(ConnectionInterface* connection) { (void)connection; return false; }
    virtual void peerGone(UserMeta* peer) { (void)peer; }
    // Bytes per millisecond.
    virtual double speed() { return 0; }
    virtual const char* peerName() { return ""; }
    virtual const char* reportedFileName() { return ""; }
    // The number a source text carried before its ":".
    virtual void setTagValue(int value) { (void)value; }
    virtual int score() { return 0; }
    virtual bool announcesCrumbsTo() { return false; }
    virtual bool peerNeedsFromUs() { return false; }
    // The crumbs the peer has; null before its bitmap arrived.
    virtual const BoolArray* crumbBitmap() { return nullptr; }
    // Null for none; no reference is taken.
    virtual ConnectionInterface* connection() { return nullptr; }
};

class FileSource : public FileSourceInterface {
public:
    // connection: the peer's live connection or null (not retained).
    FileSource(const UserMeta& peer, DownloadInterface* download, ConnectionInterface* connection);

    bool isPeer(const UserMeta* peer) override;
    bool isPeerSource() override { return true; }
    bool usesConnection(ConnectionInterface* connection) override;
    void connectionClosed(ConnectionInterface* connection) override;
    const char* peerName() override { return peer_.name(); }
    ConnectionInterface* connection() override { return connection_; }

    const UserMeta& peer() const { return peer_; }

private:
    UserMeta peer_;
    DownloadInterface* download_;       // the owner
    ConnectionInterface* connection_;   // not retained
};
