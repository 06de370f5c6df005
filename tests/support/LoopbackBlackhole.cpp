#include "support/LoopbackBlackhole.h"

LoopbackBlackhole::LoopbackBlackhole(int family, std::uint16_t port) : LoopbackListener(family, 0, port)
{
    filled = connectClient() >= 0;
}
