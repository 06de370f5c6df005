#include "support/InspectableLinuxClientDriver.h"

std::size_t InspectableLinuxClientDriver::liveReceiveThreads()
{
    return rxThreads_.running();
}
