#include "app/ClientStateXml.h"

#include "app/AutoUseKeys.h"
#include "app/AutoUseView.h"
#include "app/ServerTable.h"
#include "events/ConnectionEvent.h"
#include "events/ConnectionState.h"
#include "events/DeviceEvent.h"
#include "host/Application.h"

#include <array>
#include <tinyxml2.h>
#include <wx/base64.h>
#include <wx/datetime.h>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// SetAttribute finds or appends the attribute, so the order of the calls is
// the printed order.
void setText(XMLElement* e, const char* name, const wxString& value)
{
    const wxScopedCharBuffer utf8 = value.utf8_str();
    e->SetAttribute(name, utf8.data() ? utf8.data() : "");
}

void setUnsigned(XMLElement* e, const char* name, unsigned value)
{
    e->SetAttribute(name, wxString::Format("%u", value).utf8_str().data());
}

void setSigned(XMLElement* e, const char* name, long value)
{
    e->SetAttribute(name, wxString::Format("%ld", value).utf8_str().data());
}

void setBool(XMLElement* e, const char* name, bool value)
{
    e->SetAttribute(name, value ? "true" : "false");
}

template <std::size_t N> void setBase64(XMLElement* e, const char* name, const std::array<std::uint8_t, N>& bytes)
{
    setText(e, name, wxBase64Encode(bytes.data(), bytes.size()));
}

} // namespace

XMLElement* ConnectionEvent::toXmlElement(XMLDocument& doc) const
{
    XMLElement* e = doc.NewElement("connection");
    setUnsigned(e, "connectionId", connectionId);
    setBool(e, "secure", secure);
    setUnsigned(e, "serverMajor", serverMajor);
    setUnsigned(e, "serverMinor", serverMinor);
    setUnsigned(e, "serverRevision", serverRevision);
    setBool(e, "remoteAdmin", remoteAdmin);
    setText(e, "serverName", serverName);
    setText(e, "interfaceName", interfaceName);
    setText(e, "hostname", hostname);
    setText(e, "serverSerial", serverSerial);
    setSigned(e, "state", state);
    setText(e, "connectedTime", ClientStateXml::connectedTimeText(connectedTime));
    setText(e, "host", host);
    setSigned(e, "port", port);
    setBool(e, "error", error);
    setBase64(e, "uuid", uuid);
    setBase64(e, "transportId", transportId);
    setBool(e, "skyReachEnabled", skyReachEnabled);
    setBool(e, "skyReachAvailable", skyReachAvailable);
    setBase64(e, "skyReachId", skyReachId);
    setBase64(e, "skyReachPin", skyReachPin);
    // Widened with its sign, then written unsigned: -1 is 4294967295.
    setUnsigned(e, "skyReachAuthorized", static_cast<unsigned>(static_cast<std::int32_t>(skyReachAuthorized)));
    return e;
}

XMLElement* DeviceEvent::toXmlElement(XMLDocument& doc) const
{
    XMLElement* e = doc.NewElement("device");
    setText(e, "vendor", vendor);
    setText(e, "product", product);
    setUnsigned(e, "idVendor", idVendor);
    setUnsigned(e, "idProduct", idProduct);
    setUnsigned(e, "address", address);
    setUnsigned(e, "connectionId", connectionId);
    setUnsigned(e, "state", state);
    setText(e, "serverSerial", serverSerial);
    setText(e, "serverName", serverName);
    setText(e, "serverInterfaceName", serverInterfaceName);
    setText(e, "deviceSerial", deviceSerial);
    setBase64(e, "connectionUUID", connectionUUID);
    setBase64(e, "boundConnectionUUID", boundConnectionUUID);
    setBase64(e, "boundConnectionIp", boundConnectionIp);
    setBase64(e, "boundConnectionIp6", boundConnectionIp6);
    setText(e, "boundClientHostname", boundClientHostname);
    setText(e, "nickname", nickname);
    setText(e, "clientId", clientId);
    setUnsigned(e, "numConfigurations", numConfigurations);
    setUnsigned(e, "numInterfacesInFirstConfiguration", numInterfacesInFirstConfiguration);
    setUnsigned(e, "firstInterfaceClass", firstInterfaceClass);
    setUnsigned(e, "firstInterfaceSubClass", firstInterfaceSubClass);
    setUnsigned(e, "firstInterfaceProtocol", firstInterfaceProtocol);
    setBool(e, "hideClientInfo", hideClientInfo);
    setBool(e, "badSerial", badSerial);
    setUnsigned(e, "parentHubPort", parentHubPort);
    setUnsigned(e, "parentHubAddress", parentHubAddress);
    setBase64(e, "parentHubContainerID", parentHubContainerID);
    setUnsigned(e, "parentHubContainerIDPrefix", parentHubContainerIDPrefix);
    setBase64(e, "containerID", containerID);
    setUnsigned(e, "containerIDPrefix", containerIDPrefix);
    setUnsigned(e, "numPorts", numPorts);
    setText(e, "boundTime", boundTime);
    return e;
}

wxString ClientStateXml::connectedTimeText(std::int64_t localSeconds)
{
    // The count already holds the local offset: shown as universal time it
    // reads as the local wall-clock time of the moment.
    const wxDateTime moment(static_cast<time_t>(localSeconds));
    return moment.Format("%Y-%m-%dT%H:%M:%S", wxDateTime::UTC);
}

wxString ClientStateXml::getClientStateXml()
{
    XMLDocument doc; // entity processing on, white space preserved, no BOM
    XMLElement* state = doc.NewElement("state");
    doc.InsertEndChild(state);

    wxString out;
    const std::shared_ptr<const AutoUseView> view = app_.autoUseView();
    table_.readTable([&](const ConnectionStateMap& table) {
        for (const auto& [id, record] : table) {
            const ConnectionEvent& server = *record->connection;
            XMLElement* serverElement = doc.NewElement("server");
            state->InsertEndChild(serverElement);

            XMLElement* connection = server.toXmlElement(doc);
            setText(connection, "ip", app_.getConnectionIpAsString(server.connectionId));
            serverElement->InsertEndChild(connection);

            const wxString key = table_.serverKey(server);
            AutoUseView::ServerRules rules;
            if (view)
                rules = view->forServer(key);
            for (const DeviceEvent& d : record->devices) {
                if (d.firstInterfaceClass == 9)
                    continue; // hubs are left out; the devices behind them are not
                XMLElement* device = d.toXmlElement(doc);
                auto name = record->osDeviceNames.find(d.address);
                if (name != record->osDeviceNames.end())
                    setText(device, "comPortName", name->second);
                const AutoUseRule rule = view
                                             ? rules.covering(d.idProduct, d.idVendor, d.address)
                                             : AutoUseKeys::coveringRule(app_, key, d.idProduct, d.idVendor, d.address);
                setText(device, "autoUse", AutoUseKeys::ruleWord(rule));
                serverElement->InsertEndChild(device);
            }
        }
        tinyxml2::XMLPrinter printer; // to memory, not compact, depth 0
        doc.Print(&printer);
        out = wxString::FromUTF8(printer.CStr());
    });
    return out;
}
