#pragma once
// Reads of a protocol handler's private tables and state, for tests and the
// fuzz harness. Any thread: the tables are fixed at construction, the state
// is locked.

#include <array>
#include <cstdint>

#include "connection/ProtocolHandler.h"

class ProtocolHandlerInternals {
public:
    static const std::array<ProtocolHandler::EventBinding, 27>& eventTable() { return ProtocolHandler::eventTable(); }
    static ProtocolHandler::MessageHandler handlerFor(const ProtocolHandler& handler, std::uint8_t type)
    {
        return handler.handlerFor(type);
    }
    static bool isMassStorageAddress(const ProtocolHandler& handler, std::uint32_t address)
    {
        return handler.isMassStorageAddress(address);
    }
};
