// The states of a peer source (FileSource). A source holds exactly one
// state object; the state decides what the source does with each event
// (connect, ask for the peer's crumb bitmap, join the peer's upload queue,
// request blocks, back off) and replaces itself through
// FileSource::switchState, which deletes it: a state returns at once after
// it switched. The next state is always built before the old one goes, so
// a connection that the states hold stays referenced across the change.
//
// Main road: Unasked -> WaitForConnection -> WaitForChunksBQ (bitmap
// asked) -> OnQueue (upload request sent) -> Transfering (slot granted)
// -> WaitForChunks (fresh bitmap asked) -> Transfering ... Side roads:
// Gone after an unreachable peer, back to Unasked after 600,000 x 2.4^n ms
// (n = earlier time-outs), BadSource after the sixth; WaitForConnection ->
// Gone after 240,000 ms; Transfering -> Unasked after 180,000 ms without
// data; OnQueue -> Unasked after 900,000 ms (10,800,000 ms for a peer that
// runs this client); NoNeededParts -> Unasked when the bitmap goes stale or
// shows a needed crumb; pause and resume through Paused; BadSource ends the
// source at its next tick.
//
// REFERENCES: the states of the peer-interested family (WaitForChunksBQ,
// WaitForChunks, Transfering) hold one reference on the source's
// connection for as long as they live; OnQueue holds one until the peer
// reports a rank. A state that gives the peer's slot back posts an
// OpenDLSlotMQM, which takes its own reference on the connection and gives
// exactly that one back when it has run.
//
// Codes and weights (the weight each crumb the peer has counts for in the
// crumb table): 0 Unasked, 1 WaitForConnection, 2 WaitForChunksBQ,
// 3 OnQueue, 4 WaitForChunks, 5 Transfering (weight 6), 6 BadSource,
// 7 Gone, 8 NoNeededParts, 11 Paused; weight 1 for all but Transfering.
//
// Threads: the task thread, as part of their source.
#pragma once

#include <cstdint>

class ConnectionInterface;
class FileSource;
class UserMeta;

class FileSourceState {
public:
    FileSourceState(FileSource* source, int code) : source_(source), code_(code) {}
    FileSourceState(const FileSourceState&) = delete;
    FileSourceState& operator=(const FileSourceState&) = delete;

    // Virtual operations in the system's order.
    virtual ~FileSourceState() = default;
    virtual int weight() { return 1; }
    virtual double speed() { return 0; }
    // Gives back all three requests.
    virtual void onEnter();
    virtual void noNeededParts();
    virtual void pause() {}
    virtual void resume() {}
    virtual void markBad();
    virtual void reportBad() { markBad(); }
    virtual void reportBadIfActive() {}
    virtual void seenAgain();
    virtual bool tryConnect() { return false; }
    virtual void requestBlocks() {}
    virtual void holdConnection(ConnectionInterface* connection) { (void)connection; }
    // The connected rule: a stale bitmap is asked for (WaitForChunksBQ),
    // or counts as full when it cannot be; then OnQueue when the peer has
    // a needed crumb, else noNeededParts.
    virtual void connected(ConnectionInterface* connection);
    virtual bool uploadAccepted();
    virtual void bitmapChanged() {}
    virtual bool queued(ConnectionInterface* connection) { (void)connection; return false; }
    virtual void connectionClosed();
    virtual void dataReceived(ConnectionInterface* connection) { (void)connection; }
    virtual bool error(ConnectionInterface* connection) { (void)connection; return false; }
    // The queue-rank rule: from the source's connection, or from its peer
    // while it has none, the rank is taken.
    virtual void queueDataReceived(ConnectionInterface* connection, int rank);
    virtual bool peerGone(UserMeta* peer);
    virtual bool tick(int elapsedMs) { (void)elapsedMs; return true; }
    virtual bool announcesCrumbs() { return false; }
    virtual bool isHordePartner() { return false; }

    int code() const { return code_; }

protected:
    // Whether conn is from the source's peer.
    bool fromPeer(ConnectionInterface* connection) const;
    bool isOwnConnection(ConnectionInterface* connection) const;
    // Posts OpenDLSlotMQM for the peer on the source's connection (the
    // message takes its own reference), then switches to next.
    void giveSlotBackAndSwitch(FileSourceState* next);

    FileSource* source_;
    int code_;
};

// Holds the source's connection (one reference) while it lives. kind 1
// registers as a user instead; every state here is built with kind 0.
class PeerInterestedFSS : public FileSourceState {
public:
    PeerInterestedFSS(FileSource* source, int code, int kind = 0);
    // Gives the reference back while the source still uses the held
    // connection.
    ~PeerInterestedFSS() override;
    void holdConnection(ConnectionInterface* connection) override;
    void connected(ConnectionInterface* connection) override;

protected:
    int kind_;
    ConnectionInterface* held_ = nullptr;
};

class FSS_Unasked : public FileSourceState {
public:
    explicit FSS_Unasked(FileSource* source) : FileSourceState(source, 0) {}
    // Always true. Nothing at maxCon + 2 connections; a listed peer goes
    // straight to OnQueue; else the pool's permit is used up and the peer
    // dialled.
    bool tryConnect() override;
    void connectionClosed() override {}
    void queueDataReceived(ConnectionInterface* connection, int rank) override;
};

