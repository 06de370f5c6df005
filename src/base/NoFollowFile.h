#pragma once
// Opening a file for writing by a path that another local user may have
// planted (the "-l" log, the "-r" answer file): a symbolic link at the path is
// never followed, a new file is made with O_CREAT|O_EXCL, and an existing
// path must be a regular file with one link (not a directory, pipe, device,
// socket or a hard link to some other file) owned by root, by this process's
// user or by the user who ran it through sudo. Stateless; any thread.

#include <sys/types.h>

#include <wx/string.h>

class NoFollowFile {
public:
    enum class Outcome { opened, failed, refused };
    struct Result {
        Outcome outcome = Outcome::failed;
        int fd = -1;          // opened: the descriptor (close-on-exec), owned by the caller
        int error = 0;        // failed: the error number of the failed open
        bool created = false; // opened: the file did not exist before
        wxString why;         // refused: the reason, as describeRefused words it
    };

    // accessFlags: O_APPEND to append, O_TRUNC to empty an existing file (it
    // is emptied only after it has passed the checks). A new file is created
    // with newFileMode, cut by the umask.
    static Result openForWriting(const wxString& path, int accessFlags, mode_t newFileMode);

    // The refusal's reason for a message: "a symbolic link", "a directory", ...;
    // empty when nothing refusable is at the path.
    static wxString describeRefused(const wxString& path);
    // describeRefused, and also "owned by uid N, ..." for a file whose owner
    // openForWriting does not accept.
    static wxString describeRefusedForWriting(const wxString& path);
    // Root, the real or effective user, or SUDO_UID when it is a number.
    static bool isAcceptedOwner(uid_t owner);
};
