#include "driver/ClientDriver.h"

#include <wx/log.h>

// Until the Linux bridge is built in, no bridge can be made: callers see the
// null bridge and report that the drivers could not be loaded.
ClientDriver* createPlatformClientDriver(Application*, bool)
{
    wxLogError("No USB device bridge is available in this build");
    return nullptr;
}
