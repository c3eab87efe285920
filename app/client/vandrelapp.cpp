/*
 * Builds the client's subsystems, runs their load, start, save and stop steps in fixed orders, and
 * fills the table of console commands. The constructor reads the options first, then chains the
 * objects together by pointer: connection service, gateway, store, transfer gateway. Load and
 * start follow that chain downwards, and stop has to come before destruction, which unwinds it.
 * The results of a search are shared between threads under one mutex, while the network switches
 * are atomics. Console output goes to whichever UI is current, and that changes when the remote UI
 * is enabled.
 */
#include "app/client/vandrelapp.h"

#include <openssl/evp.h>

#include "app/admin_settings.h"
#include "app/client/general_commands.h"
#include "app/hybridui.h"
#include "app/options.h"
#include "app/remote/vandreltcpui.h"
#include "app/stringtable.h"
#include "hv2/crypt/keyring.h"
#include "library/localstore.h"
#include "meta/tag.h"
#include "net/connection_commands.h"
#include "net/friendcommands.h"
#include "net/friendhandler.h"
#include "net/hvconnectionservice.h"
#include "net/ipaddress.h"
#include "net/ownidentity.h"
#include "serverless/grelmcommands.h"
#include "serverless/grelmsettings.h"
#include "serverless/service.h"
#include "servernet/hybridgateway.h"
#include "servernet/serverlist.h"
#include "servernet/serverpool.h"
#include "servernet/vandrelcommands.h"
#include "servernet/vandrelgateway.h"
#include "transfer/transfercommands.h"
#include "transfer/transfergatewayimp.h"
#include "transfer/transferprefs.h"
#include "zumin/tcpip.h"

namespace {

// Claimed by compare-and-exchange: a second instance made while the first one lives leaves it
// alone, and a destructor clears it only while it still names the object being destroyed.
std::atomic<VandrelApp*> currentVandrelApp{nullptr};

// The help text of a row: the UI string table's entry for the key, else
// the built-in text (the table holds both).
zu_str help(const char* key) { return uiText(key); }

} // namespace

VandrelApp::VandrelApp(const std::vector<zu_str>* arguments, HybridUI* ui)
    : Application(AppOptions::current(), arguments), serverUI_(ui) {
    // The key ring's ciphers and digests.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    VandrelApp* none = nullptr;
    currentVandrelApp.compare_exchange_strong(none, this);
    // The networks reach the switch and the results through this face.
    if (currentVandrelApp.load() == this) HybridClient::setCurrent(this);
    // Set before the transfer settings are read, which may turn it off.
    TransferPrefs::instance().bufferFiles = true;
    // Has to precede setVandrelEnabled below, which reports the switch to the current server UI;
    // set later, this UI would miss the starting state.
    if (ui) ServerUI::setCurrent(ui);

    AppOptions* options = AppOptions::current();
    if (options && arguments) options->setDataFolder(arguments);
    if (options) options->load();  // the second read of the run
    KeyRing::instance().load();

    kelvaneEnabled_.store(true);
    // The 1 stands when there is no options object. Any non-zero value turns the network on: a
    // stored 2 gives true here, and saveSettings writes it back as 1 if the switch is left alone.
    int vandrel = 1;
    if (options) options->getInt(AppKeys::kVandrelEnabled, &vandrel);
    // Runs before gateway_ is built, so the method has to cope with no current gateway. It is
    // virtual, but during construction this class's own version runs, not an override in a derived
    // class.
    setVandrelEnabled(vandrel != 0);

    TagIdTable::build();
    setTcpipProtocol(zu_tcpip_protocol_new(nullptr, nullptr));

    // Each constructor below is handed objects made above it. The members start as null, so a line
    // moved up would pass on a null pointer without any complaint from the compiler.
    connectionService_ = new HVConnectionService(kProtocolByte, kDefaultDoorPort);
    gateway_ = new HybridGateway(connectionService_, ui);
    PublishGateway::setCurrent(gateway_);
    store_ = new BCPAccessGateway(gateway_);
    transferGateway_ = new TransferGatewayImp(store_, gateway_, connectionService_, 0);
    if (ui) TransferUI::setCurrent(ui);
    friendHandler_ = new FriendConMessageHandler(connectionService_);
    registerCommands();
}

