#pragma once
// The USB device bridge as the rest of the program sees it. The application
// creates it on first need (main thread), starts it, and stops and deletes it
// in the stop order. The message operations (driverTxPut, deliverAnswer,
// handleDriverRxMsg) may be called from connection and driver threads;
// everything else runs on the main thread.

#include "connection/ProtocolMessage.h"

#include <cstdint>
#include <wx/event.h>
#include <wx/string.h>

class Application;

class ClientDriver : public wxEvtHandler {
public:
    ~ClientDriver() override = default;

    // True when the bridge runs (kernel side ready, threads started).
    virtual bool start(Application* app) = 0;
    // Detaches every bound device, ends and joins the threads, closes sockets.
    virtual void stop() = 0;
    // Called by a protocol handler before it asks its server to unbind a device.
    virtual void beforeUnbind(std::uint32_t address) = 0;
    virtual void handleSetDriverDebugLevel(wxThreadEvent& event) = 0;
    virtual void handleDriverCommand(wxThreadEvent& event) = 0;
    // Number of devices currently attached, read under the bound-device lock.
    virtual int boundDeviceCount() = 0;
    // A server message for the kernel side (a bind answer, say), queued for
    // the bridge's transmit thread.
    virtual void driverTxPut(MessagePtr msg, std::uint16_t connectionId) = 0;
    // A server's answer to a USB transfer request, taken on the calling
    // thread. A bridge that can reply at once does so before returning, so
    // answers given one after the other are replied to in that order; by
    // default the answer is queued.
    virtual void deliverAnswer(MessagePtr msg, std::uint16_t connectionId)
    {
        driverTxPut(std::move(msg), connectionId);
    }
    // A message from the kernel side for a server.
    virtual void handleDriverRxMsg(MessagePtr msg) = 0;
};
