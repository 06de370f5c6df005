#pragma once
// The program's application object as the components know it: it owns the
// settings store, the log target, the control server, the controller, the
// connection manager and (from first need) the USB device bridge, keeps the
// table of servers and devices, and holds the application's own thread-event
// handlers. Everything here runs on the main thread, except the settings
// operations and the server table's locking look-ups, which any thread may
// use.

#include "app/LookupSwitches.h"
#include "app/ServerTable.h"
#include "app/ServerTableTexts.h"
#include "app/StoredSettingsApplication.h"
#include "connection/BridgeSlot.h"
#include "events/AddressConnIdStringPayload.h"
#include "events/ConnectionState.h"
#include "events/QualifiedAddressPayload.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <wx/cmdline.h>
#include <wx/event.h>
#include <wx/log.h>

class wxAppConsole;
class Controller;
class ConnectionManager;
class ClientDriver;
class IPCServer;
class OneLineLog;
class DeviceUse;
class DebugMode;

class LocalApplication : public StoredSettingsApplication {
public:
    explicit LocalApplication(wxAppConsole* appPart);
    ~LocalApplication() override;
    LocalApplication(const LocalApplication&) = delete;
    LocalApplication& operator=(const LocalApplication&) = delete;

    // The settings operations come from StoredSettingsApplication (any thread).
    wxString getConnectionIpAsString(std::uint16_t connectionId) override;
    wxString getSSLPeerInfoString(std::uint16_t connectionId) override;
    wxString getLogPath() override;
    bool hasCmdLineArg(const wxString& name) override;
    ServerTable* getServerTable() { return &serverTable; }
    ServerTableView* getServerTableView() override { return &serverTableTexts; }
    bool getAutoFindDefault() override { return autoFindAtStart; }
    wxString getInvocationName() override { return invocationName; }
    void setDeleteConfigOnExit() override { deleteConfigOnExit = true; }

    wxString getQualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                    const wxString& interfaceName) const;
    wxString toggleSettingValue(const wxString& key);
    void askQuestion(const wxString& question);

    // Start-up (main thread, from the console application's virtuals).
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    bool OnCmdLineParsedImpl(wxCmdLineParser& parser);
    bool OnInitImpl();
    // Start-up answered false: ends what it started and, in service mode,
    // removes the pid file and hands the exit status to the waiting parent.
    void endFailedStartup();
    // The exit status of a start-up that failed (driver, control channel,
    // settings, another instance running) and of a command line that did
    // not parse.
    static constexpr int kStartupFailed = 1;
    static constexpr int kBadCommandLine = 2;
    // Makes and starts the control server; false with the server's reason.
    bool startIPCServer(wxString& failure);
    void ensureClientDriver();

    wxEvtHandler* eventHandler() const;
    // True from the first exit request on: no device is used and no hook
    // runs once the stop has begun.
    bool isStopping() const { return stopping_; }

    // Quit and the final stop.
    void handleAppExitRequest(wxThreadEvent& event);
    void handleQuitForServiceInstall(wxThreadEvent& event);
    void handleConnectionManagerStopped(wxThreadEvent& event);
    void handleNoOperation(wxThreadEvent& event);

    void handleGetApplication(wxThreadEvent& event);

    // What the parts read of the application (main thread unless said).
    bool qualifiesByName() const { return qualifyByName; }
    bool qualifiesByInterface() const { return qualifyByInterface; }
    // Set at start-up from the settings; a table of its own may set them.
    void setServerKeyQualifiers(bool byName, bool byInterface)
    {
        qualifyByName = byName;
        qualifyByInterface = byInterface;
    }
    bool isAdminMode() const { return adminMode; }
    bool isDaemonMode() const { return daemonMode; }
    ConnectionManager* getConnectionManager() const { return connectionManager.get(); }
    ClientDriver* getClientDriver() const { return clientDriver.get(); }
    // The bridge is withdrawn from the connections' threads, then deleted.
    void releaseClientDriver();
    // Makes the bridge for ensureClientDriver; empty: the platform's
    // (createPlatformClientDriver); any other maker may stand in for it.
    void setClientDriverFactory(std::function<ClientDriver*(Application*, bool)> factory)
    {
        clientDriverFactory = std::move(factory);
    }
    IPCServer* getIpcServer() const { return ipcServer.get(); }
    // A control server made elsewhere (one that stands in for the real one).
    void adoptIpcServer(std::unique_ptr<IPCServer> server);
    // Any thread: the bridge's threads read it for every driver message.
    bool isTracingDriverMessages() const { return traceDriverMessages.load(std::memory_order_relaxed); }
    void setTracingDriverMessages(bool on) { traceDriverMessages = on; }
    void setInvocationName(const wxString& name) { invocationName = name; }
    // Made by the constructor: never null.
    DeviceUse* getDeviceUse() { return deviceUse.get(); }

private:
    // A friend peer in the test tree: besides start-up, only tests bind the handlers.
    friend class LocalApplicationInternals;

    // The application's handlers and those of its parts (server table,
    // device use and its parts, debug mode), on the application object.
    void bindHandlers();
    void unbindHandlers();

    // Fields, in declaration order, with their initial values.
    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool autoFindAtStart = true;
    bool deleteConfigOnExit = false;
    bool rdpMode = false;
    std::unique_ptr<Controller> controller;
    std::unique_ptr<ConnectionManager> connectionManager;
    bool daemonMode = false;
    bool adminMode = false;
    bool preferIPv6 = false;
    // Read by the bridge's threads for every driver message.
    std::atomic<bool> traceDriverMessages{false};
    wxString logTargetName;
    wxString configPath;
    wxString languageOption;
    wxString redirectPath;
    std::unique_ptr<ClientDriver> clientDriver;
    BridgeSlot bridgeSlot; // where the connections' threads lease clientDriver
    std::function<ClientDriver*(Application*, bool)> clientDriverFactory;
    std::unique_ptr<IPCServer> ipcServer;
    OneLineLog* activeLog = nullptr; // installed as wxWidgets' log target
    wxString controlRequest;
    wxAppConsole* app; // the same object's wxWidgets part
    // The servers, their devices and the per-device lists, with their lock.
    ServerTable serverTable{[this](const ConnectionEvent& c) {
        return getQualifiedServerName(c.serverName, c.serverSerial, c.interfaceName);
    }};
    // The control API's view of serverTable.
    ServerTableTexts serverTableTexts{serverTable, *this};

    // The program's invocation name (argv[0]) for messages and the pid file.
    wxString invocationName;

    // Using and releasing devices, device passwords, auto-use rules, client
    // hooks and custom events (made by the constructor, main thread).
    std::unique_ptr<DeviceUse> deviceUse;
    // Debug mode and the custom-command dispatcher (main thread).
    std::unique_ptr<DebugMode> debugModeControl;
    LookupSwitches lookupSwitches{*this};

    bool kernelSideReady();
    // The steps of OnInitImpl after those of RunningInstance, in their
    // order; those answering bool end start-up on false.
    bool enterServiceMode();
    void startSigtermWatcher();
    void installLogTarget();
    void logBanner();
    bool loadSettings();
    void readGeneralSettings();
    bool prepareKernelSide();
    bool startControl();
    void startConnections();
    // Start-up cannot go on: the line is logged as an error, and a service
    // hands it to the process that started it, which prints it.
    void failStartup(const wxString& line);
    wxString startupFailure_;
    bool stopping_ = false;
    bool handlersBound_ = false;
};
