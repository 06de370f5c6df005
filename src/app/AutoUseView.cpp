#include "app/AutoUseView.h"

#include <charconv>
#include <wx/fileconf.h>

namespace {

const wxString kGroup = "/AutoShare";
const wxString kGroupPrefix = "/AutoShare/";

void appendNumber(std::string& out, unsigned long value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

} // namespace

std::shared_ptr<const AutoUseView> AutoUseView::read(wxFileConfig& config)
{
    auto view = std::make_shared<AutoUseView>();
    // SetPath would create the group, and the next flush would write it.
    if (!config.HasGroup(kGroup))
        return view;
    const wxString previous = config.GetPath();
    config.SetPath(kGroup);
    wxString name;
    long cookie = 0;
    for (bool more = config.GetFirstEntry(name, cookie); more; more = config.GetNextEntry(name, cookie)) {
        wxString value;
        // Read back by name, so that the value is the one a read of the key finds.
        if (config.Read(name, &value) && value == "1")
            view->on_.insert(fold(name));
    }
    config.SetPath(previous.empty() ? wxString("/") : previous);
    return view;
}

std::string AutoUseView::fold(const wxString& name)
{
    // The settings object matches names with CmpNoCase, which compares the
    // lower-case form of each character.
    return name.Lower().utf8_string();
}

bool AutoUseView::hasPrefix(const std::string& foldedPrefix) const
{
    auto it = on_.lower_bound(foldedPrefix);
    return it != on_.end() && it->compare(0, foldedPrefix.size(), foldedPrefix) == 0;
}

AutoUseView::ServerRules AutoUseView::forServer(const wxString& serverKey) const
{
    ServerRules rules;
    rules.view_ = this;
    rules.all_ = allOn();
    if (on_.empty())
        return rules;
    const std::string key = fold(serverKey);
    rules.server_ = !key.empty() && has(key);
    std::string prefix = key + ".";
    if (hasPrefix(prefix))
        rules.devicePrefix_ = std::move(prefix);
    return rules;
}

AutoUseRule AutoUseView::ServerRules::covering(std::uint16_t idProduct, std::uint16_t idVendor,
                                               std::uint32_t address) const
{
    if (all_)
        return AutoUseRule::All;
    if (server_)
        return AutoUseRule::Server;
    if (devicePrefix_.empty())
        return AutoUseRule::None;
    // The key texts of AutoUseKeys: "K.product.vendor.address", "K.product.vendor", "K.address".
    std::string device = devicePrefix_;
    appendNumber(device, idProduct);
    device.push_back('.');
    appendNumber(device, idVendor);
    std::string devicePort = device;
    devicePort.push_back('.');
    appendNumber(devicePort, address);
    if (view_->has(devicePort))
        return AutoUseRule::DevicePort;
    if (view_->has(device))
        return AutoUseRule::Device;
    std::string port = devicePrefix_;
    appendNumber(port, address);
    if (view_->has(port))
        return AutoUseRule::Port;
    return AutoUseRule::None;
}

std::optional<bool> AutoUseView::isOn(const wxString& key) const
{
    wxString name;
    if (!key.StartsWith(kGroupPrefix, &name) || name.empty() || name.find('/') != wxString::npos)
        return std::nullopt;
    return has(fold(name));
}
