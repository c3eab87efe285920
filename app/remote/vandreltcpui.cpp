/*
 * Turns events of the running client into messages for one attached remote controller, and passes
 * them to the console when no controller takes them or when both should hear. Each message is
 * built in a Body, wrapped into a packet by queueControllerMessage and queued on the controller's
 * connection. The UI side reaches the controller through a pointer guarded by controllerLock_,
 * while GUIController writes straight to its own connection. Downloads and upload slots are named
 * by small numbers that must be forgotten when the object goes. Periodic status comes from a task
 * on the task thread, which is handed over for deletion through retire().
 */
#include "app/remote/vandreltcpui.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "app/admin_settings.h"
#include "app/application.h"
#include "app/hybridui.h"
#include "app/remote/vandrelcontroller.h"
#include "library/localstore.h"
#include "meta/filemeta.h"
#include "meta/serializable.h"
#include "meta/usermeta.h"
#include "net/connectionservice.h"
#include "net/hvconnectionservice.h"
#include "net/ownidentity.h"
#include "net/packet.h"
#include "serverless/service.h"
#include "servernet/serverlist.h"
#include "servernet/serverpool.h"
#include "servernet/vandrelgateway.h"
#include "transfer/dlpool.h"
#include "transfer/dlprogress.h"
#include "transfer/download.h"
#include "transfer/partialfile.h"
#include "transfer/transfergateway.h"
#include "transfer/transferprefs.h"
#include "transfer/uploadpool.h"
#include "transfer/uploadslot.h"
#include "zumin/file/filesystem.h"
#include "zumin/threads/linux/native_thread.h"

namespace {

constexpr uint8_t kProtocolByte = 0xE3;
// The longest string16 a message carries.
constexpr unsigned kMaxString = 0xFFFE;

// ---- identities ----------------------------------------------------------

zu_mutex identityLock;
// Keyed by address alone, so an object must be forgotten before its memory can be reused;
// otherwise a new object at that address would inherit the old number.
std::map<const void*, uint32_t>* identities = nullptr;  // guarded by identityLock
// Lives on when the map is deleted, so an object named later gets a fresh number instead of
// starting again at 1.
uint32_t nextIdentity = 1;                              // guarded by identityLock

} // namespace

// The first call for an object gives it a number and later calls return the same one, until
// forgetControllerIdentity drops it. Null gives 0, which is not stored. The pointer serves only as
// a key and is not followed.
uint32_t controllerIdentity(const void* object) {
    if (!object) return 0;
    zu_mutex_guard hold(identityLock);
    if (!identities) identities = new std::map<const void*, uint32_t>;
    auto found = identities->find(object);
    if (found != identities->end()) return found->second;
    // 0 names nothing; skip it when the counter wraps.
    if (nextIdentity == 0) nextIdentity = 1;
    uint32_t id = nextIdentity++;
    (*identities)[object] = id;
    return id;
}

// An unknown or null pointer changes nothing. The map itself is freed with its last entry, and the
// next controllerIdentity call builds a new one.
void forgetControllerIdentity(const void* object) {
    zu_mutex_guard hold(identityLock);
    if (!identities) return;
    identities->erase(object);
    if (identities->empty()) {
        delete identities;
        identities = nullptr;
    }
}

// ---- message bodies --------------------------------------------------------

namespace {

// One message's payload as it is written, field by field.
class Body {
public:
    Body() : file_(1024, 4096) {}

