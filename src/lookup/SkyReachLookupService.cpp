#include "lookup/SkyReachLookupService.h"

#include "events/AttachedThreadEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/PayloadAccess.h"
#include "events/SkyReachRendezvousConnectionAvailablePayload.h"
#include "events/StringPayload.h"
#include "host/Application.h"
#include "lookup/ManualHubList.h"
#include "lookup/SharedRandom.h"
#include "lookup/SkyReachTransport.h"

#include <cstring>
#include <memory>
#include <netdb.h>
#include <unistd.h>
#include <wx/log.h>

// One rendezvous attempt: made by the refresh thread, freed by its request thread.
struct SkyReachLookupService::Request {
    SkyReachLookupService* service = nullptr; // not owned
    SkyReachId peerId{};
    SkyReachPin peerPin{};
    std::unique_ptr<RendezvousSession> session;
    // Set by handleSessionEnded; runRendezvousAttempt gets it by reference as this attempt's own
    // end flag, beside the service-wide refreshStop_.
    std::atomic<bool> done{false};
};

namespace {

// The buffer behind utf8_str may live only for this expression, so its bytes are copied into a
// string the caller can keep.
std::string utf8Of(const wxString& text)
{
    return std::string(text.utf8_str());
}

// The peer name as a text; bytes that are not UTF-8 are kept one by one.
wxString nameText(const std::string& name)
{
    const wxString text = wxString::FromUTF8(name.c_str(), name.size());
    // FromUTF8 gives an empty text for invalid input, so empty from a non-empty name means the
    // bytes were not UTF-8. ISO 8859-1 gives every byte a character: a lone 0xE9 becomes U+00E9
    // instead of the whole name being lost.
    if (text.empty() && !name.empty())
        return wxString(name.c_str(), wxConvISO8859_1, name.size());
    return text;
}

} // namespace

SkyReachLookupService::SkyReachLookupService(Application* app, ConnectedQuery isConnected)
    : SkyReachLookupService(app, std::move(isConnected), Options())
{
}

SkyReachLookupService::SkyReachLookupService(Application* app, ConnectedQuery isConnected, Options options)
    : LookupService(app, "SkyReach Lookup", "Easily finds USB servers wherever they are"), options_(std::move(options)),
      isConnected_(std::move(isConnected))
{
    // Without an application the host and port keep their initial values. Request threads later
    // copy these members and do not read the configuration for them.
    if (app) {
        serverHost_ = utf8Of(app->readString("/Transport/SkyReachHostname", wxString()));
        serverPort_ = utf8Of(app->readString("/Transport/SkyReachPort", "443"));
    }
    // Bound before start, so the first request thread cannot post an event that has no handler
    // yet.
    bindHandlers();
    // Must come before start, which may already draw a new id or pin from this generator. A
    // failure is only logged: the draw falls back to the kernel when the generator reports an
    // error.
    const int seeded = SharedRandom::instance().seed();
    if (seeded != 0)
        wxLogMessage("Error %d initializing entropy", seeded);
    start();
}

SkyReachLookupService::~SkyReachLookupService()
{
    // The owner has unbound and stopped the service; this only makes sure no thread
    // outlives it.
    stop();
}

void SkyReachLookupService::bindHandlers()
{
    wxEvtHandler* target = eventTarget();
    if (!target)
        return;
    target->Bind(wxEVT_THREAD, &SkyReachLookupService::handleAddSkyReachAddress, this, EVENT_ADD_SKYREACH_ADDRESS);
    target->Bind(wxEVT_THREAD, &SkyReachLookupService::handleRemoveSkyReachAddress, this,
                 EVENT_REMOVE_SKYREACH_ADDRESS);
    target->Bind(wxEVT_THREAD, &SkyReachLookupService::handleConnectionAvailable, this,
                 EVENT_SKYREACH_CONNECTION_AVAILABLE);
    // Remembered so that unbindEvents undoes the bindings once and skips them when there was no
    // target.
    handlersBound_ = true;
}

void SkyReachLookupService::unbindEvents()
{
    // The threads are joined before the handlers go, so no request can post to a half-unbound
    // service. A path event still queued at this point closes its socket when it is destroyed.
    stop();
    wxEvtHandler* target = eventTarget();
    if (handlersBound_ && target) {
        target->Unbind(wxEVT_THREAD, &SkyReachLookupService::handleAddSkyReachAddress, this,
                       EVENT_ADD_SKYREACH_ADDRESS);
        target->Unbind(wxEVT_THREAD, &SkyReachLookupService::handleRemoveSkyReachAddress, this,
                       EVENT_REMOVE_SKYREACH_ADDRESS);
        target->Unbind(wxEVT_THREAD, &SkyReachLookupService::handleConnectionAvailable, this,
                       EVENT_SKYREACH_CONNECTION_AVAILABLE);
    }
    handlersBound_ = false;
    LookupService::unbindEvents();
}

