#include "driver/PlatformClientDriverFactory.h"
#include "driver/LinuxClientDriver.h"

// The Linux bridge over the kernel's usbip virtual host controller. Its
// construction binds its handlers on the application object.
ClientDriver* createPlatformClientDriver(std::unique_ptr<BridgeHost> host, bool daemonMode)
{
    return new LinuxClientDriver(std::move(host), daemonMode);
}
