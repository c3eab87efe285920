// FileSourceInterface: one source of a download as the download, its
// states, the download pool and the upload pool drive it: a peer of this
// protocol (FileSource) or a protocol handler's location. The download owns
// its sources and deletes them.
//
// FileSource is one peer that has (part of) the download's file: its
// record, its connection while there is one, which crumbs it has (the peer
// bitmap), the name it gives the file, the rank it last gave this client in
// its upload queue and up to three byte ranges asked of it and not yet
// received. Most events go to its state object (source_states.h), which
// replaces itself through switchState. Every crumb the peer has counts the
// state's weight in the download's crumb table, so the table's rarity
// follows the sources: a switch moves the difference, a new bitmap moves
// the weights from the old bits to the new ones, and a source that goes
// takes its current weight away.
//
// CONNECTIONS: the source does not own its connection and takes no
// reference for itself; the states hold the references that keep it open
// (source_states.h). A connection that closes is forgotten before the
// state hears of it, so no state gives a reference back to a connection
// that is going.
//
// Threads: the task thread, under the owning download's lock where the
// download takes it.
#pragma once

#include <cstdint>

#include "base/boolarray.h"
#include "base/hash128.h"
#include "meta/usermeta.h"
#include "zumin/string/zustring.h"

class ConnectionInterface;
class Download;
class FileSourceState;
class IProtocolHandler;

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

    // Virtual operations in the system's order.
    virtual ~FileSourceInterface() = default;
    virtual bool isPeerSource() { return false; }
    virtual void setIdentity(const Hash128& hash, const char* text) { (void)hash; (void)text; }
    virtual IProtocolHandler* handler() { return nullptr; }
    // Bytes per millisecond. (The system leaves speed, pause, markBad,
    // reportBad and reportBadIfActive to each kind of source; they default
    // to nothing here so that a double overrides only what it watches.)
    virtual double speed() { return 0; }
    virtual int stateCode() { return kUnasked; }
    virtual const char* peerName() { return nullptr; }
    // The name the peer gave the file.
    virtual const char* fileName() { return nullptr; }
    virtual UserMeta* peer() { return nullptr; }
    virtual int queueData() { return 0; }
    // The crumbs the peer has; null for a source that keeps none.
    virtual const BoolArray* peerBitmap() { return nullptr; }
    virtual uint32_t fileSize() { return 0; }
    virtual int reserved12() { return 0; }
    virtual bool isPeer(const UserMeta* peer) { (void)peer; return false; }
    virtual void pause() {}
    virtual void resume() {}
    virtual void markBad() {}
    virtual void reportBad() {}
    virtual void reportBadIfActive() {}
    // The same source was offered again.
    virtual void seenAgain() {}
    virtual void connectionClosed(ConnectionInterface* connection) { (void)connection; }
    virtual bool fileStatusReceived(ConnectionInterface* connection, const BoolArray& bitmap) {
        (void)connection; (void)bitmap; return false;
    }
    virtual bool peerHasCrumb(ConnectionInterface* connection, unsigned crumb) {
        (void)connection; (void)crumb; return false;
    }
    virtual void announceCrumb(unsigned crumb) { (void)crumb; }
    virtual void connected(ConnectionInterface* connection) { (void)connection; }
    // The peer ended our upload (0x57); true when this source takes it.
    virtual bool queued(ConnectionInterface* connection) { (void)connection; return false; }
    virtual void queueDataReceived(ConnectionInterface* connection, int rank) { (void)connection; (void)rank; }
    // The peer has no such file; true when this source takes it.
    virtual bool error(ConnectionInterface* connection) { (void)connection; return false; }
    // True: the caller stops trying other sources in this pass.
    virtual bool tryConnect() { return false; }
    // Asks the peer for the hash lists; true when it did.
    virtual bool requestHashSet() { return false; }
    // Data arrived on the connection (the partial file took it).
    virtual void dataReceived(ConnectionInterface* connection) { (void)connection; }
    // The peer gave us an upload slot; true when this source takes it.
    virtual bool uploadAccepted(ConnectionInterface* connection) { (void)connection; return false; }
    virtual void fileNameReceived(const char* name, ConnectionInterface* connection) { (void)name; (void)connection; }
    virtual bool peerGone(UserMeta* peer) { (void)peer; return false; }
    virtual void requestedRanges(uint32_t starts[3], uint32_t ends[3]) {
        for (int i = 0; i < 3; ++i) starts[i] = ends[i] = 0;
    }
    virtual void requestBlocks() {}
    virtual void releaseRequest(int i) { (void)i; }
    // The source's timers; false: the download deletes it.
    virtual bool tick(int elapsedMs) { (void)elapsedMs; return true; }

    // This system's own operations, after those.
    // The connection is the one this source talks to.
    virtual bool usesConnection(ConnectionInterface* connection) { (void)connection; return false; }
    // Whether a received block [start, end) answers what this source asked
    // for; a download writes no other.
    virtual bool expectsRange(uint32_t start, uint32_t end) { (void)start; (void)end; return false; }
    // The number a source text carried before its ":".
    virtual void setTagValue(int value) { (void)value; }
    // The upload pool's ranking of download sources (see FileSource).
    virtual double score() { return 0; }
    virtual bool announcesCrumbsTo() { return false; }
    virtual bool peerNeedsFromUs() { return false; }
    // Null for none; no reference is taken.
    virtual ConnectionInterface* connection() { return nullptr; }
    // This client declined the peer's slot (0x56): a source of that peer
    // waiting on its queue holds no place there any more and asks again.
    virtual void peerQueueLeft(const UserMeta* peer) { (void)peer; }

    // The file name for displays: "" for none.
    const char* reportedFileName() {
        const char* name = fileName();
        return name ? name : "";
    }
};

