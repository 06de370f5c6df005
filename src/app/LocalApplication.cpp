#include "app/LocalApplication.h"

#include "app/ApplicationBridgeHost.h"
#include "app/CommandLine.h"
#include "app/ConsoleController.h"
#include "app/Controller.h"
#include "app/Daemon.h"
#include "app/DebugMode.h"
#include "app/DeviceUse.h"
#include "app/HandlerTable.h"
#include "app/LookupSwitches.h"
#include "app/RunningInstance.h"
#include "app/SettingsKeyPart.h"
#include "app/SettingsStore.h"
#include "app/SigtermWatcher.h"
#include "base/Globals.h"
#include "base/LocalizedStrings.h"
#include "base/LogText.h"
#include "base/Product.h"
#include "base/ResponseOutputter.h"
#include "connection/Connection.h"
#include "connection/ConnectionManager.h"
#include "connection/Transport.h"
#include "control/PosixIPCServer.h"
#include "driver/DriverPreload.h"
#include "driver/PlatformClientDriverFactory.h"
#include "events/AppExitRequestPayload.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "events/PayloadAccess.h"
#include "events/ThreadDelayedEventPoster.h"
#include "log/FileCustomLog.h"
#include "log/MemoryCustomLog.h"
#include "log/PosixEventLog.h"
#include "lookup/StandardLookupServices.h"

#include <atomic>
#include <syslog.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/debug.h>
#include <wx/utils.h>

namespace {

// The path may come straight from the command line, so it is escaped before it reaches a log or a
// terminal.
wxString settingsRefusalLine(const wxString& path, const wxString& why)
{
    return wxString::Format("The settings file %s is not used (%s)", escapeLogText(path), why);
}

} // namespace

namespace {

const HandlerTable<LocalApplication>& applicationHandlers()
{
    static const HandlerTable<LocalApplication> table{
        {EVENT_APP_EXIT_REQUEST, &LocalApplication::handleAppExitRequest},
        {EVENT_CONNECTION_MANAGER_STOPPED, &LocalApplication::handleConnectionManagerStopped},
        {EVENT_QUIT_FOR_SERVICE_INSTALL, &LocalApplication::handleQuitForServiceInstall},
        {EVENT_GET_APPLICATION, &LocalApplication::handleGetApplication},
        {EVENT_NO_OPERATION, &LocalApplication::handleNoOperation},
    };
    return table;
}

} // namespace

LocalApplication::LocalApplication(wxAppConsole* appPart)
    : app(appPart), deviceUse(std::make_unique<DeviceUse>(*this)), debugModeControl(std::make_unique<DebugMode>(*this))
{
    // The server table asks the auto-use rules through this callback, so deviceUse must exist
    // whenever the table decides about a device.
    serverTable.setAutoUseDecision([this](const DeviceEvent& device, const ConnectionEvent& server) {
        return deviceUse->autoUse().decideAutoUse(device, server);
    });
}

LocalApplication::~LocalApplication()
{
    // The final stop has deleted the components already; one left by a
    // start that never reached it goes in the stop's order.
    unbindHandlers();
    if (ipcServer)
        ipcServer->stop();
    ipcServer.reset();
    controller.reset();
    releaseClientDriver();
    connectionManager.reset();
}

wxEvtHandler* LocalApplication::eventHandler() const
{
    return app;
}

// ---- services of the Application interface ----

wxString LocalApplication::getConnectionIpAsString(std::uint16_t connectionId)
{
    if (!connectionManager)
        return wxString();
    // The connection pointer is used only while the map lock is held, and the text is built before
    // the lock is released. With no manager, connection or transport the answer is empty.
    std::lock_guard<std::mutex> guard(connectionManager->getMapLock());
    Connection* connection = connectionManager->findConnectionLocked(connectionId);
    if (!connection || !connection->getTransport())
        return wxString();
    return getAddressText(*connection->getTransport());
}

