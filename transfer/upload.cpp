/*
 * Sends requested ranges of a file to a peer, block by block, from a shared file or from a
 * download still in progress. addRequest stores up to three ranges, sendBlock builds a packet at
 * the current position and queues it, and for framed packets onSent asks for the next block, so
 * the upload drives itself. tick turns the sent bytes or the connection's rate into a speed and a
 * block size. Once no range is left or a read fails, the upload reports itself finished to the
 * pool; after that it may be deleted, so callers must stop on a false result.
 */
#include "transfer/upload.h"

#include <cstring>

#include "app/appui.h"
#include "base/list.h"
#include "library/localstore.h"
#include "meta/report.h"
#include "meta/serializable.h"
#include "net/connectioninterface.h"
#include "serverless/vnpconnection.h"
#include "transfer/download.h"
#include "transfer/partialfile.h"
#include "transfer/transfergateway.h"
#include "transfer/transferprefs.h"
#include "transfer/uploadpool.h"
#include "transfer/uploadslot.h"
#include "zumin/error.h"
#include "zumin/file/filesystem.h"
#include "zumin/file/linux/open.h"

namespace {

constexpr uint8_t kDataOpcode = 0x46;
constexpr uint8_t kStreamBlockOpcode = 0x7A;
constexpr uint8_t kProtocol = 0xE3;
// Opcode, file hash, u32 start, u32 end.
constexpr int kDataHeaderBytes = 25;
// Opcode, u32 start.
constexpr int kStreamHeaderBytes = 5;
// Bytes the frame places ahead of its body in the payload. File data in a framed packet therefore
// starts at 5 + 25 = 30.
constexpr int kFrameHeaderBytes = 5;

// An explicit peer wins over the one known to the connection; with neither, the upload gets an
// empty record. The result is a copy, so it does not depend on the connection's lifetime.
UserMeta peerOf(const UserMeta* peer, ConnectionInterface* connection) {
    if (peer) return *peer;
    const UserMeta* own = connection ? connection->userMeta() : nullptr;
    return own ? *own : UserMeta();
}


}  // namespace

// ---------------------------------------------------------------- Upload

Upload::Upload(const FileMeta& file, const UserMeta& peer) : file_(file), peer_(peer) {}

Upload::~Upload() {
    if (AppUI* ui = AppUI::current()) ui->log("End Upload: %s", file_.fileName());
}

void Upload::updatePriority() { priority_ = 0; }

int Upload::priority() { return priority_; }

void Upload::setPaused(bool) {}

ConnectionInterface* Upload::connection() { return nullptr; }

// Time adds up until it exceeds kSampleMs, then one sample is taken. With a connection its own
// rate is used; otherwise the speed is the mean of the last three samples in bytes per
// millisecond, so 3000 bytes in 1000 ms count as 3.
void Upload::tick(int elapsedMs) {
    sinceSampleMs_ += elapsedMs;
    if (sinceSampleMs_ <= kSampleMs) return;
    if (ConnectionInterface* c = connection()) {
        speed_ = c->outRate();
    } else {
        samples_[sampleIndex_] = double(bytesSent_ - bytesAtSample_) / sinceSampleMs_;
        sampleIndex_ = (sampleIndex_ + 1) % 3;
        speed_ = (samples_[0] + samples_[1] + samples_[2]) / 3;
    }
    sinceSampleMs_ = 0;
    bytesAtSample_ = bytesSent_;
    // Faster peers get larger blocks: speed 0 gives one kBlockBytes, speed 20 gives three.
    // sendBlock still applies its upper limit.
    blockSize_ = static_cast<int32_t>((speed_ / 10 + 1) * kBlockBytes);
}

bool Upload::connectionLost(ConnectionInterface*) { return false; }

