#include "events/SkyReachRendezvousConnectionAvailablePayload.h"

SkyReachRendezvousConnectionAvailablePayload::~SkyReachRendezvousConnectionAvailablePayload() = default;

// The rendezvous code stores any address family here.
static_assert(sizeof(sockaddr_storage) == 128, "socket address fields are 128 bytes");