wxString LocalApplication::getSSLPeerInfoString(std::uint16_t connectionId)
{
    if (!connectionManager)
        return wxString();
    // Same locking rule as in getConnectionIpAsString: the certificate text is taken while the map
    // lock keeps the connection in place.
    std::lock_guard<std::mutex> guard(connectionManager->getMapLock());
    Connection* connection = connectionManager->findConnectionLocked(connectionId);
    if (!connection || !connection->getTransport())
        return wxString();
    return connection->getTransport()->getPeerCertificateInfo();
}

// The log in use, not the "-l" text: a refused or unopened path is not
// where the records go.
wxString LocalApplication::getLogPath()
{
    return activeLog ? activeLog->targetInUse() : logTargetName;
}

bool LocalApplication::hasCmdLineArg(const wxString&)
{
    return false;
}

// The key starts with the serial, or with the name when qualifyByName is set, and may be followed
// by the interface. With both switches on, the name "Desk" and the interface "eth0" give
// "Desk|eth0"; an empty interface name adds no "|". Stored rules and passwords are found by this
// text, so changing its form orphans them.
wxString LocalApplication::getQualifiedServerName(const wxString& serverName, const wxString& serverSerial,
                                                  const wxString& interfaceName) const
{
    // Server texts become parts of settings keys: one sanitiser for all of them.
    wxString name = sanitizeSettingsKeyPart(qualifyByName ? serverName : serverSerial);
    if (qualifyByInterface && !interfaceName.empty())
        name << "|" << sanitizeSettingsKeyPart(interfaceName);
    return name;
}

// A missing key becomes "1", "1" becomes "0", and any other stored text becomes "1". The new value
// is written and also returned, so the caller need not read it again.
wxString LocalApplication::toggleSettingValue(const wxString& key)
{
    wxString stored;
    wxString value = "1";
    if (readString(key, stored))
        value = stored == "1" ? "0" : "1";
    writeString(key, value);
    return value;
}

void LocalApplication::releaseClientDriver()
{
    bridgeSlot.withdraw();
    clientDriver.reset();
}

void LocalApplication::adoptIpcServer(std::unique_ptr<IPCServer> server)
{
    ipcServer = std::move(server);
}

// Nobody is asked and nothing waits: the question is logged and the caller carries on as if the
// answer were yes.
void LocalApplication::askQuestion(const wxString& question)
{
    wxLogMessage("%s", question + " -> defaulting to YES");
}

// ---- handler bindings ----

void LocalApplication::bindHandlers()
{
    // Each part binds its own; ids are not shared between them, so the
    // parts' order does not matter.
    applicationHandlers().bind(*app, *this);
    lookupSwitches.bindHandlers(*app);
    serverTable.bindHandlers(*app);
    deviceUse->bindHandlers(*app);
    debugModeControl->bindHandlers(*app);
    handlersBound_ = true;
}

void LocalApplication::unbindHandlers()
{
    if (!handlersBound_)
        return;
    applicationHandlers().unbind(*app, *this);
    lookupSwitches.unbindHandlers(*app);
    serverTable.unbindHandlers(*app);
    deviceUse->unbindHandlers(*app);
    debugModeControl->unbindHandlers(*app);
    handlersBound_ = false;
}

// ---- start-up ----

void LocalApplication::OnInitCmdLineImpl(wxCmdLineParser& parser)
{
    CommandLine::describe(parser);
}

bool LocalApplication::OnCmdLineParsedImpl(wxCmdLineParser& parser)
{
    // The options are only copied here; OnInitImpl acts on them later.
    CommandLineOptions o = CommandLine::read(parser, isAndroid != 0);
    languageOption = o.languageOption;
    configPath = o.configPath;
    controlRequest = o.controlRequest;
    redirectPath = o.redirectPath;
    adminMode = o.adminMode;
    preferIPv6 = o.preferIPv6;
    // The switch can only turn auto-find off. Without it the member keeps the value it had.
    if (o.autoFindOff)
        autoFindAtStart = false;
    daemonMode = o.daemonMode;
    logTargetName = o.logTargetName;
    traceDriverMessages = o.traceDriverMessages;
    return true;
}

