/*
 * Builds the list of lookup services: two Bonjour browsers, the manual list, two reverse listeners
 * and SkyReach. The objects are created with new and returned as plain pointers, so releasing them
 * falls to the caller.
 */
#include "lookup/StandardLookupServices.h"

#include "host/Application.h"
#include "lookup/LiteLookupService.h"
#include "lookup/ManualLookupService.h"
#include "lookup/ReverseLookupService.h"
#include "lookup/SSLReverseLookupService.h"
#include "lookup/SkyReachLookupService.h"

std::vector<LookupService*>
StandardLookupServices::createLookupServices(Application* application, const ConnectionManager::Options& options,
                                             const SkyReachConnected& skyReachConnected) const
{
    std::vector<LookupService*> services;
    LiteLookupService::Options lite;
    lite.autoFindDefault = options.autoFindDefault;
    lite.preferIPv6 = options.preferIPv6;
    // Both Bonjour services get the same options and differ in their names and in the service type
    // they are given.
    services.push_back(new LiteLookupService(application, "Bonjour", "Bonjour", "_bcusb._tcp", lite));
    services.push_back(new LiteLookupService(application, "Bonjour SSL", "Bonjour SSL", "_ssl_bcusb._tcp", lite));
    services.push_back(new ManualLookupService(application, options.manualScanDelay));

    ReverseListenerService::Options listener;
    listener.preferIPv6 = options.preferIPv6;
    auto* reverse = new ReverseLookupService(application, listener);
    services.push_back(reverse);
    // Without the setting the listener stays in the list but is not started here; the SSL listener
    // follows its own setting independently.
    if (application->readBool("/General/ReverseLookup", false))
        reverse->start();
    auto* sslReverse = new SSLReverseLookupService(application, listener);
    services.push_back(sslReverse);
    if (application->readBool("/General/SSLReverseLookup", false))
        sslReverse->start();
    services.push_back(new SkyReachLookupService(application, skyReachConnected));
    return services;
}
