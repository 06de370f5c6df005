#pragma once
// The control channel's files in the shared temp directory: the two pipes,
// the socket directory and the socket in it. Other local users can plant
// files there at any moment, so each one is made under a private name and
// moved into place in one step, replacing whatever is there, and is never
// followed as a symlink. Stateless helpers, callable from any thread.

#include <sys/stat.h>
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

    enum class PipeResult { made, mknodFailed, notPlaced };

    // Makes a FIFO with PIPE_MODE beside path and moves it to path, replacing
    // what is there. mknodFailed and notPlaced leave errno set; notPlaced
    // means the path could not be made to hold our FIFO (someone kept
    // planting there, or what is there cannot be replaced).
    static PipeResult makePipe(const wxString& path);

    // A FIFO the channel may use: owned by root or by this process's user.
    static bool isOwnFifo(const struct stat& st);
    // Whether path itself (not followed) is such a FIFO.
    static bool pipeUsable(const wxString& path);

    // Opens a pipe without following a symlink, checks that it is one of our
    // FIFOs and returns the descriptor (non-blocking, close-on-exec), or -1
    // with errno set (EPERM when it is not ours).
    static int openPipe(const wxString& path, int accessMode);

    // Makes the socket directory afresh under a private name, moves it to
    // path (replacing what is there) and gives it SOCKET_DIRECTORY_MODE.
    // Returns a descriptor of it (close-on-exec), or -1 with a log line
    // naming the reason.
    static int makeSocketDirectory(const wxString& path);

    // Binds socketFd at "socket" in the socket directory (dirFd, whose path is
    // dirPath) with SOCKET_MODE, without a moment in which another user could
    // make the mode land on a file of theirs: the socket is bound and given
    // its mode in a private directory (0700) inside dirFd, then moved into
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
    // Renames from (in fromDirFd) to to (in toDirFd) in one step, replacing
    // what is there; retried while someone keeps planting. 0 or an error.
    static int moveIntoPlace(int fromDirFd, const std::string& from, int toDirFd, const std::string& to);
    // What a swap left at from: removed, or else moved aside beside to.
    static void disposeOfReplaced(int fromDirFd, const std::string& from, int toDirFd, const std::string& to);
    static bool removeTreeAt(int parentFd, const char* name, int depth);
};
