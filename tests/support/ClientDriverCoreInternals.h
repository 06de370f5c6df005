#pragma once
// Reads of the bridge core's private tables, for tests. The tables are
// fixed at construction: any thread.

#include <array>
#include <cstdint>

#include "driver/ClientDriverCore.h"

class ClientDriverCoreInternals {
public:
    static const std::array<ClientDriverCore::EventBinding, 10>& eventTable() { return ClientDriverCore::eventTable(); }
    static ClientDriverCore::MessageHandler handlerFor(const ClientDriverCore& core, std::uint8_t type)
    {
        return core.handlerFor(type);
    }
};
