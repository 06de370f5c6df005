#include "driver/ClientDriver.h"
#include "driver/LinuxClientDriver.h"

// The Linux bridge over the kernel's usbip virtual host controller. Its
// construction binds its handlers on the application object.
ClientDriver* createPlatformClientDriver(Application* app, bool daemonMode)
{
    return new LinuxClientDriver(app, daemonMode);
}