// Root passes even when the kernel side is not accessible yet.
bool LocalApplication::kernelSideReady()
{
    return Daemon::kernelSideAccessible() || ::geteuid() == 0;
}

bool LocalApplication::OnInitImpl()
{
    configureResponseOutputter(redirectPath, daemonMode);
    if (RunningInstance::answerControlRequest(controlRequest) ||
        RunningInstance::anotherInstanceAnswers(daemonMode, invocationName) || !enterServiceMode())
        return false;
    bindHandlers();
    startSigtermWatcher();
    installLogTarget();
    logBanner();
    if (!loadSettings())
        return false;
    readGeneralSettings();
    if (!prepareKernelSide())
        return false;
    setServerKeyQualifiers(readBool("/General/QualifyByName", false), readBool("/General/QualifyByInterface", false));
    if (!startControl())
        return false;
    startConnections();
    return true;
}

bool LocalApplication::enterServiceMode()
{
    if (!daemonMode)
        return true;
    if (!Daemon::kernelSideAccessible() && ::geteuid() != 0) {
        responseOutputter("Please run with sudo");
        return false;
    }
    // The service's standard error goes nowhere once it has forked:
    // refused paths are told while the caller still sees them.
    if (!logTargetName.empty() && logTargetName != kSystemLogName) {
        const wxString text = FileCustomLog::refusalText(logTargetName);
        if (!text.empty())
            tellOnStandardError(text);
    }
    if (!configPath.empty()) {
        const wxString why = SettingsStore::describeRefused(SettingsStore::absolutePath(configPath));
        if (!why.empty()) {
            tellOnStandardError(settingsRefusalLine(configPath, why));
            exitCode = kStartupFailed;
            return false;
        }
    }
    return Daemon::daemonize(invocationName.ToStdString());
}

void LocalApplication::startSigtermWatcher()
{
    SigtermWatcher::instance().start([](const char* signalName) {
        syslog(LOG_INFO, "Caught %s, shutting down client", signalName);
        AppExitRequestPayload p;
        p.confirmIfInUse = false;
        queuePayload(EVENT_APP_EXIT_REQUEST, p);
    });
}

void LocalApplication::installLogTarget()
{
    if (logTargetName.empty() && !daemonMode) {
        activeLog = new MemoryCustomLog();
    } else if (logTargetName.empty() || logTargetName == kSystemLogName) {
        openlog(kProductName, LOG_CONS, 0);
        activeLog = new PosixEventLog();
    } else {
        activeLog = new FileCustomLog(logTargetName);
    }
    delete wxLog::SetActiveTarget(activeLog);
}

void LocalApplication::logBanner()
{
    wxLogMessage("%s %s starting (Compiled: %s %s)", kProductName, kProductVersion, __DATE__, __TIME__);
    if (isAndroid)
        wxLogMessage("Android detected");
    else
        wxLogMessage("Client OS is %s", wxGetOsDescription());
}

bool LocalApplication::loadSettings()
{
    wxString chosen = settings().initializeAndLoadConfig(configPath);
    const wxString refusal = settings().refusal();
    if (!refusal.empty()) {
        // Nothing of it is read or written: the program does not start on
        // settings another user may have placed there.
        const wxString line = settingsRefusalLine(configPath, refusal);
        tellOnStandardError(line);
        failStartup(line);
        return false;
    }
    const bool named = !configPath.empty(); // "-c", or the Android default
    configPath = chosen;
    if (!named)
        return true;
    // A store that cannot save would answer "OK" to every change and lose
    // them all: the start ends instead.
    const wxString why = SettingsStore::describeUnsavable(configPath);
    if (why.empty())
        return true;
    const wxString line =
        wxString::Format("The settings file %s cannot be written (%s)", escapeLogText(configPath), why);
    tellOnStandardError(line);
    failStartup(line);
    return false;
}