    void u8(uint8_t v) { writeU8(&file_, v); }
    void u16(uint16_t v) { writeU16(&file_, v); }
    void u32(uint32_t v) { writeU32(&file_, v); }
    void f32(float v) { writeFloat(&file_, v); }
    // A zero length writes nothing, so p may be null then; str() relies on this for null text.
    void bytes(const void* p, unsigned n) {
        if (n) writeBytes(&file_, p, n);
    }
    // A null hash becomes 16 zero bytes, which keeps the fields after it at their fixed distance.
    void hash(const Hash128* h) {
        static const uint8_t zeros[16] = {};
        bytes(h ? h->data : zeros, 16);
    }
    // A 16-bit length, then the characters without a terminator. Null text is sent as length 0,
    // and text beyond kMaxString is cut so that the length still fits its field.
    void str(const char* text) {
        size_t n = text ? strlen(text) : 0;
        if (n > kMaxString) n = kMaxString;
        u16(static_cast<uint16_t>(n));
        bytes(text, static_cast<unsigned>(n));
    }
    // The write position doubles as the length, so whatever seeks back to overwrite must return to
    // the end, as the two patch methods do.
    unsigned size() { return file_.tell(); }
    // v over the bytes at offset, which were written before.
    void patch16(unsigned offset, uint16_t v) {
        unsigned end = file_.tell();
        file_.seek(offset);
        u16(v);
        file_.seek(end);
    }
    // Serves counts that are known only after the records behind them are written: a 0 is written
    // first and replaced here.
    void patch32(unsigned offset, uint32_t v) {
        unsigned end = file_.tell();
        file_.seek(offset);
        u32(v);
        file_.seek(end);
    }
    // Back to an earlier length (what a failed record left is dropped).
    void cut(unsigned length) { file_.seek(length); }
    // Room for more bytes in one frame (its n counts the number byte too).
    bool fits(int64_t more) { return static_cast<int64_t>(size()) + 1 + more <= kMaxFrameLength; }

    zu_file* file() { return &file_; }
    const char* data() { return file_.memory_at(0); }
    bool sendTo(TCPConnection* to, uint8_t number) {
        return queueControllerMessage(to, number, data(), size());
    }

private:
    zuSelfCleaningRamFile file_;
};

// u32 count, then the records' network forms, stopping before the frame
// would grow too long.
void writeRecords(Body& body, LL* records) {
    // The place of the count is remembered rather than taken as 0, so the records may also follow
    // other fields in the body.
    unsigned countAt = body.size();
    body.u32(0);
    uint32_t written = 0;
    LLIterator it(records);
    while (it.hasNext()) {
        auto* record = static_cast<Meta*>(it.next());
        // Records that do not fit are left out without an error; the count tells how many went in,
        // which may be fewer than the list holds.
        if (!body.fits(record->byteSize())) break;
        unsigned before = body.size();
        if (!record->toNetwork(body.file())) {
            // A failed record may have written some of its bytes already. Going back to its start
            // keeps the body to whole records, matching the count.
            body.cut(before);
            break;
        }
        ++written;
    }
    body.patch32(countAt, written);
}

// The sentinel zu_free_disk_space answers when it cannot ask.
constexpr uint64_t kUnknownFreeSpace = 1099494785025ULL;

// Null while no transfer gateway is current; the senders of shared folders and files then report
// an empty list.
BCPAccessGateway* sharedStore() {
    TransferGateway* gateway = TransferGateway::current();
    return gateway ? &gateway->accessGateway() : nullptr;
}

} // namespace

// Frames one message as the number byte followed by the payload. False means nothing was queued:
// no connection, a frame over kMaxFrameLength, or a failed write. True means queued, not yet
// delivered.
bool queueControllerMessage(TCPConnection* to, uint8_t number, const void* payload, unsigned length) {
    if (!to) return false;
    if (static_cast<int64_t>(length) + 1 > kMaxFrameLength) return false;
    auto* packet = new TCPPacket(static_cast<int>(length) + 1, kProtocolByte);
    zu_file* out = &packet->payload();
    // With length 0 the payload is not touched, so messages without a body may pass null.
    if (!writeU8(out, number) || (length && !writeBytes(out, payload, length))) {
        delete packet;
        return false;
    }
    // Finalizing comes after the last write and before queuing. From queuePacket on, the packet is
    // no longer this function's to delete.
    packet->finalize();
    to->queuePacket(packet);
    return true;
}

// Packs a date in the form of __DATE__ with the day in bits 0 to 7, the month in bits 8 to 15 and
// the years since 2000 above them. "Mar  5 2024" gives 5 | 3 << 8 | 24 << 16 = 1573637. Text that
// does not parse gives 0, which no valid date can produce since the day is at least 1.
uint32_t buildDateField(const char* text) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!text) return 0;
    char word[16] = {};
    unsigned day = 0, year = 0;
    // The width 15 leaves room for the terminator in word, and %u skips the extra blank that
    // __DATE__ puts before a one-digit day.
    if (sscanf(text, "%15s %u %u", word, &day, &year) != 3) return 0;
    unsigned month = 0;
    for (unsigned i = 0; i < 12 && month == 0; ++i)
        if (strncmp(word, months[i], 3) == 0) month = i + 1;
    // The upper bound on the year keeps year - 2000 within the 16 bits it is shifted into.
    if (year < 2000 || year > 2000 + 0xFFFF || month == 0 || day < 1 || day > 31) return 0;
    return day | month << 8 | (year - 2000) << 16;
}

