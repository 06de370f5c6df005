#pragma once
// The control commands that read and write settings directly, and the two
// connection texts. Keys are used as given; writes take effect where the
// components next read the key; a failed write still answers "OK", since the
// result is not reported. Main thread (the dispatcher runs
// them while it handles a request).

#include <wx/string.h>

class Application;
class IPCRequestLine;

namespace SettingsCommands {

// CONFIG_WRITE_STRING,<key>,<value>: the value is everything after the
// second comma, commas included.
wxString writeString(Application* application, const IPCRequestLine& line);
// CONFIG_WRITE_BOOL,<key>,<value>: true for "1" and "TRUE" in any case.
wxString writeBool(Application* application, const IPCRequestLine& line);
// CONFIG_WRITE_INT,<key>,<value>[,<flush>]: the value as atoi reads it.
wxString writeInt(Application* application, const IPCRequestLine& line);
// CONFIG_READ_STRING,<key>[,<default>]: the default is everything after the
// second comma.
wxString readString(Application* application, const IPCRequestLine& line);
// CONFIG_READ_LONG and CONFIG_READ_INT,<key>,<default>: decimal text.
wxString readInt(Application* application, const IPCRequestLine& line);
// CONFIG_READ_BOOL,<key>,<default>: "TRUE" or "FALSE".
wxString readBool(Application* application, const IPCRequestLine& line);

// GET_CONNECTION_IP_AS_STRING and GET_SSL_PEER_INFO_STRING,<connection id>:
// the id as atoi reads it, cut to 16 bits; empty without such a connection.
wxString connectionIp(Application* application, const IPCRequestLine& line);
wxString sslPeerInfo(Application* application, const IPCRequestLine& line);

} // namespace SettingsCommands
