#pragma once
// A server's answer to a use request (id 45).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class BindAckEvent : public wxObject {
public:
    BindAckEvent() = default;
    BindAckEvent(const BindAckEvent&) = default;
    BindAckEvent& operator=(const BindAckEvent&) = default;
    ~BindAckEvent() override;

    static constexpr std::int32_t RESULT_BOUND = 0;
    static constexpr std::int32_t RESULT_ERROR = 1;
    static constexpr std::int32_t RESULT_NOT_AUTHORIZED = 4;
    static constexpr std::int32_t RESULT_PASSWORD_REQUIRED = 6;
    static constexpr std::int32_t RESULT_WRONG_PASSWORD = 7;
    static constexpr std::int32_t RESULT_IN_USE = 8;
    // The server's bind result that defers the use; it gives no BindAckEvent
    // but EVENT_DEFER_DEVICE_USE.
    static constexpr std::int32_t SERVER_RESULT_DEFER = -6;

    // Maps a MSG_DEVICE_BIND_ACK result to `result`: 1 gives 0, -1 gives 1, -7
    // gives 6, -8 gives 7, -9 gives 8, every other value 4.
    static std::int32_t resultFromServerResult(std::int32_t serverResult);

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    std::int32_t result = 0; // RESULT_BOUND, RESULT_ERROR, RESULT_NOT_AUTHORIZED, RESULT_PASSWORD_REQUIRED,
                             // RESULT_WRONG_PASSWORD or RESULT_IN_USE
};