// Joins neighbouring crumbs of equal weight into runs of start, end and weight. Weights 5, 5, 2
// give two runs: 0 to 2 * kCrumbSize with weight 5, then from there to fileSize with weight 2. The
// run count stands before the runs and is filled in at the end.
void writeCrumbRuns(zu_file* out, uint32_t identity, const std::vector<int>& weights, uint32_t fileSize) {
    writeU32(out, identity);
    unsigned countAt = out->tell();
    writeU16(out, 0);
    uint16_t runs = 0;
    // Without crumbs there is no weight to tell: no run at all.
    if (!weights.empty()) {
        uint32_t start = 0;
        int current = weights[0];
        // Stopping at 0xFFFE leaves room for the closing run below, so the count reaches at most
        // 0xFFFF and fits its 16 bits.
        for (size_t i = 1; i < weights.size() && runs < 0xFFFE; ++i) {
            if (weights[i] == current) continue;
            uint32_t border = static_cast<uint32_t>(i * kCrumbSize);
            writeU32(out, start);
            writeU32(out, border);
            writeU16(out, static_cast<uint16_t>(current));
            ++runs;
            start = border;
            current = weights[i];
        }
        // The last run has no weight change to end it. It closes at fileSize instead of a crumb
        // border, as the last crumb may be shorter than the others.
        writeU32(out, start);
        writeU32(out, fileSize);
        writeU16(out, static_cast<uint16_t>(current));
        ++runs;
    }
    unsigned end = out->tell();
    out->seek(countAt);
    writeU16(out, runs);
    // Back to the end, so that the caller can go on writing or read the length from the position.
    out->seek(end);
}

float freeMebibytes(const char* path) {
    uint64_t bytes = zu_free_disk_space(path);
    // The "unknown" answer would read as plenty of space.
    if (bytes == kUnknownFreeSpace) return 0;
    // The division is done on integers, so part of a mebibyte is dropped: 1572864 bytes give 1,
    // not 1.5.
    return static_cast<float>(bytes / 1048576);
}

// ---- status task -------------------------------------------------------------

// Deletes a retired status task in a later pass than the one that retired
// it: by then the task thread has applied its removal. A message dropped
// unrun (no application, or left at shut-down) deletes it too, since then
// no pass runs any more.
class RetireStatusTaskMQM : public MessageQMessage {
public:
    explicit RetireStatusTaskMQM(UIStatusTask* task) : task_(task) {}
    ~RetireStatusTaskMQM() override { delete task_; }
    void execute() override {
        delete task_;
        // The destructor deletes task_ as well; without the null the task would be deleted twice.
        task_ = nullptr;
    }

private:
    UIStatusTask* task_;
};

UIStatusTask::UIStatusTask(GUIController* controller, int intervalMs, TaskThread* thread)
    : controller_(controller), intervalMs_(intervalMs), thread_(thread) {}

UIStatusTask::~UIStatusTask() = default;

// Looks the thread up on first need and keeps it. While no application exists the answer is null,
// and the next call tries again.
TaskThread* UIStatusTask::taskThread() {
    if (!thread_) {
        if (Application* app = Application::current()) thread_ = &app->taskThread();
    }
    return thread_;
}

// Adds up the time between passes and pushes once the sum exceeds the interval, then starts again
// from 0. With an interval of 1000 and passes of 400 ms, the sums are 400, 800 and 1200, so the
// third pass pushes. Time does not count while both pushes are off.
int UIStatusTask::doTask(int elapsed_ms) {
    GUIController* controller = controller_;
    if (!controller) return 0;
    if (!controller->downloadPush() && !controller->uploadPush()) return 0;
    accumulatedMs_ += elapsed_ms;
    if (accumulatedMs_ > intervalMs_) {
        accumulatedMs_ = 0;
        controller->pushStatus();
    }
    return 0;
}

// Puts the task on the thread's list the first time a push is on. It stays listed when the pushes
// are turned off again; doTask then just returns early. If no thread was found, listed_ stays
// false and a later call tries again.
void UIStatusTask::pushChanged() {
    if (listed_ || !controller_) return;
    if (!controller_->downloadPush() && !controller_->uploadPush()) return;
    if (TaskThread* thread = taskThread()) {
        thread->addTask(this);
        listed_ = true;
    }
}