// ---------------------------------------------------------------- start and stop

void SkyReachLookupService::start()
{
    std::lock_guard<std::mutex> guard(lock);
    if (worker.joinable())
        return;
    loadSkyReachId();
    refreshStop_ = false;
    const ThreadStart started = worker.start([this] { refreshThreadRoutine(); });
    if (!started) {
        refreshStop_ = true;
        wxLogError("Cannot start the SkyReach refresh thread: %s", started.refusal.c_str());
        return;
    }
    stopped = 0;
}

void SkyReachLookupService::stop()
{
    std::lock_guard<std::mutex> guard(lock);
    {
        std::lock_guard<std::mutex> wake(refreshWakeLock_);
        if (refreshStop_.exchange(true))
            return;
    }
    refreshWake_.notify_all();
    worker.join();
    stopped = 1;
    // Request threads see the flag within a step and end once their sessions
    // have; each is joined here, so none outlives the service.
    // No request starts any more: the refresh thread, which starts them, has ended.
    requestThreads_.joinAll();
}

void SkyReachLookupService::refresh()
{
    // The refresh thread looks again on its own.
}

int SkyReachLookupService::activeRequests()
{
    return static_cast<int>(requestThreads_.running());
}

// ---------------------------------------------------------------- own id and pin

void SkyReachLookupService::loadSkyReachId()
{
    Application* app = getApplication();
    if (!app)
        return;
    bool newId = true;
    const wxString idText = app->readString("/Transport/SkyReachId", wxString());
    if (!idText.empty()) {
        // Decoding writes its output only on success, so a bad text leaves ownId_ as it was and
        // falls through to the regeneration below.
        if (decodeBase58Id(utf8Of(idText), ownId_.data()))
            newId = false;
        else
            wxLogError("Cannot decode your skyReachId, regenerating...");
    }
    if (newId) {
        generateSkyReachId(ownId_, options_.uuidPath);
        // 16 bytes give at most 22 base58 digits, so 23 bytes with the terminating zero fit. The
        // text is stored so that the next run keeps the same id.
        char text[30] = {};
        std::size_t size = sizeof text;
        if (encodeBase58Id(text, size, ownId_.data()))
            app->writeString("/Transport/SkyReachId", wxString::FromUTF8(text));
    }

    // Handled apart from the id: an unreadable pin is replaced while a good id stays, and the
    // other way round.
    bool newPin = true;
    const wxString pinText = app->readString("/Transport/SkyReachPin", wxString());
    if (!pinText.empty()) {
        if (decodeBase58Pin(utf8Of(pinText), ownPin_.data()))
            newPin = false;
        else
            wxLogError("Cannot decode your skyReachPin, regenerating...");
    }
    if (newPin) {
        generateSkyReachPin(ownPin_);
        // 4 bytes stay below 58 to the power of 6, so at most 6 digits and the terminating zero
        // are needed.
        char text[10] = {};
        std::size_t size = sizeof text;
        if (encodeBase58Pin(text, size, ownPin_.data()))
            app->writeString("/Transport/SkyReachPin", wxString::FromUTF8(text));
    }
}

// ---------------------------------------------------------------- refresh thread

bool SkyReachLookupService::waitForRefresh(std::chrono::milliseconds total)
{
    // The stop wakes this wait: nothing in a stop waits out the interval.
    std::unique_lock<std::mutex> wait(refreshWakeLock_);
    // wait_for returns the predicate's value: true after a stop, false once the time has passed.
    // Negated, true means that another pass is due. The predicate is also checked before sleeping,
    // so a stop that came earlier is seen at once.
    return !refreshWake_.wait_for(wait, total, [this] { return refreshStop_.load(); });
}

void SkyReachLookupService::refreshThreadRoutine()
{
    // The connected-server query is handed in ready to use, so the first pass needs no
    // wait for its owner to finish construction.
    while (!refreshStop_) {
        refreshPass();
        // The interval counts from the end of one pass to the start of the next, so passes never
        // overlap.
        if (!waitForRefresh(options_.refreshInterval))
            break;
    }
}

