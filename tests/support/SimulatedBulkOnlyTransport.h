#pragma once
// The device side of USB mass storage's bulk-only transport around a SCSI
// disk: what the host sends on the bulk OUT endpoint is a command block
// wrapper (31 bytes), then, for a command that writes, its data; the device
// answers on bulk IN with the command's data, if any, and a 13-byte status
// wrapper. Replies keep their boundaries: an IN transfer takes at most the
// rest of one reply, so a reply shorter than the host asked for ends its
// transfer short (an empty one is a zero-length packet), as on the bus.
// A wrapper that is not valid makes the device want a reset (both bulk
// endpoints halt until the class reset request).
// Not thread-safe: the owner (the simulated USB device) serialises calls.

#include "support/SimulatedScsiDisk.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

class SimulatedBulkOnlyTransport {
public:
    static constexpr std::uint32_t kCommandSignature = 0x43425355; // "USBC"
    static constexpr std::uint32_t kStatusSignature = 0x53425355;  // "USBS"
    static constexpr std::size_t kCommandBytes = 31;
    static constexpr std::size_t kStatusBytes = 13;
    static constexpr std::uint8_t kPassed = 0;
    static constexpr std::uint8_t kFailed = 1;
    static constexpr std::uint8_t kPhaseError = 2;
    // The longest data phase taken; longer ones end in a phase error.
    static constexpr std::uint32_t kTransferLimit = 4 * 1024 * 1024;

    explicit SimulatedBulkOnlyTransport(SimulatedScsiDisk disk);

    // Bytes of one bulk OUT transfer.
    void receive(std::span<const std::uint8_t> out);
    // Takes up to limit bytes of the next reply for one bulk IN transfer;
    // empty when there is none yet.
    std::optional<std::vector<std::uint8_t>> takeReply(std::uint32_t limit);
    // True after an invalid wrapper, until reset().
    bool wantsReset() const { return wantsReset_; }
    // The class's reset request: forgets any command in progress.
    void reset();

    const SimulatedScsiDisk& disk() const { return disk_; }

private:
    void command(std::span<const std::uint8_t> wrapper);
    void finish(std::span<const std::uint8_t> out);
    void queueStatus(std::uint32_t residue, std::uint8_t status);

    SimulatedScsiDisk disk_;
    std::deque<std::vector<std::uint8_t>> replies_;
    // The command whose data-out phase is being collected.
    bool collecting_ = false;
    std::uint32_t tag_ = 0;
    std::uint32_t expected_ = 0;
    bool in_ = false;
    std::vector<std::uint8_t> cdb_;
    std::vector<std::uint8_t> dataOut_;
    bool wantsReset_ = false;
};
