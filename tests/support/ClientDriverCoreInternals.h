#pragma once
// Reads of the bridge core's private tables and state, for tests. Any
// thread: the tables are fixed at construction, the state is locked.

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "driver/ClientDriverCore.h"

class ClientDriverCoreInternals {
public:
    static const std::array<ClientDriverCore::EventBinding, 10>& eventTable() { return ClientDriverCore::eventTable(); }
    static ClientDriverCore::MessageHandler handlerFor(const ClientDriverCore& core, std::uint8_t type)
    {
        return core.handlerFor(type);
    }
    static std::size_t queuedAnswers(ClientDriverCore& core) { return core.queuedAnswers(); }
    static std::vector<std::pair<ClientDriverCore::DeviceKey, std::uint16_t>> boundDevices(ClientDriverCore& core)
    {
        return core.boundDevices();
    }
    static std::uint8_t driverVersion(const ClientDriverCore& core) { return core.driverVersion(); }
};
