// VandrelApp: the one application object of the client. Its constructor
// builds every subsystem object in a fixed order and points the
// process-wide "current" pointers at them; load, start, stop and
// saveSettings run the subsystems' own steps in fixed orders. It keeps the
// two network switches and the results of the current serverless search
// that the console shows. ViewOptionsSC ("vo") lists the options.
//
// Ownership: the application owns the subsystem objects it builds and
// deletes them in the reverse order of their construction, so none outlives
// an object it points at (the friend handler unregisters from the
// connection service, the gateways and the store hold the service). The
// console UI object is the caller's.
//
// Threads: built, loaded, started, stopped and destroyed on the main
// thread; the task thread runs only between start and stop. The results
// list is guarded by the services mutex (task thread). The switches are
// atomic.
#pragma once

#include <atomic>
#include <vector>

#include "app/application.h"
#include "meta/metalist.h"
#include "servernet/hybridclient.h"
#include "zumin/string/zustring.h"
#include "zumin/threads/linux/mutex.h"

class BCPAccessGateway;
class FriendConMessageHandler;
class HVConnectionService;
class HybridGateway;
class HybridUI;
class Service;
class TransferGatewayImp;
class VandrelTCPUI;

class VandrelApp : public Application, public HybridClient {
public:
    static constexpr int kProtocolByte = 0xE3;
    static constexpr int kDefaultDoorPort = 4662;

    // arguments: the command line (may be null: the data folder is then
    // left as it is); ui: the console UI object, not owned (may be null).
    VandrelApp(const std::vector<zu_str>* arguments, HybridUI* ui);
    // The subsystems in the reverse order of their construction, then the
    // results, then the Application part.
    ~VandrelApp() override;

    void start() override;
    void stop() override;
    void saveSettings() override;
    void load() override;

    // The command table.
    void registerCommands();
    // The server-network switch: stored, and told to the server UI.
    void setVandrelEnabled(bool on) override;
    void setKelvaneEnabled(bool on) { kelvaneEnabled_.store(on); }
    bool vandrelEnabled() const override { return vandrelEnabled_.load(); }
    bool kelvaneEnabled() const { return kelvaneEnabled_.load(); }

    // Under the services mutex: the list takes the record.
    void addService(Service* record);
    // Under the services mutex: deletes every record.
    void clearServices() override;
    // Under the services mutex: a copy of the record is added unless one
    // with the same ServiceID and DescID is listed; true when added.
    bool addServiceCopy(const Service& record);
    int serviceCount();

    // "-g": builds the remote UI over the console UI object; it opens the
    // admin door and becomes the current UI of every interface. Main
    // thread, after start; once.
    void enableGuiControl();
    // Null without "-g".
    VandrelTCPUI* remoteUI() const { return remoteUI_; }
    // Whether the remote UI's admin door listens (false without "-g").
    bool adminDoorListens() const;

    zu_mutex& servicesMutex() override { return servicesMutex_; }
    MetaList& results() override { return results_; }
    HVConnectionService* connectionService() const { return connectionService_; }
    BCPAccessGateway* store() const override { return store_; }
    TransferGatewayImp* transferGateway() const { return transferGateway_; }
    HybridGateway* gateway() const { return gateway_; }
    HybridUI* serverUI() const { return serverUI_; }

    // The client application; null when there is none.
    static VandrelApp* current();

private:
    zu_mutex servicesMutex_;
    HVConnectionService* connectionService_ = nullptr;
    BCPAccessGateway* store_ = nullptr;
    TransferGatewayImp* transferGateway_ = nullptr;
    FriendConMessageHandler* friendHandler_ = nullptr;
    HybridGateway* gateway_ = nullptr;
    HybridUI* serverUI_;
    // Owned; deleted after the connection service, whose pool holds the
    // controllers that report through it.
    VandrelTCPUI* remoteUI_ = nullptr;
    std::atomic<bool> vandrelEnabled_{true};
    std::atomic<bool> kelvaneEnabled_{true};
    MetaList results_;  // Service*, owned; guarded by servicesMutex_
};

// "vo": the options, one line each.
class ViewOptionsSC : public ServantCommand {
public:
    using ServantCommand::ServantCommand;
    void execute(UserCommand& command) override;
};

// The option keys of the network switches in "pref.xml".
namespace AppKeys {
constexpr char kVandrelEnabled[] = "vandrelEnabled";  // "%d", 1
constexpr char kKelvaneEnabled[] = "kelvaneEnabled";  // "%d", written as 1, never read
} // namespace AppKeys