void SkyReachLookupService::refreshPass()
{
    Application* app = getApplication();
    if (!app)
        return;
    // Read afresh at every pass, which is how entries added or removed by the event handlers take
    // effect without a list shared between threads.
    for (const wxString& entry : ManualHubList::split(app->readString("/Settings/ManualHubs", wxString()))) {
        if (refreshStop_)
            return;
        const std::string text = utf8Of(entry);
        // Entries of other kinds, such as "host:port", are skipped without a message because they
        // contain ':' or '.'.
        if (!isSkyReachAddress(text))
            continue;
        // The check above guarantees exactly one '-', so the position is valid and both cuts are
        // well defined.
        const std::size_t dash = text.find('-');
        const std::string idText = text.substr(0, dash);
        const std::string pinText = text.substr(dash + 1);
        SkyReachId id{};
        if (!decodeBase58Id(idText, id.data())) {
            wxLogMessage("SkyReach failed to decode '%s'", wxString::FromUTF8(idText.c_str()));
            continue;
        }
        // Asked before the pin is decoded, since the id alone identifies the server. With no query
        // set, every decodable address is tried.
        if (isConnected_ && isConnected_(id))
            continue;
        SkyReachPin pin{};
        if (!decodeBase58Pin(pinText, pin.data())) {
            wxLogMessage("SkyReach failed to decode '%s'", wxString::FromUTF8(pinText.c_str()));
            continue;
        }
        startRequest(id, pin);
    }
}

void SkyReachLookupService::startRequest(const SkyReachId& peerId, const SkyReachPin& peerPin)
{
    auto request = std::make_unique<Request>();
    request->service = this;
    request->peerId = peerId;
    request->peerPin = peerPin;
    requestThreads_.reapEnded();
    Request* const handed = request.get();
    const ThreadStart started = requestThreads_.start([handed] { requestThreadRoutine(handed); });
    if (!started) {
        wxLogMessage("Cannot start a SkyReach request thread: %s", started.refusal.c_str());
        return;
    }
    request.release(); // the request thread frees it
}

void SkyReachLookupService::requestThreadRoutine(Request* request)
{
    SkyReachLookupService* service = request->service;
    auto session = std::make_unique<RendezvousSession>();
    session->mode = 0;
    session->timings = service->options_.rendezvous;
    session->userData = request;
    session->callbacks.log = &skyReachRendezvous_logWriter;
    session->callbacks.wrongPin = &skyReachRendezvous_wrongPin;
    session->callbacks.registered = &handleRegistered;
    session->callbacks.sessionEnded = &handleSessionEnded;
    session->callbacks.connectionAvailable = &onConnectionAvailable;
    session->callbacks.name = &getClientName;
    session->callbacks.registrationResult = &handleRegistrationResult;
    if (!service->options_.localAddresses.empty())
        session->callbacks.localAddresses = &listLocalAddresses;
    session->queue = createMessageQueue();
    session->serverHost = service->serverHost_.substr(0, kRendezvousMaxHostText);
    session->serverPort = service->serverPort_.substr(0, kRendezvousMaxPortText);
    session->ownId = service->ownId_;
    session->ownPin = service->ownPin_;
    session->reserved = service->reserved_;
    request->session = std::move(session);

    runRendezvousAttempt(*request->session, request->done, &service->refreshStop_);

    request->session->queue.reset();
    request->session.reset();
    delete request;
}

// ---------------------------------------------------------------- rendezvous callbacks

void SkyReachLookupService::skyReachRendezvous_logWriter(const char* text, void*)
{
    // The text is an argument, not the format, so a '%' in it is printed as it stands. Null logs
    // an empty line.
    wxLogMessage("%s", wxString::FromUTF8(text ? text : ""));
}

void SkyReachLookupService::skyReachRendezvous_wrongPin(const SkyReachId& peerId, const SkyReachPin& peerPin, void*)
{
    char idText[30] = {};
    std::size_t idSize = sizeof idText;
    if (!encodeBase58Id(idText, idSize, peerId.data())) {
        wxLogMessage("Cannot encode peerSkyReachId on wrongPin!");
        idText[0] = 0;
    }
    char pinText[20] = {};
    std::size_t pinSize = sizeof pinText;
    if (!encodeBase58Pin(pinText, pinSize, peerPin.data())) {
        wxLogMessage("Cannot encode peerSkyReachPin on wrongPin!");
        pinText[0] = 0;
    }
    const wxString id = wxString::FromUTF8(idText);
    wxLogMessage("%s is no longer a valid SkyReach address, removing...", id);
    StringPayload address;
    address.string = wxString::Format("%s-%s", id, wxString::FromUTF8(pinText));
    // Posted, not applied here, so that the list is changed by the same kind of handler that adds
    // to it.
    queuePayload(EVENT_REMOVE_SKYREACH_ADDRESS, address);
}

void SkyReachLookupService::handleRegistered(void* userData)
{
    auto* request = static_cast<Request*>(userData);
    // Registration comes first; only then is the connection to this request's peer asked for.
    queueRendezvousConnect(*request->session, request->peerId, request->peerPin);
}

void SkyReachLookupService::handleSessionEnded(void* userData)
{
    auto* request = static_cast<Request*>(userData);
    // Set before the stop is requested, so the attempt finds the flag when it acts on that
    // request.
    request->done = true;
    requestRendezvousStop(*request->session);
}

