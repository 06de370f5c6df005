#pragma once
// The client's login (MSG_LOGIN), the first message of every server
// connection: a 64-byte client id, a 64-byte host name, the client version
// and a zero byte. Plain values and pure functions; any thread.

#include "connection/ProtocolMessage.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <wx/string.h>

class Application;

struct LoginMessage {
    static constexpr std::size_t kPayloadLength = 132;
    static constexpr std::size_t kTextFieldSize = 64;
    static constexpr std::size_t kClientIdOffset = 0;
    static constexpr std::size_t kHostNameOffset = 64;
    static constexpr std::size_t kVersionOffset = 128;

    wxString clientId;
    wxString clientHostName;
    std::array<std::uint8_t, 3> clientVersion{};

    // The id the login carries: the trimmed setting, else "android" on
    // Android, else "<sudo user> (<sudo user>)" when the program runs through
    // sudo, else the user's description, "<full name> (<login name>)".
    static wxString chooseClientId(const wxString& setting, bool android, const wxString& sudoUser,
                                   const wxString& userDescription);
    // The login of this process: "/General/ClientId" read through the
    // application, the platform flag, SUDO_USER, the user and host names and
    // the product version.
    static LoginMessage forThisClient(Application* application);
    // The numbers of a dotted version text ("6.0.2" gives 6, 0, 2); missing
    // or unreadable parts are 0.
    static std::array<std::uint8_t, 3> parseVersion(const char* text);
    // UTF-8 of the text cut to at most maxBytes, never inside a character.
    static std::string utf8Prefix(const wxString& text, std::size_t maxBytes);

    // A new MSG_LOGIN block (null when memory is short).
    MessagePtr build() const;
};
