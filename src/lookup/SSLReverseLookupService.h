#pragma once
// "SSLReverse": servers that connect in on "/General/SSLReverseLookupPort"
// (7572) and speak TLS, with this client in the TLS client role; the
// listener thread runs each accepted socket's TLS set-up. See
// ReverseListenerService.
// Threads: as ReverseListenerService (main thread; one listener thread).

#include "lookup/ReverseListenerService.h"

class SSLReverseLookupService : public ReverseListenerService {
public:
    static constexpr int kDefaultPort = 7572;

    explicit SSLReverseLookupService(Application* application);
    SSLReverseLookupService(Application* application, const Options& options);
};
