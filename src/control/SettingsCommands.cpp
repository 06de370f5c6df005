/*
 * Maps parsed request lines onto the application's settings and connection lookups. Single-word
 * arguments come from the line's split fields, but string values are cut from the unsplit tail so
 * that their commas survive. Without an application, writes do nothing and still answer "OK",
 * setting reads return the request's own default, and the connection texts are empty.
 */
#include "control/SettingsCommands.h"

#include <cstdint>

#include "control/CommandText.h"
#include "control/IPCRequestLine.h"
#include "host/Application.h"

namespace SettingsCommands {

namespace {

// The trimmed request's tail past its second comma; empty without one.
wxString restAfterSecondComma(const IPCRequestLine& line)
{
    // For "CONFIG_WRITE_STRING,/Key,a,b" the first cut leaves "/Key,a,b" and the second leaves
    // "a,b".
    const wxString afterFirst = line.restAfterFirstComma();
    const int comma = afterFirst.Find(',');
    return comma == wxNOT_FOUND ? wxString() : afterFirst.Mid(static_cast<std::size_t>(comma) + 1);
}

std::uint16_t connectionIdOf(const IPCRequestLine& line)
{
    // The cast keeps the low 16 bits, so 65537 addresses connection 1.
    return static_cast<std::uint16_t>(CommandText::leadingDecimal(line.a1()));
}

} // namespace

wxString writeString(Application* application, const IPCRequestLine& line)
{
    if (application != nullptr)
        application->writeString(line.a1(), restAfterSecondComma(line));
    return "OK";
}

wxString writeBool(Application* application, const IPCRequestLine& line)
{
    if (application != nullptr)
        application->writeBool(line.a1(), CommandText::isTrueText(line.a2()));
    return "OK";
}

wxString writeInt(Application* application, const IPCRequestLine& line)
{
    // The third argument is the flush flag and follows the same rule for true as the boolean
    // commands.
    if (application != nullptr)
        application->writeLong(line.a1(), CommandText::leadingDecimal(line.a2()), CommandText::isTrueText(line.a3()));
    return "OK";
}

wxString readString(Application* application, const IPCRequestLine& line)
{
    // Taken from the tail rather than from the second field, which would end at the default's
    // first comma.
    const wxString defaultValue = line.hasSecondArgument() ? restAfterSecondComma(line) : wxString();
    return application != nullptr ? application->readString(line.a1(), defaultValue) : defaultValue;
}

wxString readInt(Application* application, const IPCRequestLine& line)
{
    // The default passes through a number even when the key is missing, so "12abc" comes back as
    // "12", not as it was typed.
    const int defaultValue = CommandText::leadingDecimal(line.a2());
    const int value = application != nullptr ? application->readInt(line.a1(), defaultValue) : defaultValue;
    return wxString::Format("%d", value);
}

wxString readBool(Application* application, const IPCRequestLine& line)
{
    // The default is normalised too: a missing key with default "1" answers "TRUE".
    const bool defaultValue = CommandText::isTrueText(line.a2());
    const bool value = application != nullptr ? application->readBool(line.a1(), defaultValue) : defaultValue;
    return value ? "TRUE" : "FALSE";
}

wxString connectionIp(Application* application, const IPCRequestLine& line)
{
    return application != nullptr ? application->getConnectionIpAsString(connectionIdOf(line)) : wxString();
}

wxString sslPeerInfo(Application* application, const IPCRequestLine& line)
{
    return application != nullptr ? application->getSSLPeerInfoString(connectionIdOf(line)) : wxString();
}

} // namespace SettingsCommands
