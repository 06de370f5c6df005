/*
 * Runs the inherited listener with TLS switched on, through one constant settings record.
 */
#include "lookup/SSLReverseLookupService.h"

namespace {

// The trailing space in "SSL " matters: the log format "%sserver socket" becomes "SSL server
// socket".
const ReverseListenerService::Kind kSecure{
    "SSLReverse",
    "SSL Reverse Lookup",
    "/General/SSLReverseLookupPort",
    SSLReverseLookupService::kDefaultPort,
    true,
    "SSLReverseLookupService",
    "SSL ",
};

} // namespace

SSLReverseLookupService::SSLReverseLookupService(Application* app) : SSLReverseLookupService(app, Options()) {}

SSLReverseLookupService::SSLReverseLookupService(Application* app, const Options& options)
    : ReverseListenerService(app, kSecure, options)
{
}
