#pragma once
// The application object as the components see it: thread-safe settings
// operations and a few services the control API needs. LocalApplication is
// the program's implementation; tests provide their own (tests/support).
// Every operation may be called from any thread once the settings are open.

#include <cstdint>
#include <memory>
#include <wx/object.h>
#include <wx/string.h>

class AutoUseView;
class ServerTableView;

class Application : public wxObject {
public:
    ~Application() override = default;

    // Writes and flushes the whole store when the write succeeded; the result is the write's.
    virtual bool writeString(const wxString& key, const wxString& value) = 0;
    // As writeString, storing "1" or "0".
    virtual bool writeBool(const wxString& key, bool value) = 0;
    // Writes a decimal number; flushes only when asked and the write succeeded.
    virtual bool writeLong(const wxString& key, std::int32_t value, bool flush) = 0;
    // True when the key exists (out receives its value); otherwise out is unchanged.
    virtual bool readString(const wxString& key, wxString& out) = 0;
    // out gets the stored value if there is one, else defaultValue; returns whether it was stored.
    virtual bool readString(const wxString& key, wxString& out, const wxString& defaultValue) = 0;
    virtual wxString readString(const wxString& key, const wxString& defaultValue) = 0;
    // out receives the number, or the default when missing or not a decimal number.
    virtual bool readLong(const wxString& key, std::int32_t& out, std::int32_t defaultValue) = 0;
    virtual int readInt(const wxString& key, int defaultValue) = 0;
    virtual std::int32_t readLong(const wxString& key, std::int32_t defaultValue) = 0;
    // Nonzero reads as true; defaultValue when missing or not a number.
    virtual bool readBool(const wxString& key, bool defaultValue) = 0;
    // The auto-use rules that are on, kept current with every settings change;
    // null where the application keeps no such view (callers read the keys).
    virtual std::shared_ptr<const AutoUseView> autoUseView() { return nullptr; }
    // Numeric peer address of a connection, empty when no connection has the id.
    virtual wxString getConnectionIpAsString(std::uint16_t connectionId) = 0;
    // Peer certificate text of a connection, empty for none or without TLS.
    virtual wxString getSSLPeerInfoString(std::uint16_t connectionId) = 0;
    virtual wxString getLogPath() = 0;
    virtual bool hasCmdLineArg(const wxString& name) = 0;
    // The table of servers and devices (look-ups, state texts); null where
    // the application keeps none.
    virtual ServerTableView* getServerTableView() { return nullptr; }
    // For the control API: what "/General/AutoFind" defaults to (false if
    // auto-find was switched off on the command line).
    virtual bool getAutoFindDefault() { return true; }
    // The name the program was started with (its first command-line argument).
    virtual wxString getInvocationName() { return wxString(); }
    // Has the orderly stop delete every setting (main thread).
    virtual void setDeleteConfigOnExit() {}
};
