/*
 * Collects one usbip request at a time from a byte stream, in up to three stages that share one
 * fill count. feed and readFrom differ only in where bytes come from: both fill stageBuffer and
 * call finishStage when it is full, which picks the next stage or completes the request. A
 * finished request stays readable until the next call, which clears it first. Failures are sticky:
 * fail records the outcome and later calls return it until reset.
 */
#include "driver/UsbipRequestReader.h"

#include "base/ByteReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

UsbipRequestReader::UsbipRequestReader(usbip::RequestLimits limits) : limits_(limits) {}

void UsbipRequestReader::reset()
{
    failed_ = false;
    ioError_ = 0;
    protocolError_.clear();
    startRequest();
}

// Only the sizes go back to 0; data_ and rawDescriptors_ keep their memory for the next request.
void UsbipRequestReader::startRequest()
{
    header_ = usbip::Header{};
    stage_ = Stage::Header;
    filled_ = 0;
    complete_ = false;
    dataSize_ = 0;
    descriptorBytes_ = 0;
    descriptors_.clear();
}

std::size_t UsbipRequestReader::stageSize() const
{
    switch (stage_) {
    case Stage::Header:
        return usbip::kHeaderSize;
    case Stage::OutData:
        return dataSize_;
    case Stage::IsoDescriptors:
        return descriptorBytes_;
    }
    return 0;
}

std::span<std::uint8_t> UsbipRequestReader::stageBuffer()
{
    switch (stage_) {
    case Stage::Header:
        return {headerBytes_, usbip::kHeaderSize};
    case Stage::OutData:
        // Uses dataSize_, not data_.size(): after a 4096-byte request, one of 64 bytes must give a
        // view of 64, or the stage would wait for bytes that belong to the next request.
        return {data_.data(), dataSize_};
    case Stage::IsoDescriptors:
        return {rawDescriptors_.data(), descriptorBytes_};
    }
    return {};
}

UsbipRequestReader::Outcome UsbipRequestReader::fail(Outcome outcome)
{
    failed_ = true;
    failure_ = outcome;
    return outcome;
}

UsbipRequestReader::Outcome UsbipRequestReader::feed(std::span<const std::uint8_t> data, std::size_t& consumed)
{
    consumed = 0;
    if (failed_)
        return failure_;
    if (complete_)
        startRequest();
    while (consumed < data.size()) {
        std::span<std::uint8_t> buf = stageBuffer();
        std::size_t take = std::min(buf.size() - filled_, data.size() - consumed);
        std::memcpy(buf.data() + filled_, data.data() + consumed, take);
        filled_ += take;
        consumed += take;
        // Fed 100 bytes holding a 48-byte header that announces 10 bytes of data, the loop takes
        // 48, then 10, and returns with consumed at 58. The caller feeds the other 42 again.
        if (filled_ == buf.size()) {
            Outcome r = finishStage();
            if (r != Outcome::NeedMore)
                return r;
        }
    }
    return Outcome::NeedMore;
}

UsbipRequestReader::Outcome UsbipRequestReader::readFrom(int fd)
{
    if (failed_)
        return failure_;
    if (complete_)
        startRequest();
    for (;;) {
        std::span<std::uint8_t> buf = stageBuffer();
        // Asks only for the rest of this stage, so bytes of the next request stay in the socket. A
        // non-blocking socket with nothing to read would fail the reader with EAGAIN.
        ssize_t n = ::read(fd, buf.data() + filled_, buf.size() - filled_);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ioError_ = errno;
            return fail(Outcome::IoError);
        }
        // The count asked for is above 0, since empty stages are skipped, so 0 can only mean the
        // end of the stream.
        if (n == 0) {
            ioError_ = 0;
            return fail(Outcome::Closed);
        }
        filled_ += static_cast<std::size_t>(n);
        if (filled_ == buf.size()) {
            Outcome r = finishStage();
            if (r != Outcome::NeedMore)
                return r;
        }
    }
}

UsbipRequestReader::Outcome UsbipRequestReader::finishStage()
{
    switch (stage_) {
    case Stage::Header:
        return finishHeader();
    case Stage::OutData:
        if (descriptorBytes_ > 0) {
            stage_ = Stage::IsoDescriptors;
            filled_ = 0;
            return Outcome::NeedMore;
        }
        complete_ = true;
        return Outcome::Complete;
    case Stage::IsoDescriptors:
        return finishDescriptors();
    }
    return Outcome::NeedMore;
}

UsbipRequestReader::Outcome UsbipRequestReader::finishHeader()
{
    ByteReader in(headerBytes_, usbip::kHeaderSize);
    usbip::parseHeader(in, header_);
    // Must come before the sizes are worked out, as they drive the allocations below.
    protocolError_ = usbip::checkRequest(header_, limits_);
    if (!protocolError_.empty())
        return fail(Outcome::ProtocolError);
    // Callers see one form of "no packets".
    if (header_.cmdSubmit.numberOfPackets == usbip::kNoIsoPackets)
        header_.cmdSubmit.numberOfPackets = 0;
    // Sizes are within the limits here, so growing the buffers is bounded.
    dataSize_ = usbip::requestDataLength(header_);
    descriptorBytes_ = usbip::requestDescriptorLength(header_);
    if (data_.size() < dataSize_)
        data_.resize(dataSize_);
    if (rawDescriptors_.size() < descriptorBytes_)
        rawDescriptors_.resize(descriptorBytes_);
    filled_ = 0;
    // An empty stage must be skipped: reading 0 bytes returns 0, which readFrom would take for a
    // closed socket.
    if (dataSize_ > 0) {
        stage_ = Stage::OutData;
        return Outcome::NeedMore;
    }
    if (descriptorBytes_ > 0) {
        stage_ = Stage::IsoDescriptors;
        return Outcome::NeedMore;
    }
    complete_ = true;
    return Outcome::Complete;
}

UsbipRequestReader::Outcome UsbipRequestReader::finishDescriptors()
{
    ByteReader in(rawDescriptors_.data(), descriptorBytes_);
    std::size_t count = descriptorBytes_ / usbip::kIsoDescriptorSize;
    descriptors_.resize(count);
    for (usbip::IsoPacketDescriptor& d : descriptors_) {
        usbip::parseIsoDescriptor(in, d);
        // Each packet is checked against the request's buffer length. One bad packet fails the
        // whole request, and complete_ stays false, so the views stay empty.
        protocolError_ = usbip::checkIsoDescriptor(d, header_.cmdSubmit.transferBufferLength);
        if (!protocolError_.empty())
            return fail(Outcome::ProtocolError);
    }
    complete_ = true;
    return Outcome::Complete;
}

std::span<const std::uint8_t> UsbipRequestReader::outData() const
{
    // Keeps half-received data from callers; the same test guards both descriptor views.
    if (!complete_)
        return {};
    return {data_.data(), dataSize_};
}

std::span<const usbip::IsoPacketDescriptor> UsbipRequestReader::isoDescriptors() const
{
    if (!complete_)
        return {};
    return descriptors_;
}

std::span<const std::uint8_t> UsbipRequestReader::rawIsoDescriptors() const
{
    if (!complete_)
        return {};
    return {rawDescriptors_.data(), descriptorBytes_};
}
