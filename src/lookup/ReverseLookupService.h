#pragma once
// "Reverse": servers that connect in over plain TCP on
// "/General/ReverseLookupPort" (7573). See ReverseListenerService.
// Threads: as ReverseListenerService (main thread; one listener thread).

#include "lookup/ReverseListenerService.h"

class ReverseLookupService : public ReverseListenerService {
public:
    static constexpr int kDefaultPort = 7573;

    explicit ReverseLookupService(Application* application);
    ReverseLookupService(Application* application, const Options& options);
};