// Language, auto-find, RDP mode and administrator mode.
void LocalApplication::readGeneralSettings()
{
    currentLanguage = !languageOption.empty() ? languageOption : readString("/General/Language", "EN-US");
    if (!autoFindAtStart)
        writeBool("/General/AutoFind", false);
    rdpMode = readBool("/General/RDPMode", false);
    if (rdpMode)
        wxLogMessage("RDP Mode");
    if (!adminMode)
        adminMode = readBool("/General/AdminMode", true);
    if (adminMode)
        wxLogMessage("Administrator mode");
}

// A start-up that fails says why and ends with a failure status.
bool LocalApplication::prepareKernelSide()
{
    const bool ready = kernelSideReady();
    if (!ready)
        responseOutputter("Please run with sudo");
    std::string reason;
    if (!preloadDriver(reason)) {
        // On the console too: the foreground's default log is kept in memory.
        const wxString line = wxString::Format("Error preloading client driver, %s", wxString::FromUTF8(reason));
        responseOutputter("");
        responseOutputter(line);
        failStartup(line);
        return false;
    }
    if (!ready) {
        startupFailure_ = "Please run with sudo";
        return false;
    }
    return true;
}

// The control server and the controller.
bool LocalApplication::startControl()
{
    // In the foreground too: a client nobody can reach or stop through its
    // control channel does not run.
    wxString ipcFailure;
    if (!startIPCServer(ipcFailure)) {
        const wxString line = wxString::Format("%s cannot be started: its control channel could not be opened, %s",
                                               kProductName, ipcFailure);
        responseOutputter(daemonMode ? wxString::Format("%s cannot be started", kProductName) : line);
        failStartup(line);
        return false;
    }
    wxASSERT_MSG(!controller && !connectionManager, "start-up ran twice");
    controller = std::make_unique<ConsoleController>();
    if (daemonMode)
        wxLogMessage("%s is running as a service", kProductName);
    return true;
}

void LocalApplication::startConnections()
{
    ConnectionManager::Options managerOptions;
    managerOptions.autoFindDefault = autoFindAtStart;
    managerOptions.preferIPv6 = preferIPv6;
    connectionManager =
        std::make_unique<ConnectionManager>(this, &bridgeSlot, managerOptions, StandardLookupServices());
    controller->onStartupComplete();
    Daemon::reportStartup(0);
}

bool LocalApplication::startIPCServer(wxString& failure)
{
    wxCHECK_MSG(!ipcServer, true, "control server made twice");
    auto server = std::make_unique<PosixIPCServer>(this, daemonMode);
    if (server->start()) {
        ipcServer = std::move(server);
        wxLogMessage("IPC available at %s", ipcRequestPath);
        return true;
    }
    failure = server->startFailure();
    server->stop();
    return false;
}

// Does nothing once a bridge runs. After a failure clientDriver stays null, which is how
// handleUseDevice learns that the user has already been told, and a later call tries again.
void LocalApplication::ensureClientDriver()
{
    if (clientDriver)
        return;
    // A factory that was set replaces the platform's own bridge. Either way this method owns the
    // raw pointer until it is handed to clientDriver or deleted.
    ClientDriver* bridge = clientDriverFactory
                               ? clientDriverFactory(this, daemonMode)
                               : createPlatformClientDriver(std::make_unique<ApplicationBridgeHost>(*this), daemonMode);
    if (bridge && bridge->start(this)) {
        // Ownership goes to clientDriver while the slot only lends the bridge out. That is why it
        // must be withdrawn from the slot before clientDriver is reset.
        clientDriver.reset(bridge);
        // The connections' threads only ever lease a bridge that runs.
        bridgeSlot.publish(bridge);
        return;
    }
    // Covers a bridge that would not start as well as a null one, for which delete does nothing.
    delete bridge;
    responseOutputter(
        wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting your machine and running %s again.",
                         kProductName, kProductName));
}

// ---- quit and the final stop ----