void Upload::addRequest(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

bool Upload::sendNextBlock() { return true; }

const char* Upload::fileName() { return file_.fileName(); }

uint32_t Upload::fileSize() { return file_.size(); }

uint32_t Upload::crumbCount() { return static_cast<uint32_t>(file_.crumbCount()); }

// Marks every crumb as present, as for a complete file. The buffer must hold crumbCount() bytes;
// with null only the count is returned.
uint32_t Upload::crumbAvailability(uint8_t* out) {
    const uint32_t n = crumbCount();
    if (out) memset(out, 1, n);
    return n;
}

bool Upload::fillBuffer(char*, uint32_t, uint32_t) { return false; }

int Upload::addPriority(int value) {
    priority_ += value;
    return priority_;
}

// ---------------------------------------------------------------- VNLUpload

VNLUpload::VNLUpload(const FileMeta& file, const UserMeta* peer, zu_file* openFile, ConnectionInterface* connection,
                     uint32_t start1, uint32_t start2, uint32_t start3, uint32_t end1, uint32_t end2, uint32_t end3)
    : Upload(file, peerOf(peer, connection)), openFile_(openFile), connection_(connection) {
    // One reference is held until the destructor releases it or connectionLost drops it. The open
    // file is owned too and deleted at the end.
    if (connection_) connection_->retain();
    if (AppUI* ui = AppUI::current()) ui->log("Start VNLUpload: %s %s", file_.fileName(), peer_.name());
    // Named with its class because a virtual call made here would not reach a derived class
    // anyway.
    VNLUpload::addRequest(start1, start2, start3, end1, end2, end3);
}

VNLUpload::~VNLUpload() {
    if (AppUI* ui = AppUI::current()) ui->log("End VNLUpload: %s %s", file_.fileName(), peer_.name());
    if (TransferGateway* gateway = TransferGateway::current())
        gateway->accessGateway().addSentBytes(file_.fileHash(), static_cast<int32_t>(bytesSent_));
    delete openFile_;
    openFile_ = nullptr;
    ConnectionInterface* c;
    {
        // The pointer is taken out under the lock and released outside it, so the release does not
        // run with the mutex held. After connectionLost it is null and nothing is released.
        zu_mutex_guard hold(mutex_);
        c = connection_;
        connection_ = nullptr;
    }
    if (c) c->release();
}

int VNLUpload::priority() {
    if (bytesSent_ <= kFullPriorityBytes) return priority_;
    // After kFullPriorityBytes the upload ranks one lower: 10 becomes 9. Values of 30000 and above
    // are exempt.
    return priority_ < 30000 ? priority_ - 1 : priority_;
}

// Only the change from paused to running goes past the first test. If the data is not available
// then, the upload stays paused.
void VNLUpload::setPaused(bool paused) {
    if (!paused_ || paused) {
        paused_ = paused;
        return;
    }
    if (!dataAvailable()) return;
    paused_ = false;
    // While paused, sendBlock queues nothing, so the chain kept going by sent packets has stopped
    // and must be started again, here with two blocks. The second is sent only after a true
    // result, since false means the upload is finished and may be gone.
    if (sendNextBlock()) sendNextBlock();
}

bool VNLUpload::setClosed(bool closed) {
    if (closed) {
        // Paused before the file is deleted, so that no block is read from it afterwards.
        setPaused(true);
        delete openFile_;
        openFile_ = nullptr;
        return true;
    }
    // Reopened before the pause ends, because setPaused(false) may read and send at once. If
    // opening fails, the first read fails and ends the upload.
    if (!openFile_) openFile_ = zu_open(file_.path().c_str(), 1);
    setPaused(false);
    return true;
}

ConnectionInterface* VNLUpload::connection() {
    zu_mutex_guard hold(mutex_);
    return connection_;
}

bool VNLUpload::connectionLost(ConnectionInterface* connection) {
    zu_mutex_guard hold(mutex_);
    // Compared by identity, so news about another connection changes nothing and answers false.
    if (!connection || connection != connection_) return false;
    // The connection is going away: its reference goes with it.
    connectionLost_ = true;
    connection_ = nullptr;
    return true;
}

void VNLUpload::addRequest(uint32_t start1, uint32_t start2, uint32_t start3, uint32_t end1, uint32_t end2,
                           uint32_t end3) {
    const uint32_t starts[3] = {start1, start2, start3};
    const uint32_t ends[3] = {end1, end2, end3};
    for (int i = 0; i < 3; ++i) {
        // An empty or reversed range becomes 0,0, the mark for an unused place.
        const bool valid = starts[i] < ends[i];
        starts_[i] = valid ? starts[i] : 0;
        ends_[i] = valid ? ends[i] : 0;
    }
    // A range asked again right after it was sent in full goes last, empty.
    for (int i = 0; i < 3; ++i) {
        // If 0..100 was just sent and 0..100, 100..200, 200..300 are asked, the list becomes
        // 100..200, 200..300 and empty.
        if (starts_[i] != lastStart_ || ends_[i] != lastEnd_) continue;
        for (int j = i; j < 2; ++j) {
            starts_[j] = starts_[j + 1];
            ends_[j] = ends_[j + 1];
        }
        starts_[2] = 0;
        ends_[2] = 0;
        break;
    }
    // A position strictly inside the first range is kept, so a repeated request does not restart
    // it: at 150, a request for 100..200 goes on from 150. Otherwise sending begins at the start
    // of the range.
    if (!(starts_[0] < position_ && position_ < ends_[0])) position_ = starts_[0];
}

bool VNLUpload::sendNextBlock() { return sendBlock(0, Form::kFrame); }

void VNLUpload::finish() { UploadPool::instance().uploadFinished(this); }

// True means the upload goes on, even if it is paused and nothing was queued. False means finish
// was called, and no member may be touched after that.
bool VNLUpload::sendBlock(int maxLength, Form form) {
    if (paused_) return true;
    ConnectionInterface* c = connection();
    // With all ranges used up, position and end are both 0, so this test also ends an upload that
    // has nothing more to send.
    if (position_ == ends_[0] || connectionLost_ || !c) {
        finish();
        return false;
    }
    uint32_t length = ends_[0] - position_;
    uint32_t blockEnd = ends_[0];
    // A positive maxLength replaces the block size that follows the speed. With a cap of 10000,
    // the range 0..25000 goes out as 0..10000, 10000..20000 and 20000..25000.
    uint32_t cap = static_cast<uint32_t>(maxLength > 0 ? maxLength : blockSize_);
    if (cap > kMaxBlockBytes) cap = kMaxBlockBytes;
    if (cap < length) {
        length = cap;
        blockEnd = position_ + cap;
    }

    Packet* packet = nullptr;
    bool filled = false;
    if (form == Form::kFrame) {
        auto* frame = new UploadPacket(kDataHeaderBytes + int(length), this);
        zu_file* out = &frame->payload();
        writeU8(out, kDataOpcode);
        out->write(file_.fileHash().data, 16);
        writeU32(out, position_);
        writeU32(out, blockEnd);
        filled = fillBuffer(frame->payload().memory_at(kFrameHeaderBytes + kDataHeaderBytes), int(length));
        // fillBuffer writes straight into the payload's memory and does not move its position, so
        // the position is set behind the data before finalize; 1000 bytes of data put it at 1030.
        out->seek(unsigned(kFrameHeaderBytes + kDataHeaderBytes) + length);
        frame->finalize();
        packet = frame;
    } else {
        auto* block = new VNPPacket(kStreamHeaderBytes + int(length), this);
        zu_file* out = &block->payload();
        writeU8(out, kStreamBlockOpcode);
        writeU32(out, position_);
        filled = fillBuffer(block->payload().memory_at(kStreamHeaderBytes), int(length));
        packet = block;
    }
    // Only a stream takes stream blocks.
    auto* stream = form == Form::kStream ? dynamic_cast<VNPConnection*>(c) : nullptr;
    if (!filled || (form == Form::kStream && !stream)) {
        META_PRINT_VERBOSE("Problem Uploading (%d,%d)\n", int(position_), int(blockEnd));
        // The packet is deleted only after finish, because the reference it holds keeps this
        // upload alive during the call.
        finish();
        // The packet's reference may be the last one: nothing after this.
        delete packet;
        return false;
    }

    // Advanced when the block is queued, not when it is delivered, so two blocks can be under way
    // without overlapping.
    position_ = blockEnd;
    if (stream)
        stream->queueRawPacket(static_cast<VNPPacket*>(packet));
    else
        c->send(packet, false);
    if (position_ < ends_[0]) return true;
    // The finished range is remembered for addRequest and the others move up. After 0..100 with
    // 100..200 waiting, the position becomes 100; with none waiting it becomes 0, and the next
    // call finishes the upload.
    lastStart_ = starts_[0];
    lastEnd_ = ends_[0];
    for (int j = 0; j < 2; ++j) {
        starts_[j] = starts_[j + 1];
        ends_[j] = ends_[j + 1];
    }
    starts_[2] = 0;
    ends_[2] = 0;
    position_ = starts_[0];
    return true;
}

bool VNLUpload::fillBuffer(char* buffer, int length) { return readOpenFile(buffer, length); }

// Reads at position_, so it must run before sendBlock advances it. A short read counts as failure,
// and file exceptions are caught here and become false.
bool VNLUpload::readOpenFile(char* buffer, int length) {
    if (!openFile_) {
        META_PRINT("File NULL in VNLUpload::fillBuffer");
        return false;
    }
    if (!buffer) {
        META_PRINT("Buf NULL in VNLUpload::fillBuffer");
        return false;
    }
    try {
        openFile_->seek(position_);
        int n = openFile_->read(buffer, static_cast<unsigned>(length));
        if (n != length) {
            META_PRINT_VERBOSE("Not all read: %d + (%d/%d) %s\n", int(position_), n, length, file_.fileName());
            return false;
        }
    } catch (zu_err&) {
        META_PRINT_VERBOSE("Exception %d + %d %s\n", int(position_), length, file_.fileName());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- PartUpload

PartUpload::PartUpload(const FileMeta& file, const UserMeta* peer, Download* download,
                       ConnectionInterface* connection, uint32_t start1, uint32_t start2, uint32_t start3,
                       uint32_t end1, uint32_t end2, uint32_t end3)
    : VNLUpload(file, peer, nullptr, connection, start1, start2, start3, end1, end2, end3),
      partial_(download ? download->partialFile() : nullptr) {
    if (!partial_) return;
    partial_->retain();
    // A file being completed cannot be read for now, so the upload starts paused; setPaused(false)
    // takes effect once dataAvailable answers true.
    if (partial_->state() == PartialFile::kCompleting) paused_ = true;
}

PartUpload::~PartUpload() {
    if (partial_) partial_->release();
}

bool PartUpload::dataAvailable() {
    if (!partial_) return false;
    const int state = partial_->state();
    return state == PartialFile::kActive || state == PartialFile::kCompleted;
}

// Reads from the partial file until that reports completion, then switches for good to the
// completed file and reads the same block from there. Any false makes sendBlock end the upload.
bool PartUpload::fillBuffer(char* buffer, int length) {
    if (completedFile_) return readOpenFile(buffer, length);
    if (!partial_ || !buffer) return false;
    switch (partial_->read(buffer, position_, position_ + static_cast<uint32_t>(length))) {
    case PartialFile::kReadDone:
        return true;
    case PartialFile::kCompleted: {
        // Read where the completion moved it; a name never makes a path.
        const zu_str path = partial_->completedPath();
        zu_file* f = path.is_empty() ? nullptr : zu_open(path.c_str(), 1);
        if (!f) {
            META_PRINT_VERBOSE("Part done but not found\n");
            return false;
        }
        delete openFile_;
        openFile_ = f;
        completedFile_ = true;
        return readOpenFile(buffer, length);
    }
    case PartialFile::kRemoved:
        META_PRINT_VERBOSE("Part File error\n");
        return false;
    case PartialFile::kReadUnavailable:
        META_PRINT_VERBOSE("Part not there\n");
        return false;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- over a stream

bool VNPUpload::sendNextBlock() { return sendBlock(kStreamBlockBytes, Form::kStream); }

bool VNPPartUpload::sendNextBlock() { return sendBlock(VNPUpload::kStreamBlockBytes, Form::kStream); }

// ---------------------------------------------------------------- UploadPacket

UploadPacket::UploadPacket(int bodyLength, Upload* upload) : TCPPacket(bodyLength, kProtocol), upload_(upload) {
    // Keeps the upload alive while the packet waits to be sent, even after the pool has let it go.
    if (upload_) upload_->retain();
}

UploadPacket::~UploadPacket() {
    if (upload_) upload_->release();
}

int UploadPacket::writeTo(zu_socket* socket, int& count) {
    const int before = count;
    const int r = TCPPacket::writeTo(socket, count);
    // Counts what this call really wrote, so a packet sent in pieces is added piece by piece: a
    // count going from 100 to 1500 adds 1400. Header bytes are included.
    if (upload_ && count > before) upload_->addSentBytes(static_cast<uint32_t>(count - before));
    return r;
}

void UploadPacket::onSent() {
    if (upload_) upload_->sendNextBlock();
}