VandrelApp::~VandrelApp() {
    // The reverse of the construction.
    delete friendHandler_;
    friendHandler_ = nullptr;
    delete transferGateway_;
    // Nulled right after the delete: the getters stay reachable through current() until the last
    // line of this destructor, and would otherwise hand out a dangling pointer.
    transferGateway_ = nullptr;
    delete store_;
    store_ = nullptr;
    // Compared first, so that a publish gateway installed by someone else in the meantime stays
    // current; done before the delete, so that the pointer never names a destroyed object.
    if (PublishGateway::current() == gateway_) PublishGateway::setCurrent(nullptr);
    delete gateway_;
    gateway_ = nullptr;
    delete connectionService_;
    connectionService_ = nullptr;
    // The remote UI goes after the controllers that report through it; the
    // console UI object takes the current pointers back.
    if (remoteUI_) {
        delete remoteUI_;
        remoteUI_ = nullptr;
        if (serverUI_) {
            AppUI::setCurrent(serverUI_);
            TransferUI::setCurrent(serverUI_);
            ServerUI::setCurrent(serverUI_);
            PublishUI::setCurrent(serverUI_);
            GrelmUI::setCurrent(serverUI_);
        }
    }
    setTcpipProtocol(nullptr);
    // Done in the body, while servicesMutex_ and results_ still exist; members are destroyed only
    // after the body ends.
    clearServices();
    HybridClient::clearCurrent(this);
    VandrelApp* self = this;
    currentVandrelApp.compare_exchange_strong(self, nullptr);
}

VandrelApp* VandrelApp::current() { return currentVandrelApp.load(); }

// Keeps to the order of construction, so each subsystem loads after the ones it was given pointers
// to. The friend list and the display names come last, once all of them are loaded.
void VandrelApp::load() {
    Application::load();
    connectionService_->loadOptions();
    gateway_->init();
    if (TransferUI* transferUI = TransferUI::current()) transferUI->registerBuiltinProtocols();
    store_->load();
    transferGateway_->load();
    loadFriendList();
    refreshDisplayNames();
}

void VandrelApp::start() {
    gateway_->start();
    transferGateway_->start();
    // Before the task thread runs: the service's listener list has no lock,
    // and that thread reads it as soon as a peer greets this client.
    friendHandler_->addListeners();
    Application::start();
}

// The base part goes first here, though it comes last in start: once the task thread has ended, it
// can't call into gateways that are closing down. The connection service goes last because the
// gateways hold it.
void VandrelApp::stop() {
    Application::stop();
    gateway_->stop();
    transferGateway_->shutdown();
    connectionService_->shutdown();
}

void VandrelApp::saveSettings() {
    KeyRing::instance().save();
    if (AppOptions* options = AppOptions::current()) {
        options->setInt(AppKeys::kKelvaneEnabled, kelvaneEnabled_.load() ? 1 : 0);
        // The constructor reads this key back on the next run, so a network that is off at the
        // save starts off again.
        options->setInt(AppKeys::kVandrelEnabled, vandrelEnabled_.load() ? 1 : 0);
    }
    store_->save();
    transferGateway_->savePrefs();
    saveFriendList();
    gateway_->save();
    connectionService_->saveOptions();
    Application::saveSettings();
}

// On and off are not mirror images. Switching on only lists the pool again; this method neither
// reconnects nor restores the four server-list flags that switching off cleared. After off and
// then on, autoConnect is still 0 until other code sets it.
void VandrelApp::setVandrelEnabled(bool on) {
    vandrelEnabled_.store(on);
    VandrelGateway* vandrel = VandrelGateway::current();
    if (on) {
        if (vandrel) vandrel->setPoolListed(true);
    } else {
        if (vandrel && vandrel->pool()) {
            vandrel->pool()->disconnect();
            vandrel->setPoolListed(false);
        }
        // Cleared even when there is no gateway or pool, so that a start with the stored option at
        // 0 also leaves these flags off.
        ServerListSettings& switches = ServerListSettings::instance();
        switches.autoConnect = 0;
        switches.recon = 0;
        switches.stayConnected = 0;
        switches.servRemove = 0;
    }
    // Told last, when the new state is already in place, and told on every call, even if the value
    // did not change.
    if (ServerUI* ui = ServerUI::current()) ui->networkEnabled(on);
}

void VandrelApp::addService(Service* record) {
    // A null record is ignored, but duplicates are not looked for; addServiceCopy does that. The
    // caller must not delete the record afterwards, since clearServices will.
    if (!record) return;
    zu_mutex_guard guard(servicesMutex_);
    results_.add(record);
}

void VandrelApp::clearServices() {
    zu_mutex_guard guard(servicesMutex_);
    // Deletes the records themselves, so a pointer taken from results() is dead after this.
    // Readers have to hold servicesMutex() for as long as they use one.
    results_.deleteAll();
}