void LocalApplication::handleAppExitRequest(wxThreadEvent& event)
{
    // A second request while the stop is under way must not start another
    // stop of the bridge or the connection manager.
    if (stopping_) {
        wxLogMessage("Exit already in progress");
        return;
    }
    AppExitRequestPayload request;
    // The payload is optional: an event without one uses the defaults of AppExitRequestPayload.
    if (payloadIs<AppExitRequestPayload>(event))
        readPayload(event, request);
    // This does not hold up the exit, because askQuestion only logs and returns.
    if (request.confirmIfInUse && clientDriver && clientDriver->boundDeviceCount() > 0)
        askQuestion(getLocalizedString("QUIT_WHILE_USING_MSG"));
    // Set before the stop event is queued. From here on handleUseDevice drops use requests, so
    // nothing new is bound during the shutdown.
    stopping_ = true;
    // With a bridge the driver is stopped first; without one the stop goes straight to the
    // connection manager.
    queueEvent(clientDriver ? EVENT_STOP_DRIVER : EVENT_STOP_CONNECTION_MANAGER);
}

// Refuses while devices are in use, since making room for the service would cut them off.
// Otherwise it queues an exit request with the question switched off.
void LocalApplication::handleQuitForServiceInstall(wxThreadEvent&)
{
    if (clientDriver && clientDriver->boundDeviceCount() > 0) {
        queuePayload(EVENT_DISPLAY_SINGLE_MESSAGE_BOX,
                     MessageBoxEvent(getLocalizedString("INSTALL_SERVICE_BUSY_USING_MSG"), 0x204));
        return;
    }
    AppExitRequestPayload p;
    p.confirmIfInUse = false;
    queuePayload(EVENT_APP_EXIT_REQUEST, p);
}

void LocalApplication::handleConnectionManagerStopped(wxThreadEvent&)
{
    unbindHandlers();
    if (ipcServer) {
        ipcServer->stop();
        ipcServer.reset();
    }
    if (controller) {
        controller->unbindEvents();
        controller.reset();
    }
    releaseClientDriver();
    // After the bridge, whose threads reach the connections through it.
    connectionManager.reset();
    settings().flush();
    // The foreground ends the same way as the service: the main loop ends
    // and main returns, so every thread is ended or joined (and wxWidgets
    // torn down in order) before the process's exit handlers run.
    app->ExitMainLoop();
    if (deleteConfigOnExit)
        deviceUse->passwords().removeKeyFile();
    settings().close(deleteConfigOnExit);
    SigtermWatcher::instance().stop();
    ThreadDelayedEventPoster::process().close();
    if (daemonMode)
        Daemon::removePidFile(invocationName.ToStdString());
    wxLog::FlushActive();
}

void LocalApplication::endFailedStartup()
{
    SigtermWatcher::instance().stop();
    ThreadDelayedEventPoster::process().close();
    if (!Daemon::daemonized())
        return;
    // The pid file written after the fork names a process that is ending.
    Daemon::removePidFile(invocationName.ToStdString());
    Daemon::reportStartup(exitCode == 0 ? kStartupFailed : exitCode, logTextToUtf8(escapeLogText(startupFailure_)));
}

void LocalApplication::failStartup(const wxString& line)
{
    wxLogError("%s", line);
    startupFailure_ = line;
    exitCode = kStartupFailed;
}

void LocalApplication::handleNoOperation(wxThreadEvent&) {}

void LocalApplication::handleGetApplication(wxThreadEvent& event)
{
    // The reply goes to the object that sent the event. If the sender is not an event handler, or
    // none was set, there is nowhere to reply and the request is dropped.
    auto* asker = dynamic_cast<wxEvtHandler*>(event.GetEventObject());
    if (!asker)
        return;
    wxThreadEvent* reply = newThreadEvent(EVENT_APPLICATION_REPLY);
    // The application object travels as the sender of the reply, which is where the asker finds
    // it.
    reply->SetEventObject(app);
    queueThreadEventOn(asker, reply);
}
