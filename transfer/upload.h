// Uploads: one file served to one peer. An upload keeps up to three byte
// ranges [start, end) the peer asked for (range 1 is the one being sent),
// reads the next block from disk and sends it on the peer's connection,
// and sizes its blocks by its speed.
//   Upload          the base: records, priority, speed and block size
//   VNLUpload       a complete shared file, data messages on a TCP
//                   connection (UploadPacket)
//   PartUpload      a file still being downloaded, read from its partial
//                   file (or, once it completed, from the incoming folder)
//   VNPUpload,      the same two over a UDP peer stream: blocks of at most
//   VNPPartUpload   1280 bytes, queued raw on the stream
// Each sent block's packet asks for the next one (onSent), so an upload
// keeps about two blocks queued. An upload whose ranges are done, whose
// connection is gone, or that cannot read its file, is ended through the
// upload slots that hold it.
//
// Ownership: uploads are reference counted; the slot holds one reference,
// every queued packet of the upload another. An upload holds one reference
// on its connection (and PartUpload one on its partial file) until it goes.
// Threads: the task thread; the connection pointer is guarded by the
// upload's mutex, which every reader from outside takes.
#pragma once

#include <cstdint>

#include "base/refcounter.h"
#include "meta/filemeta.h"
#include "meta/usermeta.h"
#include "net/packet.h"
#include "zumin/threads/linux/mutex.h"

class ConnectionInterface;
class Download;
class PartialFile;
class zu_file;

// The face protocol-handler plug-ins see of an upload. No virtual
// destructor: plug-ins never delete uploads.
class UploadInterface {
public:
    // Virtual operations in the system's order.
    virtual const char* fileName() = 0;
    virtual uint32_t fileSize() = 0;
    virtual uint32_t crumbCount() = 0;
    // One byte per crumb (1: available) into out; answers the count.
    virtual uint32_t crumbAvailability(uint8_t* out) = 0;
    // The bytes [start, end) of the file into buffer.
    virtual bool fillBuffer(char* buffer, uint32_t start, uint32_t end) = 0;
    // priority += value; answers the new priority.
    virtual int addPriority(int value) = 0;

protected:
    ~UploadInterface() = default;
};

class Upload : public RefCounter, public UploadInterface {
public:
    // Bytes of a block when made, and per 1 byte/ms of speed.
    static constexpr int kBlockBytes = 10240;
    // Speed is measured once more than this many ms have gathered.
    static constexpr int kSampleMs = 2000;

    Upload(const FileMeta& file, const UserMeta& peer);
    // "End Upload: %s" (file name) in the log.
    ~Upload() override;

    // Virtual operations in the system's order, after RefCounter's.
    virtual void updatePriority();
    virtual int priority();
    virtual void setPaused(bool paused);
    virtual bool setClosed(bool closed) = 0;
    virtual ConnectionInterface* connection();
    // Task thread, from the upload slot: speed and block size.
    virtual void tick(int elapsedMs);
    virtual bool connectionLost(ConnectionInterface* connection);
    virtual void addRequest(uint32_t start1, uint32_t start2, uint32_t start3, uint32_t end1, uint32_t end2,
                            uint32_t end3);
    // True while the upload goes on.
    virtual bool sendNextBlock();
    const char* fileName() override;
    uint32_t fileSize() override;
    uint32_t crumbCount() override;
    uint32_t crumbAvailability(uint8_t* out) override;
    bool fillBuffer(char* buffer, uint32_t start, uint32_t end) override;
    int addPriority(int value) override;

    const Hash128& fileHash() const { return file_.fileHash(); }
    const UserMeta& peer() const { return peer_; }
    bool paused() const { return paused_; }
    uint32_t sentBytes() const { return bytesSent_; }
    void addSentBytes(uint32_t bytes) { bytesSent_ += bytes; }
    int blockSize() const { return blockSize_; }
    // Bytes per millisecond.
    double speed() const { return speed_; }

protected:
    FileMeta file_;
    UserMeta peer_;
    int32_t priority_ = 0;
    bool paused_ = false;
    uint32_t bytesSent_ = 0;  // data packets' bytes written, headers included
    int32_t blockSize_ = kBlockBytes;
    double speed_ = 0;
    double samples_[3] = {0, 0, 0};  // bytes per ms
    int32_t sampleIndex_ = 0;
    uint32_t bytesAtSample_ = 0;
    int32_t sinceSampleMs_ = 0;
};

