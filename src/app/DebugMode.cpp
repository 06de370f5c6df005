#include "app/DebugMode.h"

#include "app/HandlerTable.h"
#include "app/LocalApplication.h"
#include "app/ShellQuote.h"
#include "connection/ConnectionManager.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "events/PayloadAccess.h"
#include "events/SetDebugLevelPayload.h"
#include "events/StringPayload.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <wx/time.h>

namespace {

constexpr std::int32_t kOkError = 0x204;
constexpr std::int32_t kOkInformation = 0x804;

void showMessage(const wxString& text, std::int32_t style)
{
    queuePayload(EVENT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, style));
}

// The text after the first comma when text begins with prefix (ignoring
// case); empty otherwise.
wxString restAfter(const wxString& text, const wxString& prefix)
{
    // An empty result stands both for another prefix and for a prefix with nothing after it;
    // callers ignore the two alike. "driver,a,b" with the prefix "DRIVER," gives "a,b".
    if (text.length() < prefix.length() || !text.Left(prefix.length()).IsSameAs(prefix, false))
        return wxString();
    return text.AfterFirst(',');
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may accept only part of the data, so the loop goes on from the first byte not yet
        // taken.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

DebugMode::DebugMode(LocalApplication& app) : DebugMode(app, Options()) {}

DebugMode::DebugMode(LocalApplication& app, Options options) : app_(app), options_(std::move(options)) {}

int DebugMode::connectionCount()
{
    if (options_.connectionCount)
        return options_.connectionCount();
    return app_.getConnectionManager() ? app_.getConnectionManager()->connectionCount() : 0;
}

wxString DebugMode::tagFor(long long utcMicroseconds)
{
    return wxString::Format("%lld", utcMicroseconds);
}

wxString DebugMode::copyCommand(const wxString& tag, const wxString& systemLogPath)
{
    // A sed range: for the tag 17 it prints from the line holding "17, 1" through the line holding
    // "17, 0", both included. The path goes through shellQuote because popen hands the command to
    // a shell.
    return wxString::Format("sed -n '/%s, 1/,/%s, 0/p' %s", tag, tag, shellQuote(systemLogPath));
}

void DebugMode::handleToggleDebugMode(wxThreadEvent&)
{
    const int count = connectionCount();
    if (count == 0) {
        showMessage("Please connect to a server before using Debug Mode", kOkError);
        return;
    }
    if (count > 1) {
        showMessage("Please connect to only *one* server before using Debug Mode", kOkError);
        return;
    }
    if (!on_)
        app_.askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use "
                         "Debug Mode?");
    // Without a bridge the events below find no handler; that is all.
    app_.ensureClientDriver();
    on_ = !on_;
    SetDebugLevelPayload level;
    level.enabled = on_;
    if (on_)
        sessionTag_ = tagFor(static_cast<long long>(wxGetUTCTimeUSec().GetValue()));
    level.sessionTag = sessionTag_;
    queuePayload(EVENT_SET_DRIVER_DEBUG_LEVEL, level);
    if (!on_)
        queueEvent(EVENT_DEBUG_MODE_FINISHED);
}

int DebugMode::openFreshFile(const wxString& path)
{
    const std::string name = path.utf8_string();
    if (::unlink(name.c_str()) != 0 && errno != ENOENT)
        return -1;
    // O_EXCL with O_CREAT never follows a link: one planted between the
    // unlink and the open makes the open fail instead.
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool DebugMode::runInto(const wxString& command, int fd)
{
    FILE* pipe = ::popen(command.mb_str(wxConvLibc).data(), "r");
    if (!pipe)
        return false;
    char buffer[8192];
    bool written = true;
    for (;;) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
        // After a failed write the loop keeps reading without storing, so the command can finish
        // instead of being cut off at a closed pipe.
        if (n > 0 && written)
            written = writeAll(fd, buffer, n);
        // fread returns less than a full buffer only at end of input or on an error, so a short
        // count ends the loop.
        if (n < sizeof buffer)
            break;
    }
    // pclose may change errno, and the caller reports the value left by a failed write.
    const int savedErrno = errno;
    ::pclose(pipe);
    errno = savedErrno;
    return written;
}

void DebugMode::handleDebugModeFinished(wxThreadEvent&)
{
    // sleep_for resumes after a signal for the rest of the time.
    std::this_thread::sleep_for(options_.settleTime);
    if (std::system("sync") == -1)
        wxLogWarning("Could not run sync: %s", std::strerror(errno));

    // The command line holds only the fixed text and the program's own tag
    // (digits and perhaps a minus sign); sed's output is written by the
    // program into a file made anew.
    const int fd = openFreshFile(options_.debugLogPath);
    bool copied = fd >= 0;
    if (copied)
        copied = runInto(copyCommand(sessionTag_, options_.systemLogPath), fd);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (!copied)
        std::fprintf(stderr, "Error %d at debug finished, %s\n", error, std::strerror(error));

    showMessage("Debugging information can be found on this machine in " + options_.debugLogPath, kOkInformation);
}

void DebugMode::handleCustomCommand(wxThreadEvent& event)
{
    event.Skip();
    StringPayload p;
    if (!readPayload(event, p))
        return;
    const wxString driverCommand = restAfter(p.string, "DRIVER,");
    if (!driverCommand.empty()) {
        // The bridge is asked for before the command is queued, so that its handler can be in
        // place when the event is delivered.
        app_.ensureClientDriver();
        queueString(EVENT_DRIVER_COMMAND, driverCommand);
        return;
    }
    const wxString userCommand = restAfter(p.string, "USER,");
    if (!userCommand.empty())
        queueString(EVENT_USER_COMMAND, userCommand);
}

void DebugMode::handleUserCommand(wxThreadEvent& event)
{
    const wxString text = event.GetString();
    if (text.IsSameAs("traceMsgs=on", false))
        app_.setTracingDriverMessages(true);
    else if (text.IsSameAs("traceMsgs=off", false))
        app_.setTracingDriverMessages(false);
}

namespace {

const HandlerTable<DebugMode>& debugModeHandlers()
{
    static const HandlerTable<DebugMode> table{
        {EVENT_TOGGLE_DEBUG_MODE, &DebugMode::handleToggleDebugMode},
        {EVENT_DEBUG_MODE_FINISHED, &DebugMode::handleDebugModeFinished},
        {EVENT_CUSTOM_COMMAND, &DebugMode::handleCustomCommand},
        {EVENT_USER_COMMAND, &DebugMode::handleUserCommand},
    };
    return table;
}

} // namespace

void DebugMode::bindHandlers(wxEvtHandler& on)
{
    debugModeHandlers().bind(on, *this);
}

void DebugMode::unbindHandlers(wxEvtHandler& on)
{
    debugModeHandlers().unbind(on, *this);
}
