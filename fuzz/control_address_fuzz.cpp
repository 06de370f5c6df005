// Device addresses and command arguments as a local user types them: the
// request is decoded and split, its first argument resolved against a small
// table of servers, the DEVICE INFO text built, and the argument conversions
// run over every field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/ServerTable.h"
#include "app/ServerTableTexts.h"
#include "control/CommandText.h"
#include "control/DeviceAddress.h"
#include "control/IPCRequestLine.h"
#include "control/StatusTexts.h"
#include "events/ConnectionState.h"
#include "host/Application.h"

namespace {

// An application with a table of three servers and no settings.
class TableOnlyApplication : public Application {
public:
    TableOnlyApplication()
    {
        const char* hostnames[] = {"hub1", "my.host.name", ""};
        for (std::uint16_t id = 1; id <= 3; ++id) {
            ConnectionEvent snapshot;
            snapshot.connectionId = id;
            snapshot.hostname = hostnames[id - 1];
            auto record = std::make_unique<ConnectionState>(snapshot);
            DeviceEvent device;
            device.connectionId = id;
            device.address = 5;
            device.clientId = id == 2 ? "other" : "";
            record->devices.append(device);
            table.storeRecord(std::move(record));
        }
    }
    bool writeString(const wxString&, const wxString&) override { return false; }
    bool writeBool(const wxString&, bool) override { return false; }
    bool writeLong(const wxString&, std::int32_t, bool) override { return false; }
    bool readString(const wxString&, wxString&) override { return false; }
    bool readString(const wxString&, wxString& out, const wxString& d) override
    {
        out = d;
        return false;
    }
    wxString readString(const wxString&, const wxString& d) override { return d; }
    bool readLong(const wxString&, std::int32_t& out, std::int32_t d) override
    {
        out = d;
        return false;
    }
    int readInt(const wxString&, int d) override { return d; }
    std::int32_t readLong(const wxString&, std::int32_t d) override { return d; }
    bool readBool(const wxString&, bool d) override { return d; }
    wxString getConnectionIpAsString(std::uint16_t) override { return wxString(); }
    wxString getSSLPeerInfoString(std::uint16_t) override { return wxString(); }
    wxString getLogPath() override { return wxString(); }
    bool hasCmdLineArg(const wxString&) override { return false; }
    ServerTableView* getServerTableView() override { return &texts; }

    ServerTable table{[](const ConnectionEvent& c) { return c.serverSerial; }};
    ServerTableTexts texts{table, *this};
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Built once and shared by all inputs of the process, so a change one input made to the table
    // would still be there for the next.
    static TableOnlyApplication app;
    const wxString text = IPCRequestLine::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    const IPCRequestLine line(text);

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    // An argument without a dot may yield any connection id; one with a dot that parses must name
    // server 1, 2 or 3.
    if (parseDeviceAddress(&app, line.a1(), address, connectionId)) {
        // The host form resolves only to a server of the table.
        if (line.a1().Find('.') != wxNOT_FOUND && (connectionId < 1 || connectionId > 3))
            std::abort();
    }
    // Runs for arguments that did not parse as well. The answer must be empty, start with
    // "ADDRESS: " or be exactly the invalid address error.
    const wxString info = StatusTexts(&app, false).getDeviceInfoText(line.a1());
    if (!info.empty() && !info.StartsWith("ADDRESS: ") && info != "ERROR: invalid address")
        std::abort();

    // The same fields go through both number conversions, whatever the command word was.
    for (const wxString& field : CommandText::splitFields(line.restAfterFirstComma())) {
        std::uint64_t value = 1;
        // The limit is the largest 32-bit value, 4294967295. A field of "4294967296" must be
        // refused rather than returned in the 64-bit result; value is only checked when the
        // conversion succeeds.
        if (CommandText::wholeDecimal(field, std::numeric_limits<std::uint32_t>::max(), value) &&
            value > std::numeric_limits<std::uint32_t>::max())
            std::abort();
        (void)CommandText::leadingDecimal(field);
        // A field is cut out of the request, so it can't be longer than the decoded text.
        if (field.length() > text.length())
            std::abort();
    }
    return 0;
}
