#pragma once
// A stand-in for the connection that owns a transport: the flags and values
// a Transport reads through TransportOwner, each an atomic that a test sets
// directly. Any thread may read or set them.

#include "connection/TransportOwner.h"

#include <atomic>
#include <cstdint>

class FakeTransportOwner : public TransportOwner {
public:
    explicit FakeTransportOwner(std::uint16_t id = 1) : id(id) {}

    std::uint16_t getConnectionId() const override { return id.load(); }
    bool isRxStopRequested() const override { return rxStopRequested.load(); }
    bool hasRxEnded() const override { return rxEnded.load(); }
    bool hasTxEnded() const override { return txEnded.load(); }
    void setError() override { error.store(true); }
    std::int32_t getState() const override { return state.load(); }

    std::atomic<std::uint16_t> id;
    std::atomic<bool> rxStopRequested{false};
    std::atomic<bool> rxEnded{false};
    std::atomic<bool> txEnded{false};
    std::atomic<bool> error{false};
    std::atomic<std::int32_t> state{1};
};
