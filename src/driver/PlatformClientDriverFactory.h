#pragma once
// Makes the platform's bridge over the host the application gives it (its
// construction binds its handlers on the application object). Main thread.

#include "connection/ClientDriver.h"

#include <memory>

class BridgeHost;

ClientDriver* createPlatformClientDriver(std::unique_ptr<BridgeHost> host, bool daemonMode);
