#pragma once
// The waits of the use, auto-use, password and port-power logic, handed in so
// that tests can record or shorten them instead of sleeping. The defaults are
// the program's. Read on the main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <wx/string.h>

class DelayedEventPoster;

struct DeviceUseTiming {
    // Posts the delayed uses and power-ons; null: a ThreadDelayedEventPoster.
    std::shared_ptr<DelayedEventPoster> poster;
    // UTC milliseconds; null: wxGetUTCTimeMillis.
    std::function<std::int64_t()> nowMs;
    // A password refusal this soon after the stored password was sent means
    // the stored password is wrong.
    std::int64_t passwordRetryWindowMs = 2000;
    // A port cycle switches the power on again this long after switching it off.
    std::chrono::milliseconds powerOnDelay{2000};
    // A device this client was kicked off is used again this late when the
    // auto-use delay is 0.
    std::chrono::milliseconds kickedOffDelay{3000};
    // One second of the "/General/AutoUseDelaySec" and
    // "/General/RetryAutoUseDelaySec" settings.
    std::chrono::milliseconds secondUnit{1000};
    // Where the key of the stored passwords lives; null: beside the settings
    // file that receives the writes, with ".pwkey" appended.
    std::function<wxString()> passwordKeyPath;
};