bool VandrelApp::addServiceCopy(const Service& record) {
    // One lock spans both the search and the add; otherwise two threads offering the same record
    // could each find it absent and list it twice.
    zu_mutex_guard guard(servicesMutex_);
    for (int i = 0; i < results_.count(); ++i) {
        auto* known = static_cast<Service*>(results_.get(i));
        // Both ids have to match. With (A, 1) listed, (A, 2) is added, while a second (A, 1)
        // answers false and leaves the list as it was.
        if (known->serviceId.equals(record.serviceId) && known->descId.equals(record.descId)) return false;
    }
    Service* copy = new Service;
    copy->assign(&record);
    results_.add(copy);
    return true;
}

int VandrelApp::serviceCount() {
    zu_mutex_guard guard(servicesMutex_);
    // The number may be out of date once the lock is released, so it can't serve as the bound of a
    // later loop over results().
    return results_.count();
}

void VandrelApp::enableGuiControl() {
    // The first remote UI stays: replacing it would lose the only owning pointer while controllers
    // in the service's pool may still report through it.
    if (remoteUI_) return;
    remoteUI_ = new VandrelTCPUI(serverUI_, connectionService_);
    AppUI::setCurrent(remoteUI_);
    TransferUI::setCurrent(remoteUI_);
    ServerUI::setCurrent(remoteUI_);
    GrelmUI::setCurrent(remoteUI_);
}

bool VandrelApp::adminDoorListens() const { return remoteUI_ && remoteUI_->listening(); }

// The command table: the words tried in this order and listed by "?" in
// it; a word whose command comes with a later subsystem takes its place in
// this order when it comes.
void VandrelApp::registerCommands() {
    // Has to be built already, which is why the constructor calls this method last: the commands
    // that take the service would otherwise receive null.
    ConnectionService* service = connectionService_;
    // help() returns a string by value, so the c_str() pointer passed in each row is good only
    // until that statement ends; a command that keeps its help text has to copy it.
    addCommand(new VandrelHelpSC("?", help("helpHelp").c_str()));
    addCommand(new VandrelHelpSC("help", help("helpHelp").c_str()));
    addCommand(new AddSharedDirSC("a", help("helpA").c_str()));
    addCommand(new AddSharedDirSubSC("a+", help("helpAPlus").c_str()));
    addCommand(new AddSourceSC("adds", ""));
    addCommand(new AddFriendPeerSC("afr", help("helpAfr").c_str(), service));
    addCommand(new AddFriendSC("afri", help("helpAfri").c_str(), service));
    addCommand(new SetAdminPortSC("aport", ""));
    addCommand(new BootstrapSC("boot", help("helpBoot").c_str()));
    addCommand(new DLDetailSC("dld", ""));
    addCommand(new DownloadFromLinkSC("dllink", help("helpDllink").c_str()));
    addCommand(new SetDownUpSpeedSC("dumax", help("helpDumax").c_str()));
    addCommand(new EchoSC("echo", help("helpEcho").c_str()));
    addCommand(new SetFriendAllowSC("fral", help("helpFral").c_str()));
    addCommand(new GetVandrelStatsSC("g", help("helpG").c_str()));
    addCommand(new VandrelGetServerListSC("glist", help("helpGlist").c_str()));
    addCommand(new GetFriendSC("gfr", help("helpGfr").c_str()));
    addCommand(new SetHordeSC("horde", help("helpHorde").c_str()));
    addCommand(new SetIncomingDirSC("in", help("helpIn").c_str()));
    addCommand(new SetLineDownSC("line", help("helpLine").c_str()));
    addCommand(new SetScreenLinesSC("lines", help("helpLines").c_str()));
    addCommand(new ModifyDLSC("m", help("helpM").c_str()));
    addCommand(new SetMasterSC("master", ""));
    addCommand(new SetMaxConnectionsSC("mcon", help("helpMcon").c_str(), service));
    addCommand(new SetNameSC("name", help("helpName").c_str(), service));
    addCommand(new SetAdminNamePassSC("pass", help("helpPass").c_str()));
    addCommand(new SetDoorPortSC("port", help("helpPort").c_str(), service));
    addCommand(new SetPriMsgAllowSC("pral", help("helpPral").c_str()));
    addCommand(new QuitSC("q", help("helpQ").c_str()));
    addCommand(new RefreshSharedDirsSC("refresh", help("helpRefresh").c_str()));
    addCommand(new RetestFirewallSC("retest", help("helpRetest").c_str()));
    addCommand(new RemoveFriendSC("rfr", help("helpRfr").c_str()));
    addCommand(new SetSaveCorruptedSC("save", help("helpSave").c_str()));
    addCommand(new ViewSpaceSC("space", help("helpSpace").c_str()));
    addCommand(new SetUploadPrioritySC("sup", ""));
    addCommand(new SetTempDirSC("temp", help("helpTemp").c_str()));
    addCommand(new UnshareDirSC("u", help("helpU").c_str()));
    addCommand(new UPnPTestSC("upnp", help("helpUpnp").c_str()));
    addCommand(new SetGrelmPortSC("uport", help("helpUport").c_str()));
    addCommand(new ViewContactsSC("vc", help("helpVc").c_str()));
    addCommand(new ViewDownloadsSC("vd", help("helpVd").c_str()));
    addCommand(new SetVerboseSC("verbose", help("helpVerbose").c_str()));
    addCommand(new VersionSC("ver", help("helpVer").c_str()));
    addCommand(new ViewSharedFilesSC("vf", help("helpVf").c_str()));
    addCommand(new ViewOptionsSC("vo", help("helpVo").c_str()));
    addCommand(new ViewPeersSC("vp", help("helpVp").c_str(), service));
    addCommand(new ViewPartnersSC("vpart", help("helpVpart").c_str()));
    addCommand(new ViewUploadSlotsSC("vups", ""));
    addCommand(new ViewUploadQSC("vq", help("helpVq").c_str()));
    addCommand(new ViewSharedDirSC("vs", help("helpVs").c_str()));
    addCommand(new ViewSourceCrumbsSC("vso", ""));
    addCommand(new ViewUploadsSC("vu", help("helpVu").c_str()));
    addCommand(new SetUploadSlotsSC("ups", ""));
    addMasterCommand(new ViewDirectorySC("dir", ""));
    addMasterCommand(new ViewGapsSC("vg", ""));
    addMasterCommand(new UDPVerifySC("verify", ""));
    addCommand(new PingPeerSC("ping", ""));
    addCommand(new ViewBuddiesSC("vbud", ""));
    addCommand(new ForceBuddySC("fbud", ""));
    // The rows from here on are added whether the server network is on or off: the switch can
    // change during the run, while the constructor fills the table just once.
    addCommand(new VandrelPrintServerListSC("vm", help("helpVm").c_str()));
    addCommand(new VandrelAddServerSC("n", help("helpN").c_str()));
    addCommand(new VandrelRemoveServerSC("b", help("helpB").c_str()));
    addCommand(new VandrelConnectServerSC("c", help("helpC").c_str()));
    addCommand(new VandrelDisconnectServerSC("x", help("helpX").c_str()));
    addCommand(new VandrelSetAutoconnectServerSC("auto", help("helpAuto").c_str()));
    addCommand(new VandrelEnableDisableVaSC("vandrel", help("helpVandrel").c_str()));
}

