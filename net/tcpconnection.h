// TCPConnection: the framed TCP stream every TCP protocol of the client runs
// on (peer connections, the server connection, the front end's control
// connection are subclasses). Each pool round it reads frames with its
// reader packet, hands the first complete message to handleFirstMessage and
// every later one to handleMessage, and writes the packets of its send
// queue, all within the byte budgets.
//
// Per round: at most two read steps and at most two completed packets, so
// that one busy connection cannot hold the task thread. A read step that
// moved nothing because the receive budget is spent is no work, so a
// throttled connection does not keep the task thread at 1 ms passes.
//
// Outgoing connections are dialled by connect() on a connect thread (see
// net/connectqueue.h): a non-blocking connect, then a wait of at most
// kConnectWaitMs for writability. On success the connection leaves its
// connect queue and only then joins the socket pool, which owns it from
// that moment (handOver); on failure onConnectFailed runs there and the
// connect thread deletes the object.
//
// Threads: doTask, the steps, the handlers and onConnected run on the task
// thread; connect and onConnectFailed on the connect thread, before the
// pool knows the connection, so nothing else touches it meanwhile.
// queuePacket may be called from any thread: the send queue's own mutex
// guards it, held only to append, look at or unlink the head.
// Ownership: the connection owns its reader and every queued packet.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/list.h"
#include "net/connection.h"
#include "zumin/string/zustring.h"

class ConnectQueue;
class TaskPacer;
class TCPPacket;
class TCPReadPacket;
class zu_file;

class TCPConnection : public ClockedConnection {
public:
    // How long a dial waits for its connect to complete (ms).
    static constexpr int kConnectWaitMs = 8000;
    // The dial looks at its clock (and at a cancel) at least this often (ms).
    static constexpr int kConnectSliceMs = 100;

    // Outgoing: the peer's raw IPv4 (first octet lowest) and port; no
    // socket until connect.
    TCPConnection(uint32_t ipv4, int port, uint8_t protocolByte);
    // Accepted: owns the socket; peer IPv4 and port 0 until a subclass sets
    // them.
    TCPConnection(zu_socket* socket, uint8_t protocolByte);
    // Deletes every queued packet (without onSent) and the reader.
    ~TCPConnection() override;

    // Virtual operations in the system's order: those of Connection ...
    bool doTask() override;
    // Connection::attach; once attached, an outgoing connection that
    // connected is told onConnected.
    bool attach(SocketPool* pool) override;
    const char* describe(zu_str& text) override;  // "TCP"
    // ... then its own.
    // Every message after the first; false drops the connection. Here:
    // "Unknown msg from TCPConnection: %d\n" in verbose mode, keep.
    virtual bool handleMessage(int opcode, zu_file* stream);
    // The first message: 2 drops, anything else keeps. Here: handleMessage,
    // then 1.
    virtual int handleFirstMessage(int opcode, zu_file* stream);
    // Three queries nothing in the system calls or overrides.
    virtual bool reservedQuery1() { return false; }
    virtual bool reservedQuery2() { return false; }
    virtual bool reservedQuery3() { return true; }
    // Task thread, once an outgoing connection is attached to the pool.
    virtual void onConnected() {}
    // Connect thread, when the connect failed, just before the object is
    // deleted.
    virtual void onConnectFailed() {}
    // Connect thread. True once connected and handed to the pool (or when
    // the connection already had a socket). An override must end a success
    // with handOver(pool), so that the queue lets go before the pool takes
    // the connection.
    virtual bool connect(SocketPool* pool);
    // The dotted text of the peer IPv4, without the port.
    virtual const char* addressText();
    // Any thread; the connection owns the packet from now on. A close
    // marker ends the connection once every packet before it has gone.
    virtual void queuePacket(TCPPacket* packet);

    // Replaces the reader (the old one is deleted); null is ignored.
    void setReadPacket(TCPReadPacket* reader);
    // The next doTask ends the connection.
    void setClosing() { closing_ = true; }
    // While paused, no frame is read (writes go on); a frame a step has
    // just handed over is the last one until reading resumes.
    void setReadPaused(bool paused) { readPaused_ = paused; }
    bool readPaused() const { return readPaused_; }
    bool closing() const { return closing_; }
    bool connected() const { return connected_; }
    uint32_t peerIp() const { return peerIp_; }
    int peerPort() const { return peerPort_; }
    // Packets waiting in the send queue.
    int queuedPackets() const { return sendQueue_.count(); }
    // Bytes of the packets waiting in the send queue (their lengths, the
    // part already sent of the head included). Any thread.
    int64_t queuedBytes() const { return queuedBytes_.load(); }

    // Any thread: a dial still waiting gives up within kConnectSliceMs.
    void cancelConnect() { connectCancelled_.store(true); }

    // The clock the dials read while they wait (tests hand in their own);
    // null restores the system's. Not owned.
    static void setConnectClock(TaskPacer* clock);

protected:
    friend class ConnectQueue;

    // One read and one send step (see the .cpp); true when the step counts
    // towards work.
    bool readStep();
    bool sendStep();
    // The peer IPv4 and the address text together.
    void setPeerIp(uint32_t ipv4);
    void setPeerPort(int port) { peerPort_ = port; }
    // Tells the connect queue (if any) that this connect is over; call it
    // before anything that lets the pool have the connection.
    void leaveQueue();
    // leaveQueue, then SocketPool::add: from here on the pool owns this.
    void handOver(SocketPool* pool);
    // The body of connect: the socket is opened with option (0: none) and
    // the port-sharing option when reusePort, bound to localPort (0: any)
    // before its non-blocking connect.
    bool dial(SocketPool* pool, int option, int localPort, bool reusePort);
    // Appends to / unlinks from the send queue, keeping queuedBytes.
    void appendToQueue(TCPPacket* packet);
    void unlinkFromQueue(TCPPacket* packet);

    bool firstMessageSeen_ = false;
    bool closing_ = false;
    bool connected_ = false;
    bool readPaused_ = false;
    TCPReadPacket* reader_;  // owned
    LLsafe sendQueue_;       // TCPPacket*, owned
    uint32_t peerIp_ = 0;
    int32_t peerPort_ = 0;
    zu_str addressText_;
    // Set by the connect queue while the connect is waiting or running.
    ConnectQueue* queue_ = nullptr;
    std::atomic<bool> connectCancelled_{false};
    std::atomic<int64_t> queuedBytes_{0};
};
