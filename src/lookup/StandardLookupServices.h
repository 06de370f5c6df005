#pragma once
// The program's lookup services: the two multicast DNS browsers, the manual
// list, the two reverse listeners and SkyReach. Stateless; main thread.

#include "connection/LookupServiceFactory.h"

class StandardLookupServices : public LookupServiceFactory {
public:
    std::vector<LookupService*> createLookupServices(Application* application,
                                                     const ConnectionManager::Options& options,
                                                     const SkyReachConnected& skyReachConnected) const override;
};
