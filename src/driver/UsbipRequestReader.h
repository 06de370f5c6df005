#pragma once
// Staged reader of the kernel's usbip requests on one device socket: first
// the 48-byte header, which is checked (command, direction, endpoint, buffer
// length, packet count) before anything it announces is allocated, then the
// out data and the isochronous packet descriptors it announces. Feeding it
// bytes or reading a socket gives one of: a complete request, need more
// bytes, the peer closed, an I/O error, or a protocol error.
// Its buffers grow to the largest request met and are reused; the views it
// hands out stay valid until the next feed or read.
// Owned and used by one thread (a device's receive thread).

#include "driver/UsbipProtocol.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

class UsbipRequestReader {
public:
    enum class Outcome {
        Complete,      // header() and the views below describe one request
        NeedMore,      // every byte fed was taken; the request is not complete yet
        Closed,        // the peer closed the socket (partial() tells whether mid-request)
        IoError,       // receiving failed; ioError() holds the error number
        ProtocolError, // the stream cannot be trusted any more; protocolError() says why
    };
    // Where the reader stands, and where a failure happened.
    enum class Stage { Header, OutData, IsoDescriptors };

    explicit UsbipRequestReader(usbip::RequestLimits limits = {});

    // Takes bytes from data until one request is complete or data is used up;
    // consumed tells how many were taken. After Closed, IoError or
    // ProtocolError the reader stays failed until reset().
    Outcome feed(std::span<const std::uint8_t> data, std::size_t& consumed);
    // Reads one request from a blocking stream socket, never past its end.
    // Interrupted receives are retried.
    Outcome readFrom(int fd);
    void reset();

    // A non-isochronous request marked with kNoIsoPackets reads as 0 packets.
    const usbip::Header& header() const { return header_; }
    // Out data of a CMD_SUBMIT with direction out; empty otherwise.
    std::span<const std::uint8_t> outData() const;
    // Packet descriptors of an isochronous CMD_SUBMIT, host order, and the
    // same descriptors as received (big-endian), for a reply that echoes them.
    std::span<const usbip::IsoPacketDescriptor> isoDescriptors() const;
    std::span<const std::uint8_t> rawIsoDescriptors() const;
    bool isIsochronous() const
    {
        return header_.base.command == usbip::CMD_SUBMIT && header_.cmdSubmit.numberOfPackets != 0;
    }

    Stage stage() const { return stage_; }
    // True when a Closed or IoError outcome came with part of a stage received.
    bool partial() const { return filled_ > 0; }
    int ioError() const { return ioError_; }
    // Bytes held by the reusable buffers (they only grow, within the limits).
    std::size_t bufferCapacity() const { return data_.capacity() + rawDescriptors_.capacity(); }
    const std::string& protocolError() const { return protocolError_; }

private:
    std::span<std::uint8_t> stageBuffer();
    std::size_t stageSize() const;
    // Called when the current stage is full; moves on or completes.
    Outcome finishStage();
    Outcome finishHeader();
    Outcome finishDescriptors();
    void startRequest();
    Outcome fail(Outcome outcome);

    usbip::RequestLimits limits_;
    usbip::Header header_;
    Stage stage_ = Stage::Header;
    std::size_t filled_ = 0; // bytes of the current stage received
    bool complete_ = false;  // the last outcome was Complete; the next byte starts a request
    bool failed_ = false;
    Outcome failure_ = Outcome::NeedMore; // the outcome that failed the reader
    std::uint8_t headerBytes_[usbip::kHeaderSize] = {};
    std::vector<std::uint8_t> data_;
    std::size_t dataSize_ = 0;
    std::vector<std::uint8_t> rawDescriptors_;
    std::size_t descriptorBytes_ = 0;
    std::vector<usbip::IsoPacketDescriptor> descriptors_;
    int ioError_ = 0;
    std::string protocolError_;
};
