#pragma once
// A small SCSI direct-access device on a RAM disk of 512-byte blocks, the
// command set a kernel's disk driver sends to a USB stick: INQUIRY, TEST UNIT
// READY, REQUEST SENSE, READ CAPACITY(10), READ(10), WRITE(10), MODE
// SENSE(6)/(10) (the caching page), and the no-ops it issues around them
// (PREVENT ALLOW MEDIUM REMOVAL, START STOP UNIT, SYNCHRONIZE CACHE(10),
// VERIFY(10)). Anything else, or a field out of range, ends in CHECK
// CONDITION with sense data that the next REQUEST SENSE returns.
// Not thread-safe: the owner (the simulated USB device) serialises calls.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

class SimulatedScsiDisk {
public:
    static constexpr std::uint32_t kBlockSize = 512;

    // Sense keys and additional sense codes the disk reports.
    static constexpr std::uint8_t kSenseIllegalRequest = 0x05;
    static constexpr std::uint8_t kAscInvalidOpcode = 0x20;
    static constexpr std::uint8_t kAscLbaOutOfRange = 0x21;
    static constexpr std::uint8_t kAscInvalidFieldInCdb = 0x24;
    static constexpr std::uint8_t kAscParameterListLength = 0x1a;

    struct Result {
        bool good = true;               // GOOD, else CHECK CONDITION
        std::vector<std::uint8_t> data; // data-in, at most the allocation length
    };

    // contents: the disk's first bytes; the size is rounded up to whole
    // blocks (at least one) with zeros.
    SimulatedScsiDisk(std::vector<std::uint8_t> contents, std::string vendor, std::string product);

    // One command: cdb is the command block, out the data-out phase the host
    // sent with it (empty for commands that read).
    Result execute(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out);

    const std::vector<std::uint8_t>& contents() const { return blocks_; }
    std::uint32_t blockCount() const { return static_cast<std::uint32_t>(blocks_.size() / kBlockSize); }
    // How often each operation code arrived, known or not.
    const std::map<std::uint8_t, std::size_t>& commandsSeen() const { return seen_; }

private:
    Result fail(std::uint8_t key, std::uint8_t asc);
    Result inquiry(std::span<const std::uint8_t> cdb);
    Result requestSense(std::span<const std::uint8_t> cdb);
    Result modeSense(std::span<const std::uint8_t> cdb, bool ten);
    Result readCapacity();
    Result transfer(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> out, bool write);

    std::vector<std::uint8_t> blocks_;
    const std::string vendor_;
    const std::string product_;
    std::uint8_t senseKey_ = 0;
    std::uint8_t asc_ = 0;
    std::map<std::uint8_t, std::size_t> seen_;
};
