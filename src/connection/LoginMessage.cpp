#include "connection/LoginMessage.h"

#include "base/ByteWriter.h"
#include "base/Globals.h"
#include "base/Product.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "host/Application.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <wx/utils.h>

wxString LoginMessage::chooseClientId(const wxString& setting, bool android, const wxString& sudoUser,
                                      const wxString& userDescription)
{
    wxString id = setting;
    id.Trim(true).Trim(false);
    if (!id.empty())
        return id;
    if (android)
        return "android";
    if (!sudoUser.empty())
        return sudoUser + " (" + sudoUser + ")";
    return userDescription;
}

namespace {

// "<full name> (<login name>)", looked up once: the lookup goes through the
// C library's user database, which must not run on several threads at once.
const wxString& userDescription()
{
    static const wxString text = wxGetUserName() + " (" + wxGetUserId() + ")";
    return text;
}

} // namespace

LoginMessage LoginMessage::forThisClient(Application* application)
{
    // Without an application the setting is empty, so chooseClientId falls through to the later
    // choices.
    const wxString setting = application ? application->readString("/General/ClientId", wxString()) : wxString();
    wxString sudoUser;
    // getenv gives null when the variable is unset; sudoUser then stays empty and is passed over.
    if (const char* v = std::getenv("SUDO_USER"))
        sudoUser = wxString::FromUTF8(v);
    LoginMessage login;
    login.clientId = chooseClientId(setting, isAndroid != 0, sudoUser, userDescription());
    login.clientHostName = wxGetHostName();
    login.clientVersion = parseVersion(kProductVersion);
    return login;
}

std::array<std::uint8_t, 3> LoginMessage::parseVersion(const char* text)
{
    std::array<std::uint8_t, 3> v{};
    const char* p = text;
    for (std::size_t i = 0; i < v.size() && p && *p; ++i) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(p, &end, 10);
        // No digits here, as at the second part of "6..2": this part and the rest stay 0.
        if (end == p)
            break;
        v[i] = static_cast<std::uint8_t>(n);
        // Any character but a dot ends the parse, so "6.1b2" gives 6, 1, 0.
        p = *end == '.' ? end + 1 : nullptr;
    }
    return v;
}

std::string LoginMessage::utf8Prefix(const wxString& text, std::size_t maxBytes)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    std::string s(utf8.data() ? utf8.data() : "", utf8.length());
    if (s.size() <= maxBytes)
        return s;
    // cut is the index of the first byte dropped, valid because s is longer than maxBytes. With
    // maxBytes 63 and a two-byte character in bytes 62 and 63, cut moves to 62 and the whole
    // character goes.
    std::size_t cut = maxBytes;
    // Back off over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
        --cut;
    s.resize(cut);
    return s;
}

MessagePtr LoginMessage::build() const
{
    ByteWriter payload(kPayloadLength);
    payload.fixedString(utf8Prefix(clientId, kTextFieldSize - 1), kTextFieldSize);
    payload.fixedString(utf8Prefix(clientHostName, kTextFieldSize - 1), kTextFieldSize);
    payload.bytes(clientVersion.data(), clientVersion.size());
    payload.u8(0);
    MessagePtr message = allocateMessage(MSG_LOGIN, static_cast<std::uint32_t>(payload.size()));
    if (message)
        std::memcpy(message->payload().data(), payload.data().data(), payload.size());
    return message;
}
