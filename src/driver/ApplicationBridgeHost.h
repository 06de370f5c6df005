#pragma once
// The bridge's view of the program's application object: its connection
// manager, its server table and its message-trace switch. An application
// that is not the program's LocalApplication (a test's) offers none of them.
// The application must outlive this object; callable from any thread (the
// connection manager pointer is set before the bridge exists and cleared
// only after it is deleted).

#include "driver/BridgeHost.h"

class Application;
class LocalApplication;

class ApplicationBridgeHost : public BridgeHost {
public:
    explicit ApplicationBridgeHost(Application* application);

    ConnectionManager* connectionManager() override;
    ServerTable* serverTable() override;
    bool traceDriverMessages() override;

private:
    LocalApplication* const application_; // not owned; null for other applications
};
