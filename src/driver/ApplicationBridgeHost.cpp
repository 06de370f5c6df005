/*
 * Gives driver code the connection manager, server table and trace flag of a LocalApplication; a
 * null application or one of another type yields null or false.
 */
#include "driver/ApplicationBridgeHost.h"

#include "app/LocalApplication.h"

ApplicationBridgeHost::ApplicationBridgeHost(Application* application)
    : application_(dynamic_cast<LocalApplication*>(application))
{
}

ConnectionManager* ApplicationBridgeHost::connectionManager()
{
    return application_ ? application_->connectionManager : nullptr;
}

ServerTable* ApplicationBridgeHost::serverTable()
{
    return application_ ? &application_->serverTable : nullptr;
}

bool ApplicationBridgeHost::traceDriverMessages()
{
    // Relaxed suffices because the flag guards no other data.
    return application_ && application_->traceDriverMessages.load(std::memory_order_relaxed);
}