// Ends the task's life, at once or through a posted message, so the caller must not use the
// pointer afterwards.
void UIStatusTask::retire() {
    // Cleared before anything else, so that a call still due in the current pass finds no
    // controller and returns.
    controller_ = nullptr;
    // A task that was never listed is unknown to the thread and can be deleted directly.
    TaskThread* thread = listed_ ? taskThread() : nullptr;
    if (!thread) {
        delete this;
        return;
    }
    thread->removeTask(this);
    // Inside a pass (the task-list mutex is ours) the task may still be
    // called later in this pass; elsewhere removeTask has waited for the
    // pass to end and the task is never called again.
    if (thread->taskListMutex().owner() != zu_thread_self()) {
        delete this;
        return;
    }
    postMessage(new RetireStatusTaskMQM(this), 0);
}

// ---- TcpipUI ----------------------------------------------------------------

TcpipUI::TcpipUI(AppUI* consoleApp, TransferUI* consoleTransfer)
    : consoleApp_(consoleApp), consoleTransfer_(consoleTransfer) {
    AppUI::setVerbose(consoleApp && consoleApp->isVerbose());
}

// The kept results belong to this object, whether copied in by showResult or taken over from a
// search.
TcpipUI::~TcpipUI() { results_.deleteAll(); }

zu_str TcpipUI::formatOutput(const char* format, va_list args) {
    zu_str text;
    formatText(&text, format, args);
    if (text.length() <= kOutputLimit) return text;
    zu_str cut;
    cut.append_n(text.c_str(), kOutputLimit);
    return cut;
}

void TcpipUI::setVerbose(bool on) {
    AppUI::setVerbose(on);
    if (consoleApp_) consoleApp_->setVerbose(on);
}

// Goes to the controller and to the console alike, unlike printError, which uses the console only
// if the controller could not be told.
void TcpipUI::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    zu_str text = formatOutput(format, args);
    va_end(args);
    sendText(ControllerMessage::kPrint, text.c_str());
    // The text is already formatted and goes through "%s", so a percent sign in it is not read as
    // a directive.
    if (consoleApp_) consoleApp_->print("%s", text.c_str());
}

void TcpipUI::printError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    zu_str text = formatOutput(format, args);
    va_end(args);
    if (!sendText(ControllerMessage::kError, text.c_str()) && consoleApp_)
        consoleApp_->printError("%s", text.c_str());
}

// Verbose and raw output stay on the console; the controller gets neither.
void TcpipUI::printVerbose(const char* format, ...) {
    va_list args;
    va_start(args, format);
    zu_str text = formatOutput(format, args);
    va_end(args);
    if (consoleApp_) consoleApp_->printVerbose("%s", text.c_str());
}

void TcpipUI::printRaw(const char* format, ...) {
    va_list args;
    va_start(args, format);
    zu_str text = formatOutput(format, args);
    va_end(args);
    if (consoleApp_) consoleApp_->printRaw("%s", text.c_str());
}

// The lock is held across both the check and the queuing, so detach() cannot clear the controller
// in between. The result is false without a controller too, which is what callers test to fall
// back to the console.
bool TcpipUI::sendToController(uint8_t number, const void* payload, unsigned length) {
    zu_mutex_guard hold(controllerLock_);
    return controller_ && queueControllerMessage(controller_, number, payload, length);
}

bool TcpipUI::sendText(uint8_t number, const char* text) {
    Body body;
    body.str(text);
    return sendToController(number, body.data(), body.size());
}

// Works on a copy, so the caller keeps its file. The copy is kept only if the message was queued,
// so findResult knows just what a controller was told about.
void TcpipUI::showResult(const FileMeta* file) {
    if (!file) return;
    auto* copy = new FileMeta(*file);
    Body body;
    if (!copy->toNetwork(body.file()) || !sendToController(ControllerMessage::kResult, body.data(), body.size())) {
        delete copy;
        return;
    }
    results_.add(copy);
}

// The pointer still belongs to results_ and dies when a new result list replaces the old one in
// gotResults.
FileMeta* TcpipUI::findResult(const Hash128& hash) { return results_.findByHash(hash); }

// One controller at a time: while one is attached, further ones are refused and the first stays.
bool TcpipUI::attach(GUIController* controller) {
    if (!controller) return false;
    zu_mutex_guard hold(controllerLock_);
    if (controller_) return false;
    controller_ = controller;
    return true;
}