class VNLUpload : public Upload {
public:
    // Bytes of file data in one data message at most, whatever the speed.
    static constexpr uint32_t kMaxBlockBytes = 184320;
    // Bytes sent before the priority starts to drop.
    static constexpr uint32_t kFullPriorityBytes = 9728000;

    // peer null: the connection's peer record. Takes the open file (owned,
    // may be null) and one reference on the connection.
    VNLUpload(const FileMeta& file, const UserMeta* peer, zu_file* openFile, ConnectionInterface* connection,
              uint32_t start1, uint32_t start2, uint32_t start3, uint32_t end1, uint32_t end2, uint32_t end3);
    // Reports the bytes sent to the shared-file store; closes the file and
    // gives the connection back.
    ~VNLUpload() override;

    int priority() override;
    void setPaused(bool paused) override;
    bool setClosed(bool closed) override;
    ConnectionInterface* connection() override;
    bool connectionLost(ConnectionInterface* connection) override;
    void addRequest(uint32_t start1, uint32_t start2, uint32_t start3, uint32_t end1, uint32_t end2,
                    uint32_t end3) override;
    bool sendNextBlock() override;
    using Upload::fillBuffer;
    // Virtual operations after those of Upload.
    // length bytes from the position into buffer.
    virtual bool fillBuffer(char* buffer, int length);
    virtual bool dataAvailable() { return true; }

    uint32_t position() const { return position_; }
    uint32_t rangeStart(int i) const { return starts_[i]; }
    uint32_t rangeEnd(int i) const { return ends_[i]; }

protected:
    // How a block goes out: a data message or a stream block.
    enum class Form { kFrame, kStream };
    // The steps of sending one block of at most maxLength bytes (0: the
    // block size) in the given form.
    bool sendBlock(int maxLength, Form form);
    // The upload's end: every slot that holds it ends it.
    void finish();
    // Reads length bytes at the position from an open file.
    bool readOpenFile(char* buffer, int length);

    zu_file* openFile_;  // owned; null while closed
    uint32_t starts_[3] = {0, 0, 0};
    uint32_t ends_[3] = {0, 0, 0};
    uint32_t lastStart_ = 0;  // the range most recently sent in full
    uint32_t lastEnd_ = 0;
    uint32_t position_ = 0;  // next byte of range 1
    ConnectionInterface* connection_;  // one reference; guarded by mutex_
    bool connectionLost_ = false;
    zu_mutex mutex_;
};

class PartUpload : public VNLUpload {
public:
    // No open file: it reads through the download's partial file, on which
    // it holds one reference. Paused while the partial file completes.
    PartUpload(const FileMeta& file, const UserMeta* peer, Download* download, ConnectionInterface* connection,
               uint32_t start1, uint32_t start2, uint32_t start3, uint32_t end1, uint32_t end2, uint32_t end3);
    ~PartUpload() override;

    using VNLUpload::fillBuffer;
    bool fillBuffer(char* buffer, int length) override;
    // While the partial file is active or completed.
    bool dataAvailable() override;

protected:
    PartialFile* partial_ = nullptr;  // one reference
    bool completedFile_ = false;      // reading the moved, completed file
};

// A complete shared file over a UDP peer stream.
class VNPUpload : public VNLUpload {
public:
    // Bytes of file data in one stream block.
    static constexpr int kStreamBlockBytes = 1280;

    using VNLUpload::VNLUpload;
    bool sendNextBlock() override;
};

// A file still being downloaded, over a UDP peer stream.
class VNPPartUpload : public PartUpload {
public:
    using PartUpload::PartUpload;
    bool sendNextBlock() override;
};

// The data message of an upload on a TCP connection: protocol byte 0xE3,
// opcode 0x46, file hash, u32 start, u32 end, data. Holds one reference on
// its upload; the bytes it writes count as the upload's bytes sent.
class UploadPacket : public TCPPacket {
public:
    UploadPacket(int bodyLength, Upload* upload);
    ~UploadPacket() override;

    int writeTo(zu_socket* socket, int& count) override;
    // The upload's next block.
    void onSent() override;

private:
    Upload* upload_;  // one reference
};
