#pragma once
// Makes the lookup services a connection manager drives. The application
// hands one to the manager when it builds it (lookup/StandardLookupServices
// in the program), so the manager knows services only as LookupService.
// Called once, on the main thread, from the manager's constructor.

#include "connection/ConnectionManager.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class Application;
class LookupService;

class LookupServiceFactory {
public:
    // Whether a live connection's server offers SkyReach with this id; any thread.
    using SkyReachConnected = std::function<bool(const std::array<std::uint8_t, 16>&)>;

    virtual ~LookupServiceFactory() = default;

    // The services in creation order, already started where the settings say
    // so; the caller owns them.
    virtual std::vector<LookupService*> createLookupServices(Application* application,
                                                             const ConnectionManager::Options& options,
                                                             const SkyReachConnected& skyReachConnected) const = 0;
};