void TcpipUI::detach(GUIController* controller) {
    zu_mutex_guard hold(controllerLock_);
    // The comparison keeps a controller that was refused by attach() from cutting off the one that
    // is attached.
    if (controller_ == controller) controller_ = nullptr;
}

// A snapshot: the lock is released on return, so the controller may detach right afterwards. Code
// that uses the pointer holds controllerLock_ itself, as downloadChanged does.
GUIController* TcpipUI::controller() {
    zu_mutex_guard hold(controllerLock_);
    return controller_;
}

bool TcpipUI::attached() { return controller() != nullptr; }

void TcpipUI::downloadChanged(Download* download) {
    {
        zu_mutex_guard hold(controllerLock_);
        // sendDownload queues directly on the connection and does not go through sendToController,
        // so controllerLock_ is not taken a second time here.
        if (controller_ && download) controller_->sendDownload(download);
    }
    if (consoleTransfer_) consoleTransfer_->downloadChanged(download);
}

// The controller is told by file hash, not by identity. The identity is dropped here so that a
// later download at the same address gets a new number.
void TcpipUI::downloadRemoved(Download* download) {
    if (download) {
        Body body;
        body.hash(&download->fileHash());
        sendToController(ControllerMessage::kDownloadRemoved, body.data(), body.size());
    }
    forgetControllerIdentity(download);
    if (consoleTransfer_) consoleTransfer_->downloadRemoved(download);
}

void TcpipUI::uploadSlotRemoved(UploadSlot* slot) {
    Body body;
    // The number must be read before it is forgotten; the other way round, the controller would
    // receive a fresh number it cannot match.
    body.u32(controllerIdentity(slot));
    bool sent = sendToController(ControllerMessage::kUploadSlotRemoved, body.data(), body.size());
    forgetControllerIdentity(slot);
    if (!sent && consoleTransfer_) consoleTransfer_->uploadSlotRemoved(slot);
}

// Counts as sent once an attached controller was handed the slot, so the console is told only when
// there is no controller.
void TcpipUI::uploadSlotChanged(UploadSlot* slot) {
    bool sent = false;
    {
        zu_mutex_guard hold(controllerLock_);
        if (controller_ && slot) {
            controller_->sendUploadSlot(slot);
            sent = true;
        }
    }
    if (!sent && consoleTransfer_) consoleTransfer_->uploadSlotChanged(slot);
}

void TcpipUI::friendsChanged() {
    if (!sendToController(ControllerMessage::kFriendsChanged, nullptr, 0) && consoleTransfer_)
        consoleTransfer_->friendsChanged();
}

// The controller gets the text cut to kOutputLimit, while the console fallback gets it whole.
void TcpipUI::hashingFile(const char* text) {
    zu_str cut;
    size_t n = text ? strlen(text) : 0;
    cut.append_n(text ? text : "", static_cast<int>(n < kOutputLimit ? n : kOutputLimit));
    if (!sendText(ControllerMessage::kHashing, cut.c_str()) && consoleTransfer_)
        consoleTransfer_->hashingFile(text);
}

// ---- VandrelTCPUI -------------------------------------------------------------

VandrelTCPUI::VandrelTCPUI(HybridUI* console, HVConnectionService* service)
    : TcpipUI(console, console), console_(console), consoleServer_(console) {
    if (!service) return;
    auto* door = new VandrelControllerDoor(AdminSettings::instance().port(), this);
    door_ = door;
    // The door receives the address of door_ itself, so the destructor has to withdraw it before
    // that field is gone.
    door->watchedBy(&door_);
    listening_ = door->listen(0);
    // Whether or not it listens: a door without a socket removes itself.
    service->addConnection(door);
}

VandrelTCPUI::~VandrelTCPUI() {
    // The door is not deleted here, only told to forget the address of door_.
    if (door_) door_->watchedBy(nullptr);
}

// Takes ownership of result: it ends up in results_, with the console, or deleted. Unlike
// showResult, it keeps the object itself and adds it to the earlier results.
void VandrelTCPUI::gotExResult(FileMeta* result) {
    if (!result) return;
    Body body;
    if (result->toNetwork(body.file()) && sendToController(ControllerMessage::kResult, body.data(), body.size())) {
        results_.add(result);
        return;
    }
    if (consoleServer_)
        consoleServer_->gotExResult(result);
    else
        delete result;
}