class FSS_WaitForConnection : public FileSourceState {
public:
    static constexpr int kTimeoutMs = 240000;
    explicit FSS_WaitForConnection(FileSource* source) : FileSourceState(source, 1) {}
    bool tick(int elapsedMs) override;

private:
    int timerMs_ = 0;
};

class FSS_WaitForChunksBQ : public PeerInterestedFSS {
public:
    explicit FSS_WaitForChunksBQ(FileSource* source) : PeerInterestedFSS(source, 2) {}
    void bitmapChanged() override;
    bool error(ConnectionInterface* connection) override;
};

class FSS_OnQueue : public FileSourceState {
public:
    static constexpr int kTimeoutMs = 900000;
    static constexpr int kNewerPeerTimeoutMs = 10800000;
    // Holds the connection and joins the source list (the upload request
    // goes out on the first join for the peer).
    explicit FSS_OnQueue(FileSource* source);
    // Leaves the list; gives the reference back while the source still
    // uses the held connection.
    ~FSS_OnQueue() override;
    void pause() override;
    bool tryConnect() override { return false; }
    // Gives back the reference it held and stays in the queue.
    void connectionClosed() override;
    void queueDataReceived(ConnectionInterface* connection, int rank) override;
    bool tick(int elapsedMs) override;
    bool announcesCrumbs() override { return true; }
    bool isHordePartner() override;

    uint32_t membership() const { return membership_; }

private:
    int timerMs_ = 0;
    ConnectionInterface* held_ = nullptr;
    uint32_t membership_ = 0;  // the source list's generation; 0: none
};

class FSS_WaitForChunks : public PeerInterestedFSS {
public:
    explicit FSS_WaitForChunks(FileSource* source, int kind = 0) : PeerInterestedFSS(source, 4, kind) {}
    void markBad() override;
    void reportBadIfActive() override { markBad(); }
    void bitmapChanged() override;
    bool queued(ConnectionInterface* connection) override;
    bool error(ConnectionInterface* connection) override;
};

class FSS_Transfering : public PeerInterestedFSS {
public:
    static constexpr int kIdleMs = 180000;
    // A source takes a request of one more than this many times slower.
    static constexpr double kTakeOverRatio = 1.5;
    explicit FSS_Transfering(FileSource* source, int kind = 0);
    ~FSS_Transfering() override;
    int weight() override { return 6; }
    // The connection's receive rate, bytes per ms.
    double speed() override;
    void onEnter() override { requestBlocks(); }
    void noNeededParts() override;
    void pause() override;
    void markBad() override;
    void reportBadIfActive() override { markBad(); }
    void requestBlocks() override;
    bool uploadAccepted() override;
    void bitmapChanged() override { requestBlocks(); }
    bool queued(ConnectionInterface* connection) override;
    void dataReceived(ConnectionInterface* connection) override;
    bool error(ConnectionInterface* connection) override;
    bool peerGone(UserMeta* peer) override { (void)peer; return false; }
    bool tick(int elapsedMs) override;
    bool announcesCrumbs() override { return true; }
    bool isHordePartner() override;

    // Request i from a source more than 1.5 times slower, for a range
    // this peer has; false when none gives one.
    bool takeOver(int i);

private:
    int idleMs_ = 0;
    bool firstRequestSent_ = false;
};

class FSS_BadSource : public FileSourceState {
public:
    explicit FSS_BadSource(FileSource* source) : FileSourceState(source, 6) {}
    bool tick(int elapsedMs) override { (void)elapsedMs; return false; }
    bool uploadAccepted() override { return false; }
    void connectionClosed() override {}
};

class FSS_Gone : public FileSourceState {
public:
    static constexpr int kBaseTimeoutMs = 600000;
    static constexpr double kBackoff = 2.4;
    // Time-outs before the source is given up.
    static constexpr int kMaxRetries = 6;
    explicit FSS_Gone(FileSource* source);
    void seenAgain() override;
    void connected(ConnectionInterface* connection) override;
    void connectionClosed() override {}
    bool tick(int elapsedMs) override;

    int64_t timeoutMs() const { return timeoutMs_; }

private:
    int64_t timerMs_ = 0;
    int64_t timeoutMs_;
};

class FSS_NoNeededParts : public FileSourceState {
public:
    explicit FSS_NoNeededParts(FileSource* source) : FileSourceState(source, 8) {}
    bool tick(int elapsedMs) override;
    void bitmapChanged() override;
    bool uploadAccepted() override;
    void connectionClosed() override {}
    bool announcesCrumbs() override { return true; }
    bool isHordePartner() override;
};

class FSS_Paused : public FileSourceState {
public:
    explicit FSS_Paused(FileSource* source) : FileSourceState(source, 11) {}
    void resume() override;
    void pause() override {}
    void queueDataReceived(ConnectionInterface* connection, int rank) override { (void)connection; (void)rank; }
    bool tryConnect() override { return false; }
};
