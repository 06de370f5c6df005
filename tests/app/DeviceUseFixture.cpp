/*
 * Gives the device-use tests a real application and DeviceUse on a temporary directory, with
 * servers, devices, time and driver bridge supplied by the test. The constructor loads settings
 * from that directory and connects the server table's auto-use decision to DeviceUse; the
 * destructor takes this down in reverse. Tests first add servers, then devices, since a device is
 * appended to the record of its server. Time comes from a member that tests advance by hand, and
 * posted events wait in a list until they are fired.
 */
#include "DeviceUseFixture.h"

#include "app/CommandLine.h"
#include "connection/ProtocolMessage.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <wx/cmdline.h>

namespace {

wxString makeTempDirectory()
{
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/bc-deviceuse-XXXXXX";
    // mkdtemp writes the final name into the pattern itself. On failure the empty result tells the
    // destructor that there is nothing to remove.
    if (::mkdtemp(pattern.data()) == nullptr)
        return wxString();
    return wxString::FromUTF8(pattern.c_str());
}

// Gives each connection its own id from its two bytes: 258 sets the first byte to 2 and the second
// to 1. The fixed last byte keeps the id of connection 0 from being all zeros.
std::array<std::uint8_t, 16> uuidOf(std::uint16_t connectionId)
{
    std::array<std::uint8_t, 16> id{};
    id[0] = static_cast<std::uint8_t>(connectionId);
    id[1] = static_cast<std::uint8_t>(connectionId >> 8);
    id[15] = 0x5a;
    return id;
}

} // namespace

void RecordingPoster::fire()
{
    // Each event is released from its entry as it is queued, so the entries left behind are empty
    // and are then cleared.
    for (Post& p : posts)
        queueThreadEvent(p.event.release());
    posts.clear();
}

QualifiedAddressPayload device(std::uint32_t address, std::uint16_t connectionId)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = connectionId;
    return p;
}

DeviceUseFixture::DeviceUseFixture() : dir(makeTempDirectory())
{
    app = std::make_unique<LocalApplication>(&TestEventLoop::app());
    app->settings().initializeAndLoadConfig(dir + "/settings.ini");
    DeviceUseTiming timing;
    timing.poster = poster;
    // Reads the member at each call, so a test moves time on by changing nowMs.
    timing.nowMs = [this] { return nowMs; };
    use = std::make_unique<DeviceUse>(*app, timing);
    app->getServerTable()->setAutoUseDecision(
        [this](const DeviceEvent& d, const ConnectionEvent& s) { return use->autoUse().decideAutoUse(d, s); });
}

DeviceUseFixture::~DeviceUseFixture()
{
    // DeviceUse refers to the application, so it has to go first. The files are removed last, once
    // nothing uses them any more.
    app->releaseClientDriver();
    use.reset();
    app.reset();
    if (!dir.empty()) {
        std::error_code ignored;
        // The error_code form reports failure without throwing, which matters inside a destructor.
        std::filesystem::remove_all(std::filesystem::path(dir.utf8_string()), ignored);
    }
}

void DeviceUseFixture::startedWith(std::initializer_list<const char*> options)
{
    std::vector<wxString> args{"bcclient"};
    for (const char* o : options) {
        if (*o)
            args.emplace_back(o);
    }
    // The pointers refer to text inside args, so they are taken only after the last option is
    // added. Growing the vector later could move the strings.
    std::vector<const wxChar*> argv;
    for (const wxString& a : args)
        argv.push_back(a.wc_str());
    wxCmdLineParser parser(static_cast<int>(argv.size()), const_cast<wxChar**>(argv.data()));
    CommandLine::describe(parser);
    // A failed parse leaves this function here, and the application never sees the options.
    ASSERT_EQ(parser.Parse(false), 0);
    app->OnCmdLineParsedImpl(parser);
}

void DeviceUseFixture::useFakeBridge(bool starts)
{
    app->setClientDriverFactory([this, starts](Application*, bool) {
        ++bridgesMade;
        lastBridge = new FakeBridge(starts);
        return lastBridge;
    });
}

ConnectionEvent DeviceUseFixture::addServer(std::uint16_t connectionId, const wxString& serial, const wxString& name,
                                            const wxString& interfaceName, const wxString& host)
{
    ConnectionEvent c;
    c.connectionId = connectionId;
    c.serverSerial = serial;
    c.serverName = name;
    c.interfaceName = interfaceName;
    c.host = host;
    c.hostname = name;
    c.port = 7575;
    c.state = ConnectionEvent::STATE_CONNECTED + ConnectionEvent::STATE_HELLO_HANDLED;
    c.uuid = uuidOf(connectionId);
    app->getServerTable()->applyConnectionEvent(c);
    return c;
}

void DeviceUseFixture::removeServer(std::uint16_t connectionId)
{
    ConnectionEvent c;
    c.connectionId = connectionId;
    app->getServerTable()->applyConnectionEvent(c); // closed: the record goes
}

DeviceEvent DeviceUseFixture::report(std::uint16_t connectionId, std::uint32_t address, std::uint8_t state,
                                     std::uint16_t idVendor, std::uint16_t idProduct)
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    d.idVendor = idVendor;
    d.idProduct = idProduct;
    d.state = state;
    d.product = wxString::Format("Device %u", static_cast<unsigned>(address));
    d.deviceSerial = wxString::Format("DS%u", static_cast<unsigned>(address));
    d.connectionUUID = uuidOf(connectionId);
    // The bound id starts out different from any uuidOf() value, whose last byte is 0x5a while
    // this one's is 0.
    d.boundConnectionUUID = {}; // bound to nobody, or to another client
    d.boundConnectionUUID[0] = 0xee;
    const auto held = app->getServerTable()->hold();
    if (const ConnectionState* record = app->getServerTable()->recordHeld(connectionId))
        d.serverSerial = record->connection->serverSerial;
    return d;
}

DeviceEvent DeviceUseFixture::addDevice(std::uint16_t connectionId, std::uint32_t address, std::uint16_t idVendor,
                                        std::uint16_t idProduct, std::uint8_t state, bool mine)
{
    // report() takes and releases its own hold on the table before the one below is taken.
    DeviceEvent d = report(connectionId, address, state, idVendor, idProduct);
    if (mine)
        d.boundConnectionUUID = d.connectionUUID;
    const auto held = app->getServerTable()->hold();
    // The server must have been added before, because its record is used without a check.
    app->getServerTable()->recordHeld(connectionId)->devices.append(d);
    return d;
}

wxString DeviceUseFixture::setting(const wxString& key)
{
    wxString value;
    // The marker text lets a test tell an absent key from one stored with an empty value.
    return app->readString(key, value) ? value : wxString("<missing>");
}

wxString DeviceUseFixture::settingsFileText()
{
    // Without the flush, changes still held in memory would not show in the file.
    app->settings().flush();
    std::ifstream in(app->settings().localFilePath().utf8_string(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return wxString::FromUTF8(buffer.str().c_str());
}