void VandrelTCPUI::connectedTo(const char* serverName) {
    if (!sendText(ControllerMessage::kConnectedTo, serverName) && consoleServer_)
        consoleServer_->connectedTo(serverName);
}

void VandrelTCPUI::serverDisconnected() {
    if (!sendToController(ControllerMessage::kServerDisconnected, nullptr, 0) && consoleServer_)
        consoleServer_->serverDisconnected();
}

void VandrelTCPUI::serverStats(uint32_t users, uint32_t files) {
    Body body;
    body.u32(users);
    body.u32(files);
    if (!sendToController(ControllerMessage::kServerStats, body.data(), body.size()) && consoleServer_)
        consoleServer_->serverStats(users, files);
}

void VandrelTCPUI::exSearchSent(const char* server) {
    if (!sendText(ControllerMessage::kExSearchSent, server) && consoleServer_)
        consoleServer_->exSearchSent(server);
}

// Takes ownership of the list. If the message cannot be queued, the list goes on to the console or
// is deleted, and the earlier results stay as they were.
void VandrelTCPUI::gotResults(FileList* results, uint8_t more) {
    if (!results) return;
    Body body;
    writeRecords(body, results->elements());
    body.u8(more);
    if (!sendToController(ControllerMessage::kResults, body.data(), body.size())) {
        if (consoleServer_)
            consoleServer_->gotResults(results, more);
        else
            deleteOwnedFileList(results);
        return;
    }
    // A new list replaces the old results, so pointers obtained from findResult before this are no
    // longer valid. The records move to results_, and the emptied list object is then deleted.
    results_.deleteAll();
    results_.appendAll(results);
    results->clear();
    delete results;
}

// With a controller attached, the service is turned into a file record that carries descId as its
// hash, so findResult can find it by that value later. The service itself is only read on that
// path.
void VandrelTCPUI::gotService(Service* service) {
    if (!service) return;
    if (attached()) {
        FileMeta record;
        record.Meta::copyFrom(service);
        record.setFileHash(service->descId);
        showResult(&record);
        return;
    }
    if (console_) static_cast<PublishUI*>(console_)->gotService(service);
}

// ---- KelvaneTcpUI -------------------------------------------------------------

KelvaneTcpUI::KelvaneTcpUI(KelvaneUI* console) : TcpipUI(console, console), console_(console) {}

// Sends the service in its own network form and keeps no copy, so findResult does not know it.
void KelvaneTcpUI::gotService(Service* service) {
    if (!service) return;
    Body body;
    if (service->toNetwork(body.file()) && sendToController(ControllerMessage::kResult, body.data(), body.size()))
        return;
    if (console_) static_cast<PublishUI*>(console_)->gotService(service);
}

// ---- what a controller sends ----------------------------------------------------

namespace {

// 201: identity, file name, peer record, file hash.
void writeUploadSlot(Body& body, UploadSlot* slot) {
    body.u32(controllerIdentity(slot));
    zu_str name;
    slot->fileName(&name);
    body.str(name.c_str());
    UserMeta peer;
    slot->copyPeer(&peer);
    peer.toNetwork(body.file());
    // The hash goes over as a pointer; if it is null, zeros are written.
    body.hash(slot->fileHash());
}

// 188: the partial file's record, priority, its path, identity.
void writeDownload(Body& body, Download* download) {
    PartialFile* partial = download->partialFile();
    // Used when there is no partial file or it has no record: it carries just the file hash, so
    // the message keeps its layout.
    FileMeta none;
    const FileMeta* record = partial ? partial->meta() : nullptr;
    if (!record) {
        none.setFileHash(download->fileHash());
        record = &none;
    }
    const_cast<FileMeta*>(record)->toNetwork(body.file());
    int priority = download->priority();
    // Priorities outside 0 to 3 are clamped: -1 is sent as 0 and 7 as 3.
    body.u8(static_cast<uint8_t>(priority < 0 ? 0 : priority > 3 ? 3 : priority));
    body.str(record->path().c_str());
    body.u32(controllerIdentity(download));
}

// Cuts rather than rounds, so 0.999 gives 99 and 100 appears only for a complete fraction. The
// negated test also turns a NaN into 0, which could not be cast to an integer safely.
uint8_t percent(double fraction) {
    double p = fraction * 100;
    if (!(p > 0)) return 0;
    if (p >= 100) return 100;
    return static_cast<uint8_t>(p);
}

} // namespace