void SkyReachLookupService::onConnectionAvailable(const RendezvousPath& path, void*)
{
    SkyReachRendezvousConnectionAvailablePayload payload;
    payload.socket = path.socket;
    payload.peerAddress = path.peerAddress;
    payload.localAddress = path.localAddress;
    payload.peerId = path.peerId;
    payload.localKey = path.ownKey;
    payload.peerKey = path.peerKey;
    // The name ends at its first zero byte: "abc" followed by padding zeros gives "abc". Without a
    // zero byte, find returns npos and substr keeps the whole name.
    const std::size_t end = path.peerName.find('\0');
    payload.peerName = nameText(path.peerName.substr(0, end));
    payload.serverMode = path.serverMode;
    queueConnectionAvailable(payload);
}

bool SkyReachLookupService::queueConnectionAvailable(const SkyReachRendezvousConnectionAvailablePayload& payload)
{
    // The socket belongs to the event from now on: closed with it unless a
    // handler takes it (the service may be stopped before the event is handled).
    auto* event =
        new AttachedThreadEvent(EVENT_SKYREACH_CONNECTION_AVAILABLE, std::make_shared<EventSocket>(payload.socket));
    // The payload carries the socket only as a number; ownership stays with the attachment.
    event->SetPayload(payload);
    return queueThreadEvent(event);
}

const char* SkyReachLookupService::getClientName(void*)
{
    // A string literal, so the pointer stays valid after the return.
    return "client";
}

void SkyReachLookupService::handleRegistrationResult(void*, const RendezvousReserved&, std::uint8_t) {}

std::vector<in_addr> SkyReachLookupService::listLocalAddresses(void* userData)
{
    return static_cast<Request*>(userData)->service->options_.localAddresses;
}

// ---------------------------------------------------------------- main-thread handlers

void SkyReachLookupService::handleAddSkyReachAddress(wxThreadEvent& event)
{
    // Skip lets further handlers of the same event run too.
    event.Skip();
    StringPayload address;
    Application* app = getApplication();
    if (!app || !readPayload(event, address))
        return;
    wxString list = app->readString("/Settings/ManualHubs", wxString());
    // No request from here: the next refresh pass picks the new entry up.
    if (ManualHubList::add(list, address.string))
        app->writeString("/Settings/ManualHubs", list);
}

void SkyReachLookupService::handleRemoveSkyReachAddress(wxThreadEvent& event)
{
    event.Skip();
    StringPayload address;
    Application* app = getApplication();
    if (!app || !readPayload(event, address))
        return;
    // Serves removals posted by the wrong-pin callback as well as any others. Once the entry is
    // gone, the next pass makes no attempt for it.
    wxString list = app->readString("/Settings/ManualHubs", wxString());
    // A connection already running to that server stays.
    if (ManualHubList::remove(list, address.string))
        app->writeString("/Settings/ManualHubs", list);
}

void SkyReachLookupService::handleConnectionAvailable(wxThreadEvent& event)
{
    // Unlike the two handlers above there is no Skip once the event is accepted: its socket can be
    // taken only once.
    SkyReachRendezvousConnectionAvailablePayload payload;
    if (!readPayload(event, payload))
        return;
    // Only the socket the rendezvous handed over is taken, never a number a
    // payload names (any local user may post one).
    auto* held = dynamic_cast<AttachedThreadEvent*>(&event);
    EventSocket* socket = held ? held->attachment<EventSocket>() : nullptr;
    if (!socket) {
        wxLogWarning("A SkyReach path without its socket was ignored");
        return;
    }
    // The event no longer closes the descriptor after this, so every later path with a valid
    // socket must reach the transport.
    payload.socket = socket->take();
    if (payload.socket < 0)
        return; // taken by an earlier handler of a copy
    char host[256] = {};
    char port[33] = {};
    // getnameinfo wants the length of the actual address type, not of the larger sockaddr_storage.
    const socklen_t length = payload.peerAddress.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The numeric flags avoid a name server query, which could block the main thread.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&payload.peerAddress), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        // Not a reason to give up: the path already has its socket and peer address. The transport
        // then gets an empty host, and port 0 from atoi of an empty text.
        host[0] = 0;
        port[0] = 0;
    }
    Application* app = getApplication();
    const wxString caFile = app ? app->readString("/General/SSLCAFile", wxString()) : wxString();

    SkyReachPath path;
    // This is the descriptor taken from the attachment, which has replaced the number in the
    // posted payload.
    path.socket = payload.socket;
    path.peerAddress = payload.peerAddress;
    path.localAddress = payload.localAddress;
    path.localKey = payload.localKey;
    path.peerKey = payload.peerKey;
    path.peerId = payload.peerId;
    path.serverMode = payload.serverMode;
    // The transport owns the socket from here on.
    auto* transport =
        new SkyReachTransport(app, wxString::FromAscii(host), std::atoi(port), !caFile.empty(), path, options_.link);
    announceServer(transport, payload.peerName);
}
