#pragma once
// The monitor's handler in the program: classifies each kernel event and,
// for a serial, video or sound capture node behind the virtual host
// controller, logs it and queues its event with an OSDeviceAddedPayload on
// the application object (the bridge answers it on the main thread).
// Used on the monitor thread only.

#include "driver/KernelEventClassifier.h"
#include "driver/KernelEventHandler.h"

class OsDeviceReporter : public KernelEventHandler {
public:
    explicit OsDeviceReporter(const KernelEventClassifier& classifier) : classifier_(classifier) {}

    void handleKernelEvent(std::string_view eventText) override;

private:
    const KernelEventClassifier& classifier_;
};
