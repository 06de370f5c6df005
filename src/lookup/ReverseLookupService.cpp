/*
 * Runs the inherited listener without TLS by handing it one constant settings record.
 */
#include "lookup/ReverseLookupService.h"

namespace {

// Entries are positional, so their order must match Kind's declaration.
const ReverseListenerService::Kind kPlain{
    "Reverse",
    "Reverse Lookup",
    "/General/ReverseLookupPort",
    ReverseLookupService::kDefaultPort,
    false,
    "ReverseLookupService",
    "",
};

} // namespace

ReverseLookupService::ReverseLookupService(Application* app) : ReverseLookupService(app, Options()) {}

ReverseLookupService::ReverseLookupService(Application* app, const Options& options)
    : ReverseListenerService(app, kPlain, options)
{
}
