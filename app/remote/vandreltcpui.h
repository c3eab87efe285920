// The remote UI: what the client shows an attached graphical front end.
// With "-g" a VandrelTCPUI stands in for the console UI as the current
// object of every UI interface: each printed text and each network and
// transfer event becomes a message to the attached controller
// (app/remote/vandrelcontroller.h), and whatever is not sent, or is also meant for
// the console, is passed to the console UI, which stays alive. The
// messages themselves (their numbers and payload layouts) and the status
// task that pushes download and upload figures every 3 seconds are built
// here too (GUIController::send... are defined in vandreltcpui.cpp).
//
// Messages: one frame of protocol 0xE3 whose body is the message number
// (u8) and the payload; integers little-endian, strings string16, hashes
// 16 bytes. Downloads and upload slots are named by a u32 identity that
// stays the same while the object lives (controllerIdentity).
//
// Threads: events and most output come on the task thread; hashingFile
// comes on the hash thread and any thread may print. The attached
// controller is therefore reached only under the controller lock, which
// attach and detach take too: once detach has returned, no thread uses the
// controller any more (a controller detaches first thing in its
// destructor). Under that lock only the controller's send queue (its own
// mutex) is taken. The result list is the task thread's.
//
// Ownership: the remote UI owns its result list and the records in it, and
// the console UI parts stay the caller's. The door belongs to the socket
// pool.
#pragma once

#include <cstdint>
#include <vector>

#include "app/appui.h"
#include "app/uicallbacks.h"
#include "base/taskthread.h"
#include "meta/filelist.h"
#include "zumin/threads/linux/mutex.h"

class FileMeta;
class GUIController;
class HVConnectionService;
class HybridUI;
class KelvaneUI;
class TCPConnection;
class TCPDoor;
class TaskThread;
class zu_file;

// Message numbers the client sends to the front end.
namespace ControllerMessage {
enum : uint8_t {
    kText56 = 56,  // nothing sends it
    kServerList = 170,
    kFriendsChanged = 171,
    kSharedFolders = 172,
    kSharedFiles = 173,
    kDownloadDetail = 174,
    kDiskStatus = 175,
    kPrint = 180,
    kError = 181,
    kConnectedTo = 182,
    kServerDisconnected = 183,
    kServerStats = 184,
    kExSearchSent = 185,
    kResult = 186,
    kResults = 187,
    kDownload = 188,
    kDownloadRemoved = 189,
    kUploadSlotRemoved = 193,
    kHashing = 195,
    kDownloadStatus = 197,
    kClientStatus = 199,
    kUploadStatus = 200,
    kUploadSlot = 201,
};
} // namespace ControllerMessage

// The identity of a download or an upload slot in the messages: the same
// value for as long as the object lives, never the value of another live
// object. forgetControllerIdentity is called when the object goes (the
// download-removed and slot-removed events). Any thread.
uint32_t controllerIdentity(const void* object);
void forgetControllerIdentity(const void* object);

// Queues one message (number and payload) on the connection; false when
// there is none or the frame would be too long. Any thread.
bool queueControllerMessage(TCPConnection* to, uint8_t number, const void* payload, unsigned length);

// The build-date field of the client status: day | month << 8 |
// (year - 2000) << 16 of a date text in the compiler's form ("Jun 24
// 2005"); 0 when the text does not read as a known month, a day 1 to 31 and
// a year from 2000.
uint32_t buildDateField(const char* text);

// The crumb runs of one download: u32 identity, u16 run count, then per run
// u32 start, u32 end (exclusive) and u16 weight (-1 as 0xFFFF). Runs break
// where the weight changes, on crumb borders; the last one ends at the file
// size. Without crumbs no run is written.
void writeCrumbRuns(zu_file* out, uint32_t identity, const std::vector<int>& weights, uint32_t fileSize);

// Free space in MiB as the disk status sends it: whole MiB, and 0 when the
// file system could not be asked.
float freeMebibytes(const char* path);

// The status push of one controller. While the controller lives the task
// stays listed from the first push switched on, and does nothing while
// both pushes are off, so switching pushes on and off in any order within
// one pass leaves exactly the last asked state. Once retired it never
// touches its controller again and deletes itself when no pass can reach
// it any more.
//
// Threads: task thread, except retire, which any thread may call (the
// controller's destructor: the task thread inside a pass, or the main
// thread at shut-down).
class UIStatusTask : public TimeSliceTask {
public:
    static constexpr int kDefaultIntervalMs = 3000;

    // thread: the task thread to list on, not owned; null: the current
    // application's, looked up when first needed.
    UIStatusTask(GUIController* controller, int intervalMs, TaskThread* thread = nullptr);
    UIStatusTask(const UIStatusTask&) = delete;
    UIStatusTask& operator=(const UIStatusTask&) = delete;

    // Adds the elapsed time while a push is on; past the interval the time
    // starts again at 0 and the controller pushes its status. Always 0.
    int doTask(int elapsed_ms) override;

    // After a push switch changed: lists the task once a push is on.
    void pushChanged();
    // The controller is going: the task leaves the list and is deleted
    // once no pass can call it (at once when none can). Do not touch it
    // afterwards.
    void retire();

