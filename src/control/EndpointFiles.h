#pragma once
// The control channel's files in the shared temp directory: the two pipes and
// the socket directory. Other local users can plant files there, so every
// path is checked for being what we made, owned by us, and never followed as
// a symlink. Stateless helpers, callable from any thread.

#include <sys/types.h>

#include <string>

#include <wx/string.h>

class EndpointFiles {
public:
    static constexpr mode_t PIPE_MODE = 0666;
    // Anyone may make a connection in it, nobody but its owner may remove or
    // replace the socket (the sticky bit, as on /tmp itself).
    static constexpr mode_t SOCKET_DIRECTORY_MODE = 01777;
    static constexpr mode_t SOCKET_MODE = 0777;

    enum class PipeResult { made, mknodFailed, notOurs };

    // Clears the path (clearName), makes a FIFO there and gives it PIPE_MODE. mknodFailed leaves errno set;
    // notOurs means the path holds something other than a FIFO owned by us
    // (another user's file that we may not remove).
    static PipeResult makePipe(const wxString& path);

    // Opens a pipe made by makePipe without following a symlink, checks that
    // it is still our FIFO and returns the descriptor (non-blocking,
    // close-on-exec), or -1 with errno set (EPERM when it is not ours).
    static int openPipe(const wxString& path, int accessMode);

    // Makes the socket directory usable: an existing directory of ours is
    // kept; a symlink, a non-directory or a directory of another user is
    // cleared (clearName) and made afresh. The directory gets
    // SOCKET_DIRECTORY_MODE.
    // Returns a descriptor of the directory (close-on-exec), or -1 with a log
    // line naming the reason.
    static int prepareSocketDirectory(const wxString& path);

    // Binds socketFd at "socket" in the socket directory (dirFd, whose path is
    // dirPath) with SOCKET_MODE, without a moment in which another user could
    // make the mode land on a file of theirs: the socket is bound and given
    // its mode in a private directory (0700) inside dirFd, then renamed into
    // place. Answers 0, or the error number of the step that failed.
    static int bindSocket(int socketFd, int dirFd, const wxString& dirPath);

    // Removes the file or the directory tree at path without following
    // symlinks; false when something could not be removed.
    static bool removeTree(const wxString& path);

    // Frees name in the directory parentFd (AT_FDCWD: name is a path):
    // whatever is there is removed without following links, and what cannot
    // be removed (a tree deeper than removal goes) is renamed aside to a
    // unique name in the same directory, with a log line saying so. False,
    // after a log line, when the name is still taken.
    static bool clearName(int parentFd, const std::string& name);

private:
    static bool removeTreeAt(int parentFd, const char* name, int depth);
    // A few random characters for a name of our own beside others.
    static std::string uniqueSuffix();
};