void ViewOptionsSC::execute(UserCommand& command) {
    AppUI* ui = AppUI::current();
    if (!ui) return;
    OwnIdentity& own = OwnIdentity::instance();
    AdminSettings& admin = AdminSettings::instance();
    TransferPrefs& prefs = TransferPrefs::instance();
    ConnectionService* service = ConnectionService::current();
    // The page length printed below belongs to one servant's pager: that of the servant named by
    // the command, else the application's. With neither, ScreenLines shows 0.
    Servant* servant = command.servant() ? command.servant() : Application::current();
    ui->print("Name:\t\t\t%s", own.identity().displayName());
    ui->print("Max Download Speed:\t%.2f", own.maxDown());
    ui->print("Max Upload Speed:\t%.2f", own.maxUp());
    ui->print("Line Speed Down:\t%.2f", own.lineDown);
    // A 0 here can mean that there is no current connection service, not that a port 0 was chosen.
    ui->print("TCP Port:\t\t%d", service ? service->doorPort() : 0);
    ui->print("UDP Port:\t\t%d", GrelmSettings::instance().annexPort());
    ui->print("Admin Port:\t\t%d", static_cast<int>(admin.port()));
    ui->print("Admin Name:\t\t%s", admin.name().c_str());
    // Never the password, nor its digest.
    ui->print("Admin Pass:\t\t%s", admin.hasPassword() ? "********" : "");
    ui->print("Verbose:\t\t%d", ui->isVerbose() ? 1 : 0);
    ui->print("SaveCorrupted:\t\t%d", prefs.saveCor.load());
    ui->print("MaxConnections:\t\t%d", static_cast<int>(own.maxCon));
    ui->print("ScreenLines:\t\t%d", servant ? static_cast<int>(servant->pager().linesPerPage()) : 0);
    ui->print("Allow Private Messages:\t\t%d", prefs.pmAllow.load());
    ui->print("Allow Viewing of Files:\t\t%d", prefs.frAllow.load());
}