class FileSource : public FileSourceInterface {
public:
    // Maximum block of a request to an older peer (bytes); newer peers
    // get whole ranges.
    static constexpr uint32_t kOldPeerBlock = 184320;
    // A peer bitmap older than this is stale (ms).
    static constexpr int kBitmapLifeMs = 900000;

    // connection: the peer's live connection or null (then the connection
    // service is asked for one). With a connection the record becomes the
    // connection's, and a source that does not know the file's name asks
    // for it (0x58) and for the link tags the file lacks (0x6D).
    FileSource(const UserMeta& peer, Download* download, ConnectionInterface* connection);
    // The state goes (taking its weight from the crumbs), then the
    // requests go back to the table.
    ~FileSource() override;

    bool isPeerSource() override { return true; }
    double speed() override;
    int stateCode() override;
    const char* peerName() override;
    const char* fileName() override { return peerFileName_.c_str(); }
    UserMeta* peer() override { return &peer_; }
    int queueData() override { return queueRank_; }
    const BoolArray* peerBitmap() override { return &bitmap_; }
    bool isPeer(const UserMeta* peer) override { return peer && peer_.sameUser(peer); }
    void pause() override;
    void resume() override;
    void markBad() override;
    void reportBad() override;
    void reportBadIfActive() override;
    void seenAgain() override;
    // For its own connection: forgotten, then the state's connectionClosed.
    void connectionClosed(ConnectionInterface* connection) override;
    // Only from its own connection.
    bool fileStatusReceived(ConnectionInterface* connection, const BoolArray& bitmap) override;
    bool peerHasCrumb(ConnectionInterface* connection, unsigned crumb) override;
    // 0x6A to a newer peer while the state announces crumbs.
    void announceCrumb(unsigned crumb) override;
    // Without a connection the source takes a connection of its own peer;
    // the state's connected runs when conn is (now) its connection; any
    // other call is ignored.
    void connected(ConnectionInterface* connection) override;
    bool queued(ConnectionInterface* connection) override;
    void queueDataReceived(ConnectionInterface* connection, int rank) override;
    bool error(ConnectionInterface* connection) override;
    bool tryConnect() override;
    bool requestHashSet() override;
    void dataReceived(ConnectionInterface* connection) override;
    bool uploadAccepted(ConnectionInterface* connection) override;
    void fileNameReceived(const char* name, ConnectionInterface* connection) override;
    bool peerGone(UserMeta* peer) override;
    void requestedRanges(uint32_t starts[3], uint32_t ends[3]) override;
    void requestBlocks() override;
    // Request i back to the table, then one compaction step from the back.
    void releaseRequest(int i) override;
    bool tick(int elapsedMs) override;
    bool usesConnection(ConnectionInterface* connection) override;
    // Only while transferring, and only a range inside one outstanding
    // request.
    bool expectsRange(uint32_t start, uint32_t end) override;
    // speed x factor + addend by the download's priority (0.75, 1, 1.25, 2;
    // 0, 0, 1, 2); a horde partner speed x 1.2 x factor + addend + 0.01.
    double score() override;
    // The state announces crumbs and the peer speaks the newer protocol.
    bool announcesCrumbsTo() override;
    // The partial file has verified a crumb the peer lacks.
    bool peerNeedsFromUs() override;
    ConnectionInterface* connection() override { return connection_; }
    // Waiting on that peer's queue: back to Unasked.
    void peerQueueLeft(const UserMeta* peer) override;

    // What the states use.
    // Builds nothing: next is built by the caller, before the old state is
    // deleted; next becomes current, its onEnter runs and the weights move.
    void switchState(FileSourceState* next);
    FileSourceState* state() const { return state_; }
    void releaseAllRequests();
    // The peer bitmap all set (a one-part file of an old peer).
    void markBitmapFull();
    // The peer has a crumb the partial file has not verified.
    bool peerHasNeededCrumb() const;
    // With a connection: its record's same-client flag; without one, the
    // record's "pr" tag at least 1.
    bool isNewerPeer();
    bool bitmapFresh() const { return bitmapFresh_; }
    int retries() const { return retries_; }
    void setRetries(int n) { retries_ = n; }
    void setQueueRank(int rank) { queueRank_ = rank; }
    void setPeerRecord(const UserMeta& peer) { peer_ = peer; }
    Download* download() const { return download_; }
    uint32_t* requestStarts() { return starts_; }
    uint32_t* requestEnds() { return ends_; }
    // Picks a block the peer has into request i (maximum: kOldPeerBlock
    // for older peers, none for newer ones); false when there is none.
    bool pickInto(int i);
    int bitmapAgeMs() const { return bitmapAgeMs_; }

private:
    // The file-name and link-tag requests, when the name is not known.
    void askNameAndTags();
    // Weight of every crumb the bitmap has, by delta.
    void moveWeight(int delta);

    FileSourceState* state_;
    int bitmapAgeMs_ = 0;
    BoolArray bitmap_;
    int retries_ = 0;
    UserMeta peer_;
    int queueRank_ = 0;
    ConnectionInterface* connection_ = nullptr;  // no reference of its own
    zu_str peerFileName_;
    Download* download_;  // the owner
    bool bitmapFresh_ = false;
    uint32_t starts_[3] = {0, 0, 0};
    uint32_t ends_[3] = {0, 0, 0};  // 0: free
};
