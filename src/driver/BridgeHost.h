#pragma once
// What the USB device bridge reaches in the rest of the program: the
// connection manager (whose map lock guards the routing of every request to
// its connection), the table of servers and devices (identity of a used
// device for the OS-device answers) and the message-trace switch. The
// program's implementation is ApplicationBridgeHost; tests give their own.
// Implementations are called from the bridge's threads and the main thread;
// what they return must outlive the bridge.

class ConnectionManager;
class ServerTable;

class BridgeHost {
public:
    virtual ~BridgeHost() = default;

    // Null when the program has no connection manager (yet).
    virtual ConnectionManager* connectionManager() = 0;
    // Null when the application keeps no table.
    virtual ServerTable* serverTable() = 0;
    // True while every driver message is to be traced ("-m", "traceMsgs=on").
    virtual bool traceDriverMessages() = 0;
};
