#pragma once
// Reads of a protocol handler's private tables, for tests and the fuzz
// harness. The tables are fixed at construction: any thread.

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
};
