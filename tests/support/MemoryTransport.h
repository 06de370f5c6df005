#pragma once
// A Transport over bytes in memory, for the framing tests and the fuzz
// target: recv hands out the input (at most chunk bytes a call, then 0 at its
// end, or a chosen error), send appends to the output and records each call.
// Owned and used by one test thread, except that a reader and a writer
// thread may use recv and send at the same time.

#include "connection/Transport.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

class MemoryTransport : public Transport {
public:
    struct SendCall {
        std::size_t length;
        bool more;
    };

    explicit MemoryTransport(std::vector<std::uint8_t> input = {}, bool useTLS = false);

    wxString getName() const override { return "MemoryTransport"; }
    bool isClosed() override { return false; }
    wxString connect() override { return wxString(); }
    int close() override { return 0; }
    wxString getPeerCertificateInfo() override { return wxString(); }
    void freeSSL() override {}
    std::int32_t getLastSSLError() override { return lastSSLError_; }
    ssize_t recv(void* buffer, std::size_t length) override;
    ssize_t sslRead(void* buffer, std::size_t length) override;
    ssize_t send(const void* buffer, std::size_t length, bool more) override;
    ssize_t sslWrite(const void* buffer, std::size_t length) override;
    int getPeerName(sockaddr*, socklen_t*) override { return -1; }

    void appendInput(const std::vector<std::uint8_t>& bytes);
    // Largest number of bytes one recv hands out (0: no limit).
    void setChunk(std::size_t chunk) { chunk_ = chunk; }
    // Once the input is used up, recv returns result with errno set to
    // error (default: 0, the end of the stream).
    void setReadEnd(ssize_t result, int error)
    {
        readEndResult_ = result;
        readEndError_ = error;
    }
    // send accepts at most limit bytes in all, then returns result with
    // errno set to error.
    void setWriteLimit(std::size_t limit, ssize_t result, int error)
    {
        writeLimit_ = limit;
        writeEndResult_ = result;
        writeEndError_ = error;
    }
    // Called after every recv that handed out bytes, with the total so far
    // (on the reading thread, without the transport's lock).
    void setOnRecv(std::function<void(std::size_t)> onRecv) { onRecv_ = std::move(onRecv); }
    void setLastSSLError(std::int32_t code) { lastSSLError_ = code; }

    std::vector<std::uint8_t> output() const;
    std::vector<SendCall> sendCalls() const;
    std::size_t inputLeft() const;
    // Largest length one recv was asked for.
    std::size_t largestRead() const { return largestRead_; }
    // Reads must then match writes; the input left counts as the next write.
    void setReadsWholeWrites(bool whole) { wholeWrites_ = whole; }

protected:
    bool readsWholeWrites() const override { return wholeWrites_; }
    std::size_t nextWriteSize() override { return inputLeft(); }

private:
    mutable std::mutex lock_;
    std::vector<std::uint8_t> input_;
    std::size_t readPos_ = 0;
    std::size_t chunk_ = 0;
    ssize_t readEndResult_ = 0;
    int readEndError_ = 0;
    std::function<void(std::size_t)> onRecv_;
    std::size_t largestRead_ = 0;
    std::vector<std::uint8_t> output_;
    std::vector<SendCall> sendCalls_;
    std::size_t writeLimit_ = SIZE_MAX;
    ssize_t writeEndResult_ = 0;
    int writeEndError_ = 0;
    std::int32_t lastSSLError_ = 0;
    bool wholeWrites_ = false;
};
