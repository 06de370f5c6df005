// Who may own a file that is written by its path: root, this process's user,
// and the user who ran it through sudo; anyone else's file is refused and
// left as it was.

#include "base/NoFollowFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>

namespace {

// Any uid but root's would do, but the text "65534" in the cases and the expected refusal message
// must stay equal to it.
constexpr uid_t kNobody = 65534;

// SUDO_UID as the case wants it, restored afterwards.
class SudoUid {
public:
    // An absent value removes the variable, which is a different case from setting it to an empty
    // text.
    explicit SudoUid(const std::optional<std::string>& value)
    {
        // The old value is copied into a string because the pointer from getenv may no longer hold
        // once setenv or unsetenv has run.
        if (const char* old = std::getenv("SUDO_UID"))
            old_ = old;
        if (value)
            ::setenv("SUDO_UID", value->c_str(), 1);
        else
            ::unsetenv("SUDO_UID");
    }
    ~SudoUid()
    {
        if (old_)
            ::setenv("SUDO_UID", old_->c_str(), 1);
        else
            ::unsetenv("SUDO_UID");
    }
    SudoUid(const SudoUid&) = delete;
    SudoUid& operator=(const SudoUid&) = delete;

private:
    std::optional<std::string> old_;
};

std::string contentOf(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(NoFollowFileTest, ExistingFileIsWrittenOnlyForAnAcceptedOwner)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char dirTemplate[] = "/tmp/nofollowXXXXXX";
    ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
    const std::string path = std::string(dirTemplate) + "/answer.txt";

    struct Case {
        const char* name;
        uid_t owner;
        std::optional<std::string> sudoUid;
        bool written;
    };
    // "65534x" starts with the owner's uid, so reading only its leading digits would accept the
    // file; the case demands that the whole text is a number.
    const Case cases[] = {
        {"root's", 0, std::nullopt, true},
        {"another user's", kNobody, std::nullopt, false},
        {"the sudo user's", kNobody, "65534", true},
        {"another than the sudo user's", kNobody, "1000", false},
        {"SUDO_UID not a number", kNobody, "65534x", false},
        {"SUDO_UID empty", kNobody, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before the owner changes. Each pass writes it anew because an accepted case leaves the
        // file empty.
        std::ofstream(path) << "before\n";
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
        // Lives until the end of the pass, so the describe calls below see the same SUDO_UID as
        // the open.
        SudoUid sudo(c.sudoUid);
        // O_TRUNC makes the outcome visible in the content: empty after an accepted open, still
        // "before" when the refusal came ahead of any truncation.
        const NoFollowFile::Result r = NoFollowFile::openForWriting(path, O_TRUNC, 0600);
        if (r.fd >= 0)
            ::close(r.fd);
        if (c.written) {
            EXPECT_EQ(r.outcome, NoFollowFile::Outcome::opened);
            EXPECT_EQ(contentOf(path), "");
            EXPECT_EQ(NoFollowFile::describeRefusedForWriting(path), wxString());
        } else {
            EXPECT_EQ(r.outcome, NoFollowFile::Outcome::refused);
            EXPECT_EQ(r.why, "owned by uid 65534, not by root or the user who started the client");
            EXPECT_EQ(contentOf(path), "before\n");
            EXPECT_EQ(NoFollowFile::describeRefusedForWriting(path), r.why);
        }
        // Where only the kind of file counts, the owner does not.
        EXPECT_EQ(NoFollowFile::describeRefused(path), wxString());
    }
    ::unlink(path.c_str());
    ::rmdir(dirTemplate);
}

} // namespace