// Called from UIStatusTask::doTask when the interval has passed; each flag turns its own kind of
// status on or off.
void GUIController::pushStatus() {
    if (uploadPush_) sendUploadStatus();
    if (downloadPush_) sendDownloadStatus();
}

void GUIController::sendInitialState() {
    sendStatus();
    {
        LLsafe& downloads = DLPool::instance().downloads();
        // The list stays locked for the whole walk, so no download can leave it while its message
        // is being built.
        zu_mutex_guard hold(downloads.mutex);
        LLIterator it(&downloads);
        while (it.hasNext()) sendDownload(static_cast<Download*>(it.next()));
    }
    LLIterator slots(&UploadPool::instance().slots());
    while (slots.hasNext()) sendUploadSlot(static_cast<UploadSlot*>(slots.next()));
}

// The fields carry no tags, so their order and widths are the format; a change here must be
// matched by whoever reads the message.
void GUIController::sendStatus() {
    OwnIdentity& own = OwnIdentity::instance();
    TransferPrefs& prefs = TransferPrefs::instance();
    ServerListSettings& servers = ServerListSettings::instance();
    ConnectionService* service = ConnectionService::current();
    Body body;
    body.u16(static_cast<uint16_t>(own.identity().intTag("\x11")));
    body.f32(static_cast<float>(own.maxDown()));
    body.f32(static_cast<float>(own.maxUp()));
    // Without a connection service the port is sent as 0.
    body.u16(static_cast<uint16_t>(service ? service->doorPort() : 0));
    body.u16(static_cast<uint16_t>(own.maxCon));
    body.str(own.identity().name());
    body.str(prefs.tempFolder().c_str());
    body.str(prefs.incomingFolder().c_str());
    body.u8(static_cast<uint8_t>(servers.stayConnected.load()));
    body.u8(static_cast<uint8_t>(servers.recon.load()));
    body.u8(static_cast<uint8_t>(servers.servRemove.load()));
    body.u8(static_cast<uint8_t>(prefs.pmAllow.load()));
    body.u8(static_cast<uint8_t>(prefs.saveCor.load()));
    body.u8(static_cast<uint8_t>(prefs.verifyCancel.load()));
    body.u16(static_cast<uint16_t>(AdminSettings::instance().port()));
    // The same limit as above in full width: 70000 arrives as 4464 in the 16-bit field and as
    // 70000 here.
    body.u32(static_cast<uint32_t>(own.maxCon));
    // __DATE__ is the day this source was compiled, so the field moves on only when the file is
    // rebuilt.
    body.u32(buildDateField(__DATE__));
    // The line speed as a 32-bit float, like the two limits.
    body.f32(static_cast<float>(own.lineDown));
    body.u32(static_cast<uint32_t>(getpid()));
    body.sendTo(this, ControllerMessage::kClientStatus);
}

void GUIController::sendDiskStatus() {
    TransferPrefs& prefs = TransferPrefs::instance();
    ConnectionService* service = ConnectionService::current();
    Body body;
    body.f32(freeMebibytes(prefs.tempFolder().c_str()));
    body.f32(freeMebibytes(prefs.incomingFolder().c_str()));
    body.u32(0);
    body.u32(OwnIdentity::instance().identity().address());
    body.u16(static_cast<uint16_t>(service ? service->connectionCount() : 0));
    body.u16(static_cast<uint16_t>(UploadPool::instance().waitingCount()));
    body.sendTo(this, ControllerMessage::kDiskStatus);
}

void GUIController::sendDownloadStatus() {
    Body body;
    body.u16(0);
    uint16_t count = 0;
    {
        LLsafe& downloads = DLPool::instance().downloads();
        zu_mutex_guard hold(downloads.mutex);
        LLIterator it(&downloads);
        // One entry takes 15 bytes: identity 4, state 1, speed 4, transferred 4, availability 1
        // and sources 1. A new field must raise this number too, or the frame could outgrow its
        // limit.
        while (it.hasNext() && count < 0xFFFF && body.fits(15)) {
            auto* download = static_cast<Download*>(it.next());
            PartialFile* partial = download->partialFile();
            body.u32(controllerIdentity(download));
            body.u8(static_cast<uint8_t>(download->stateCode()));
            body.f32(static_cast<float>(download->speed()));
            body.u32(static_cast<uint32_t>(partial ? partial->transferred() : 0));
            body.u8(percent(download->availability()));
            body.u8(static_cast<uint8_t>(download->sources().count()));
            ++count;
        }
    }
    // The count was written as 0 at offset 0. Entries that no longer fit are left out and not
    // counted.
    body.patch16(0, count);
    body.sendTo(this, ControllerMessage::kDownloadStatus);
}