    bool listed() const { return listed_; }
    int accumulatedMs() const { return accumulatedMs_; }
    int intervalMs() const { return intervalMs_; }

    ~UIStatusTask() override;

private:
    friend class RetireStatusTaskMQM;

    TaskThread* taskThread();

    GUIController* controller_;  // null once retired
    int32_t intervalMs_;
    int32_t accumulatedMs_ = 0;
    TaskThread* thread_;
    bool listed_ = false;
};

// The remote UI's output and transfer part.
class TcpipUI : public AppUI, public TransferUI {
public:
    // Longest text sent or passed on (characters).
    static constexpr int kOutputLimit = 2047;

    // consoleApp, consoleTransfer: the console UI's parts, not owned (either
    // may be null). No controller; empty result list; the console's verbose
    // flag.
    TcpipUI(AppUI* consoleApp, TransferUI* consoleTransfer);
    // Deletes the results.
    ~TcpipUI() override;

    // AppUI: attached, print and printError send 180 and 181; print always
    // and printError when unattached pass the text to the console;
    // printVerbose and printRaw only pass it on. Every text is cut to
    // kOutputLimit.
    void setVerbose(bool on) override;
    ZU_PRINTF(2, 3) void print(const char* format, ...) override;
    ZU_PRINTF(2, 3) void printError(const char* format, ...) override;
    ZU_PRINTF(2, 3) void printVerbose(const char* format, ...) override;
    ZU_PRINTF(2, 3) void printRaw(const char* format, ...) override;
    // Attached: a copy of the record is sent as 186 and kept in the
    // results. The record stays the caller's.
    virtual void showResult(const FileMeta* file);

    // TransferUI: attached, 188 and 189 are sent and the console is told
    // too; 193, 201, 171 and 195 are sent, or else the console is told.
    void downloadChanged(Download* download) override;
    void downloadRemoved(Download* download) override;
    void uploadSlotRemoved(UploadSlot* slot) override;
    void uploadSlotChanged(UploadSlot* slot) override;
    void friendsChanged() override;
    // Hash thread.
    void hashingFile(const char* text) override;

    // Attaches the controller when none is; false when one is.
    bool attach(GUIController* controller);
    // Forgets the controller when it is the attached one; waits for any
    // thread still sending to it.
    void detach(GUIController* controller);
    // The attached controller; only the task thread may use it, and only
    // until it is detached.
    GUIController* controller();
    bool attached();

    // Queues a message on the attached controller; false when none is
    // attached. Any thread.
    bool sendToController(uint8_t number, const void* payload, unsigned length);

    // Task thread: the results shown to the front end (owned, records
    // included), and the one with the file hash, or null.
    FileList& results() { return results_; }
    FileMeta* findResult(const Hash128& hash);

protected:
    // A text of the format, cut to kOutputLimit.
    static zu_str formatOutput(const char* format, va_list args) ZU_PRINTF(1, 0);
    // The text as one string16 message; false when none is attached.
    bool sendText(uint8_t number, const char* text);

    AppUI* consoleApp_;
    TransferUI* consoleTransfer_;
    FileList results_;  // owned, records included; task thread

private:
    zu_mutex controllerLock_;
    GUIController* controller_ = nullptr;  // guarded by controllerLock_
};

// The remote UI of the client with both networks.
class VandrelTCPUI : public TcpipUI, public ServerUI, public GrelmUI {
public:
    // console: the console UI object, not owned (its AppUI, TransferUI,
    // ServerUI and PublishUI parts receive what is passed on). With a
    // connection service, a controller door on the admin port joins its
    // socket pool, whether or not it could listen.
    VandrelTCPUI(HybridUI* console, HVConnectionService* service);
    ~VandrelTCPUI() override;

    // Attached: sent as 186 and kept (the UI owns it from now on);
    // otherwise the console's gotExResult has it.
    void gotExResult(FileMeta* result) override;
    // Attached: 182, 183, 184, 185; otherwise the console is told.
    void connectedTo(const char* serverName) override;
    void serverDisconnected() override;
    void serverStats(uint32_t users, uint32_t files) override;
    void exSearchSent(const char* server) override;
    // Attached: sent as 187, then the list's records replace the results
    // (the list object is deleted); otherwise the console has them.
    void gotResults(FileList* results, uint8_t more) override;
    // Attached: a record with the service's tags and its DescID as file
    // hash is shown (186) and kept; otherwise the console's gotService.
    // The service stays the caller's.
    void gotService(Service* service) override;

    // The door made by the constructor while the socket pool keeps it; null
    // once the pool deleted it, and without a connection service.
    TCPDoor* door() const { return door_; }
    // Whether that door could listen on the admin port when it was made.
    bool listening() const { return listening_; }

private:
    HybridUI* console_;
    ServerUI* consoleServer_;
    TCPDoor* door_ = nullptr;  // the socket pool's; cleared when it goes
    bool listening_ = false;
};

// The remote UI of the serverless-only client; nothing builds it.
class KelvaneTcpUI : public TcpipUI, public GrelmUI {
public:
    explicit KelvaneTcpUI(KelvaneUI* console);

    // Attached: the service's own network form as 186 (not kept);
    // otherwise the console's gotService.
    void gotService(Service* service) override;

private:
    KelvaneUI* console_;
};
