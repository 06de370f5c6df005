#pragma once
// The control channel's files in the shared temp directory: the two pipes and
// the socket directory. Other local users can plant files there, so every
// path is checked for being what we made, owned by us, and never followed as
// a symlink. Stateless helpers, callable from any thread.

#include <sys/types.h>

#include <wx/string.h>

class EndpointFiles {
public:
    static constexpr mode_t PIPE_MODE = 0666;
    static constexpr mode_t SOCKET_DIRECTORY_MODE = 0777;
    static constexpr mode_t SOCKET_MODE = 0777;

    enum class PipeResult { made, mknodFailed, notOurs };

    // Removes whatever is at the path (a symlink itself, never its target),
    // makes a FIFO there and gives it PIPE_MODE. mknodFailed leaves errno set;
    // notOurs means the path holds something other than a FIFO owned by us
    // (another user's file that we may not remove).
    static PipeResult makePipe(const wxString& path);

    // Opens a pipe made by makePipe without following a symlink, checks that
    // it is still our FIFO and returns the descriptor (non-blocking,
    // close-on-exec), or -1 with errno set (EPERM when it is not ours).
    static int openPipe(const wxString& path, int accessMode);

    // Makes the socket directory usable: an existing directory of ours is
    // kept; a symlink, a non-directory or a directory of another user is
    // removed and made afresh. The directory gets SOCKET_DIRECTORY_MODE.
    // Returns a descriptor of the directory (close-on-exec), or -1 with a log
    // line naming the reason.
    static int prepareSocketDirectory(const wxString& path);

    // Removes the file or the directory tree at path without following
    // symlinks; false when something could not be removed.
    static bool removeTree(const wxString& path);

private:
    static bool removeTreeAt(int parentFd, const char* name, int depth);
};