void GUIController::sendUploadStatus() {
    Body body;
    body.u16(0);
    uint16_t count = 0;
    LLIterator it(&UploadPool::instance().slots());
    // Each entry is 8 bytes, a 4-byte identity and a 4-byte speed.
    while (it.hasNext() && count < 0xFFFF && body.fits(8)) {
        auto* slot = static_cast<UploadSlot*>(it.next());
        body.u32(controllerIdentity(slot));
        body.f32(static_cast<float>(slot->speed()));
        ++count;
    }
    body.patch16(0, count);
    body.sendTo(this, ControllerMessage::kUploadStatus);
}

void GUIController::sendDownload(Download* download) {
    if (!download) return;
    Body body;
    writeDownload(body, download);
    body.sendTo(this, ControllerMessage::kDownload);
}

// Without progress data the weights stay empty, and the message holds the identity and a run count
// of 0.
void GUIController::sendDownloadDetail(Download* download) {
    if (!download) return;
    std::vector<int> weights;
    if (DLProgress* progress = download->progress()) {
        unsigned crumbs = progress->crumbCount();
        weights.reserve(crumbs);
        for (unsigned i = 0; i < crumbs; ++i) weights.push_back(progress->weight(i));
    }
    PartialFile* partial = download->partialFile();
    Body body;
    writeCrumbRuns(body.file(), controllerIdentity(download), weights,
                   partial ? partial->size() : download->fileSize());
    body.sendTo(this, ControllerMessage::kDownloadDetail);
}

void GUIController::sendUploadSlot(UploadSlot* slot) {
    if (!slot) return;
    Body body;
    writeUploadSlot(body, slot);
    body.sendTo(this, ControllerMessage::kUploadSlot);
}

// The same message number as VandrelTCPUI::connectedTo, but queued on this connection whether or
// not it is the attached controller.
void GUIController::sendServerName(const char* name) {
    Body body;
    body.str(name);
    body.sendTo(this, ControllerMessage::kConnectedTo);
}

void GUIController::sendSharedFolders() {
    Body body;
    body.u16(0);
    uint16_t count = 0;
    BCPAccessGateway* store = sharedStore();
    // Without a store or group the message still goes out with a count of 0, so the controller
    // gets an answer.
    AccessInterface* group = store ? store->findGroup(BCPAccessGateway::kGroupName) : nullptr;
    if (group) {
        auto* folders = new LL;
        group->listSharedFolders(2, folders);
        LLIterator it(folders);
        while (it.hasNext() && count < 0xFFFF) {
            auto* path = static_cast<zu_str*>(it.next());
            // The 2 is the length field that str() writes before the path.
            if (!body.fits(2 + static_cast<int64_t>(path->length()))) break;
            body.str(path->c_str());
            ++count;
        }
        // Frees the list together with the path strings in it, so this must follow the last use of
        // a path.
        deleteOwnedTextList(folders);
    }
    body.patch16(0, count);
    body.sendTo(this, ControllerMessage::kSharedFolders);
}

void GUIController::sendSharedFiles() {
    FileList files;
    BCPAccessGateway* store = sharedStore();
    if (AccessInterface* group = store ? store->findGroup(BCPAccessGateway::kGroupName) : nullptr)
        group->listSharedFiles(2, &files);
    Body body;
    writeRecords(body, files.elements());
    // The records are released only after writeRecords has copied them into the body.
    files.deleteAll();
    body.sendTo(this, ControllerMessage::kSharedFiles);
}

// Without a gateway or pool, a bare count of 0 is sent, which reads the same as an empty list.
void VandrelController::sendServerList() {
    Body body;
    VandrelGateway* gateway = VandrelGateway::current();
    ServerPool* pool = gateway ? gateway->pool() : nullptr;
    if (pool)
        writeRecords(body, pool->knownServers().elements());
    else
        body.u32(0);
    body.sendTo(this, ControllerMessage::kServerList);
}
