// The file log target: exact lines, "Log Started", appending, "CLEAR LOG",
// a file that cannot be opened, owner-only mode, records of worker threads.

#include "LogTestSupport.h"
#include "support/TestEventLoop.h"

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "events/PayloadAccess.h"
#include "log/FileCustomLog.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <wx/app.h>

using logtest::CapturedStream;
using logtest::readFile;
using logtest::splitLines;
using logtest::TempDir;

namespace {

// Group 1 is the 19-character stamp, group 2 all that follows the single blank. Only the shape is
// checked, so a month of 99 would match too; tests that care about the time compare group 1 with
// the clock.
const std::regex kStampedLine(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}) (.*)$)");

// The time stamp and what follows its blank, or empty texts when the line has no stamp.
std::pair<std::string, std::string> splitStamp(const std::string& line)
{
    std::smatch m;
    // The whole line has to match. "2026-01-01 00:00:00 INFO  :x" gives the stamp and "INFO  :x",
    // while a line without a stamp gives two empty texts, which then fail the caller's comparison.
    if (!std::regex_match(line, m, kStampedLine))
        return {};
    return {m[1].str(), m[2].str()};
}

// The source position is that of this helper and not of the calling test, which does no harm, as
// the expected lines hold no position.
wxLogRecordInfo recordInfo()
{
    return wxLogRecordInfo(__FILE__, __LINE__, __func__, "test");
}

class FileCustomLogTest : public EventLoopTest {
protected:
    // Must stay declared before path, whose initializer calls dir.file().
    TempDir dir;
    std::string path = dir.file("client.log");

    // Reads the file anew on each call, so a test sees what has reached the file at that moment.
    std::vector<std::string> lines() const { return splitLines(readFile(path)); }
};

} // namespace

TEST_F(FileCustomLogTest, OpeningWritesLogStartedLineWithLocalTimeOfWriting)
{
    // The clock is read on both sides of the opening, because a second may tick over in between;
    // any stamp from before to after is accepted.
    const long before = logtest::nowSeconds();
    FileCustomLog log(path);
    const long after = logtest::nowSeconds();

    ASSERT_TRUE(log.isOpen());
    const auto all = lines();
    ASSERT_EQ(all.size(), 1u);
    const auto [stamp, rest] = splitStamp(all[0]);
    EXPECT_EQ(rest, "INFO  :Log Started");
    EXPECT_THAT(logtest::localStampsBetween(before, after), ::testing::Contains(stamp));
    // Checked on the raw text, since the split lines no longer show their newline.
    EXPECT_EQ(readFile(path).back(), '\n');
}

TEST_F(FileCustomLogTest, EachLevelGetsItsTagWithTheTextDirectlyAfterIt)
{
    struct Case {
        wxLogLevel level;
        const char* tag;
    };
    // Fatal errors, errors and warnings have tags of their own; the other levels, a user-defined
    // one included, share INFO. Each tag is padded to six characters before the colon, so the
    // texts line up.
    const Case cases[] = {
        {wxLOG_FatalError, "FATAL :"}, {wxLOG_Error, "ERROR :"},  {wxLOG_Warning, "WARN  :"},
        {wxLOG_Message, "INFO  :"},    {wxLOG_Status, "INFO  :"}, {wxLOG_Info, "INFO  :"},
        {wxLOG_Debug, "INFO  :"},      {wxLOG_Trace, "INFO  :"},  {wxLOG_User + 7, "INFO  :"},
    };
    FileCustomLog log(path);
    // The records go straight to the target and not through the wxLog macros, so no level filter
    // drops one and the fatal record does not end the process.
    for (const Case& c : cases)
        log.LogRecord(c.level, wxString::Format("level %lu", c.level), recordInfo());

    const auto all = lines();
    ASSERT_EQ(all.size(), 1 + std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].tag);
        EXPECT_EQ(splitStamp(all[i + 1]).second, std::string(cases[i].tag) + "level " + std::to_string(cases[i].level));
    }
}

TEST_F(FileCustomLogTest, RecordsLoggedThroughWxLogReachTheFileAtOnce)
{
    FileCustomLog log(path);
    // The target lives on the stack and wxWidgets keeps a bare pointer to it, so the previous
    // target has to be put back before log goes out of scope.
    wxLog* previous = wxLog::SetActiveTarget(&log);
    wxLogError("disk %s is full", "sda");
    // Every record is flushed as it is written: nothing waits for a flush call.
    const std::string afterError = readFile(path);
    wxLogWarning("low on %d", 3);
    wxLogMessage("%s", "plain message");
    wxLog::SetActiveTarget(previous);

    EXPECT_THAT(afterError, ::testing::HasSubstr("ERROR :disk sda is full\n"));
    const auto all = lines();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(splitStamp(all[1]).second, "ERROR :disk sda is full");
    EXPECT_EQ(splitStamp(all[2]).second, "WARN  :low on 3");
    EXPECT_EQ(splitStamp(all[3]).second, "INFO  :plain message");
}

TEST_F(FileCustomLogTest, StampIsLocalTimeOfWritingNotTheRecordsOwnTime)
{
    // A zone far from UTC shows whether the local time is used.
    logtest::ScopedTimeZone zone("XYZ-05:30");
    // In POSIX notation a minus sign means east of Greenwich, so local time here is UTC plus 5:30,
    // and a stamp in UTC would not be among the expected ones.
    FileCustomLog log(path);
    wxLogRecordInfo info = recordInfo();
    // Milliseconds since 1970: 86400 seconds times 1000 is exactly one day. A stamp taken from the
    // record would therefore lie far outside before and after.
    info.timestampMS = 86400 * 1000; // 1970-01-02, long before the writing
    const long before = logtest::nowSeconds();
    log.LogRecord(wxLOG_Message, "timed", info);
    const long after = logtest::nowSeconds();

    const auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    const auto [stamp, rest] = splitStamp(all[1]);
    EXPECT_EQ(rest, "INFO  :timed");
    EXPECT_THAT(logtest::localStampsBetween(before, after), ::testing::Contains(stamp));
}

TEST_F(FileCustomLogTest, MultiLineTextIsWrittenAsOneLine)
{
    FileCustomLog log(path);
    log.LogRecord(wxLOG_Warning, "first part\nsecond part\n\nlast", recordInfo());
    // A forged record inside outside text stays inside its own line.
    log.LogRecord(wxLOG_Error, "Server error: x\r\n2026-01-01 00:00:00 ERROR :FORGED", recordInfo());
    log.LogRecord(wxLOG_Message, "after", recordInfo());

    const auto all = lines();
    ASSERT_EQ(all.size(), 4u);
    // The doubled backslashes stand for a backslash and a letter in the file: each newline becomes
    // the two characters \n, and the empty line shows as two of them in a row. A carriage return
    // becomes \r in the same way.
    EXPECT_EQ(splitStamp(all[1]).second, "WARN  :first part\\nsecond part\\n\\nlast");
    EXPECT_EQ(splitStamp(all[2]).second, "ERROR :Server error: x\\r\\n2026-01-01 00:00:00 ERROR :FORGED");
    EXPECT_EQ(splitStamp(all[3]).second, "INFO  :after");
}

TEST_F(FileCustomLogTest, TextIsWrittenAsUtf8AndFormatCharactersStayLiteral)
{
    FileCustomLog log(path);
    // The literal is split before the "e" because "e" is a hex digit and would otherwise be read
    // as part of the escape \x9f. The percent signs would be expanded, or worse with %n, if the
    // text were ever used as a format.
    log.LogRecord(wxLOG_Message,
                  wxString::FromUTF8("Gr\xc3\xbc\xc3\x9f"
                                     "e \xe2\x82\xac 100% %s %n"),
                  recordInfo());
    const auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(splitStamp(all[1]).second, "INFO  :Gr\xc3\xbc\xc3\x9f"
                                         "e \xe2\x82\xac 100% %s %n");
}

TEST_F(FileCustomLogTest, TextThatCannotBeConvertedGoesOutEmpty)
{
    FileCustomLog log(path);
    wxString bad("before ");
    // Unicode ends at 0x10FFFF, so this is the first value past it. It needs a wchar_t of 32 bits,
    // as Linux has.
    bad += static_cast<wchar_t>(0x110000); // beyond Unicode: no UTF-8 form
    // wxWidgets asserts on the character; the record must still be written.
    wxAssertHandler_t oldHandler = wxSetAssertHandler(nullptr);
    // A null handler turns assertions off, so the bad character cannot stop the test here. The old
    // handler is put back straight after this call.
    log.LogRecord(wxLOG_Error, bad, recordInfo());
    wxSetAssertHandler(oldHandler);

    const auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    // The whole text is lost, "before " included, but stamp and tag still show that an error was
    // logged.
    EXPECT_EQ(splitStamp(all[1]).second, "ERROR :");
}

TEST_F(FileCustomLogTest, ExistingFileIsAppendedTo)
{
    {
        // The old content ends in a newline, so the first new record starts on a line of its own.
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("old line one\nold line two\n", f);
        std::fclose(f);
    }
    FileCustomLog log(path);
    log.LogRecord(wxLOG_Message, "new", recordInfo());

    const auto all = lines();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0], "old line one");
    EXPECT_EQ(all[1], "old line two");
    EXPECT_EQ(splitStamp(all[2]).second, "INFO  :Log Started");
    EXPECT_EQ(splitStamp(all[3]).second, "INFO  :new");
}

TEST_F(FileCustomLogTest, NewFileIsOwnerOnlyWhateverTheUmask)
{
    // A mode passed to open() is cut down by the umask: 0600 under 0277 would leave 0400, and
    // under 0777 nothing at all. Getting 0600 in each round shows that the mode does not depend on
    // the mask.
    for (mode_t mask : {0000, 0022, 0077, 0277, 0777}) {
        SCOPED_TRACE(mask);
        // The mask is printed in decimal, so 0022 gives "mode18.log". Each round needs its own
        // name, because the rule is about files that do not exist yet.
        const std::string file = dir.file("mode" + std::to_string(mask) + ".log");
        // The umask belongs to the whole process, so it is put back before the checks, where an
        // ASSERT could leave the test early.
        const mode_t old = ::umask(mask);
        {
            FileCustomLog log(file);
            EXPECT_TRUE(log.isOpen());
        }
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask 07777 drops the file type bits and keeps the permissions with the set-id and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The process's umask is left as it was.
        const mode_t now = ::umask(old);
        // A umask can only be read by setting one. Setting the old value again returns the current
        // one and changes nothing if they agree.
        EXPECT_EQ(now, old);
    }
}

namespace {

// What another user may plant at a log path: nothing is written through it
// or into it, a message says why on standard error, and the records go to the
// system log.
struct PlantedPath {
    const char* name;
    // Plants at path; answers the file whose content must stay as it is, if any.
    std::function<std::string(const TempDir&, const std::string& path)> plant;
    // The text expected between the brackets of the refusal message, word for word.
    const char* reason;
    bool needsRoot = false; // to give the file to another user
};

// Each entry is planted in a fresh directory, so names such as "precious" can be used again. An
// empty answer means that there is no content to compare afterwards.
const PlantedPath kPlanted[] = {
    {"link to a file",
     [](const TempDir& d, const std::string& path) {
         const std::string target = d.file("precious");
         std::ofstream(target) << "keep me\n";
         EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
         return target;
     },
     "a symbolic link"},
    {"dangling link",
     [](const TempDir& d, const std::string& path) {
         // The link's target does not exist. An open that followed the link and created the file
         // would make it, which the access() check at the end of the test would notice.
         EXPECT_EQ(::symlink(d.file("made-through-link").c_str(), path.c_str()), 0);
         return std::string();
     },
     "a symbolic link"},
    {"hard link",
     [](const TempDir& d, const std::string& path) {
         const std::string target = d.file("precious");
         std::ofstream(target) << "keep me\n";
         // A hard link is a regular file like any other; its link count of 2 is what gives it
         // away.
         EXPECT_EQ(::link(target.c_str(), path.c_str()), 0);
         return target;
     },
     "a file with more than one link"},
    {"pipe",
     [](const TempDir&, const std::string& path) {
         // Opening a pipe just for writing normally blocks until somebody reads, and nobody reads
         // this one, so a careless open would hang the test.
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return std::string();
     },
     "not a regular file"},
    {"directory",
     [](const TempDir&, const std::string& path) {
         EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
         return std::string();
     },
     "a directory"},
    {"another user's file",
     [](const TempDir&, const std::string& path) {
         std::ofstream(path) << "theirs\n";
         // Giving a file away takes root's rights, hence the needsRoot mark on this entry. The
         // same uid appears in the expected reason.
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
     },
     "owned by uid 65534, not by root or the user who started the client", true},
};

} // namespace

TEST_F(FileCustomLogTest, PlantedPathsAreRefusedAndTheRecordsGoToTheSystemLog)
{
    for (const PlantedPath& planted : kPlanted) {
        SCOPED_TRACE(planted.name);
        if (planted.needsRoot && ::geteuid() != 0)
            continue;
        TempDir d;
        const std::string at = d.file("client.log");
        const std::string keep = planted.plant(d, at);
        const std::string kept = keep.empty() ? std::string() : readFile(keep);
        CapturedStream err(stderr);
        // The target is built inside the capture, because the refusal message is sent during
        // construction and has to be caught along with the record.
        const logtest::SyslogCapture capture = logtest::captureSyslog([&at] {
            FileCustomLog log(at);
            // If the path were accepted, no record would be sent and the count of two datagrams
            // below would fail.
            if (log.refused() && !log.isOpen())
                log.LogRecord(wxLOG_Error, "for the system log\nnot forged", recordInfo());
        });
        const std::string errText = err.text();
        if (!capture.failure.empty())
            GTEST_SKIP() << "no private /dev/log here: " << capture.failure;

        const std::string message =
            "The log file " + at + " is not used (" + planted.reason + "); logging to the system log";
        // An exact match: the message is the single line on standard error, and the record logged
        // after it does not appear there.
        EXPECT_EQ(errText, message + "\n");
        // First the refusal, then the record, whose newline has become \n so that it cannot pass
        // for a second entry.
        ASSERT_EQ(capture.datagrams.size(), 2u);
        EXPECT_EQ(logtest::parse(capture.datagrams[0]).afterHeader, "Brindlecove Client: " + message);
        EXPECT_EQ(logtest::parse(capture.datagrams[1]).afterHeader,
                  "Brindlecove Client: for the system log\\nnot forged");
        // The kept content was read after planting and before the target was built. For another
        // user's file it is the log path itself that is compared.
        if (!keep.empty()) {
            EXPECT_EQ(readFile(keep), kept);
        }
        EXPECT_NE(::access(d.file("made-through-link").c_str(), F_OK), 0);
    }
}

TEST_F(FileCustomLogTest, LogFileDescriptorIsNotInheritedByChildPrograms)
{
    FileCustomLog log(path);
    ASSERT_TRUE(log.isOpen());
    // Hooks run through the shell; the log file must not leak into them.
    const std::string fdDir = "/proc/self/fd";
    bool foundCloexec = false;
    // The target does not give out its descriptor, so every number from 3 up is looked at for a
    // link that leads to the log path; 0 to 2 are the standard streams.
    for (int fd = 3; fd < 1024; ++fd) {
        char link[256] = {};
        const std::string name = fdDir + "/" + std::to_string(fd);
        const ssize_t n = ::readlink(name.c_str(), link, sizeof link - 1);
        // readlink() adds no end mark, so the length comes from n; it is -1 for a number that is
        // not open.
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == path) {
            const int flags = ::fcntl(fd, F_GETFD);
            EXPECT_NE(flags & FD_CLOEXEC, 0);
            foundCloexec = true;
        }
    }
    // Without this the test would pass when the loop finds no matching descriptor.
    EXPECT_TRUE(foundCloexec);
}

TEST_F(FileCustomLogTest, ClearLogDeletesTheFileAndStartsItAfresh)
{
    // Bound before the target's handler, so it sees the event only if the
    // target passes it on.
    EventRecorder passedOn({EVENT_CLEAR_LOG});
    FileCustomLog log(path);
    log.LogRecord(wxLOG_Error, "old record", recordInfo());
    // Holding the old file open keeps its inode from being reused.
    const int oldFile = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldFile, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(oldFile, &before), 0);

    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    // The request only sits in the queue until now; the target's handler runs during this call.
    TestEventLoop::pumpEvents();

    EXPECT_EQ(passedOn.size(), 0u);
    const auto all = lines();
    // The old record is gone and the new file begins with its own start line.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(splitStamp(all[0]).second, "INFO  :Log Started");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    struct stat old {};
    ASSERT_EQ(::fstat(oldFile, &old), 0);
    EXPECT_EQ(old.st_nlink, 0u) << "the old file is deleted, not truncated";
    // The size was taken after "old record" was written, so an equal size means the old file was
    // unlinked with its content whole. Someone still reading it loses nothing.
    EXPECT_EQ(old.st_size, before.st_size);
    ::close(oldFile);
    EXPECT_EQ(after.st_mode & 07777, 0600u);

    // A record written now must land in the new file and not in the deleted one, which would
    // happen if the old descriptor stayed in use.
    log.LogRecord(wxLOG_Warning, "new record", recordInfo());
    EXPECT_EQ(splitStamp(lines().at(1)).second, "WARN  :new record");
}

TEST_F(FileCustomLogTest, ClearLogLeavesALinkAtTheLogPathAlone)
{
    const std::string target = dir.file("real.log");
    {
        std::ofstream(target) << "keep me\n";
    }
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    CapturedStream err(stderr);
    FileCustomLog log(path);
    // The link is refused at opening already, so the clear request meets a target that has no file
    // of its own.
    ASSERT_TRUE(log.refused());

    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();

    struct stat st {};
    // lstat() looks at the link itself; stat() would follow it and report the regular file behind
    // it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(log.refused());
    EXPECT_EQ(readFile(target), "keep me\n");
}

TEST_F(FileCustomLogTest, ClearLogNeverDeletesADeviceNamedAsLogFile)
{
    // A log path such as "/dev/stderr" names no file of ours; a clear request
    // must leave the node in place. A private null device stands in for it.
    const std::string node = dir.file("null");
    if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
    struct stat made {};
    ASSERT_EQ(::lstat(node.c_str(), &made), 0);
    CapturedStream err(stderr);
    FileCustomLog log(node);
    ASSERT_TRUE(log.refused());

    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();

    struct stat st {};
    ASSERT_EQ(::lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // mknod() applied the umask to 0666, so the mode is compared with the one read back after
    // creation and not with a fixed number.
    EXPECT_EQ(st.st_mode, made.st_mode) << "an existing node keeps its mode";
    // The same inode rules out that the node was deleted and made again.
    EXPECT_EQ(st.st_ino, made.st_ino);
    EXPECT_TRUE(log.refused());
}

TEST_F(FileCustomLogTest, DestructionUnbindsTheClearHandler)
{
    EventRecorder fallThrough({EVENT_CLEAR_LOG});
    {
        // Opens the file, writes the start line and is gone again, so the handler's whole life
        // lies inside this block.
        FileCustomLog log(path);
    }
    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();
    // While a target lives, it keeps this event to itself. Reaching the recorder shows that its
    // handler is unbound; one left behind would run on a destroyed object.
    EXPECT_EQ(fallThrough.count(EVENT_CLEAR_LOG), 1u);
    EXPECT_EQ(lines().size(), 1u) << "nothing reopened the file";
}

namespace {

struct OpenFailure {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything. The
    // directory comes in as an argument because it differs from test to test.
    std::string (*makePath)(const TempDir& dir);
    // The errno value of the failed open; its strerror() text is expected in the message box.
    int error;
};

const OpenFailure kOpenFailures[] = {
    {"missing directory", [](const TempDir& d) { return d.file("missing/client.log"); }, ENOENT},
    {"parent is a file",
     [](const TempDir& d) {
         // Makes an empty regular file, which the path below then uses as if it were a directory.
         std::fclose(std::fopen(d.file("plain").c_str(), "w"));
         return d.file("plain/client.log");
     },
     ENOTDIR},
};

} // namespace

// A fixture of its own, as value-parameterized tests need WithParamInterface. It holds no path,
// because each parameter makes its own from dir.
class FileCustomLogOpenFailureTest : public EventLoopTest, public ::testing::WithParamInterface<OpenFailure> {
protected:
    TempDir dir;
};

TEST_P(FileCustomLogOpenFailureTest, QueuesErrorBoxAndWritesLinesToStandardError)
{
    const std::string path = GetParam().makePath(dir);
    EventRecorder boxes({EVENT_DISPLAY_SINGLE_MESSAGE_BOX});
    FileCustomLog log(path);
    EXPECT_FALSE(log.isOpen());
    // The constructor merely queues the box, since it may run before a window can be shown; the
    // box is delivered when the loop runs.
    TestEventLoop::pumpEvents();

    ASSERT_EQ(boxes.size(), 1u);
    MessageBoxEvent box;
    ASSERT_TRUE(payloadIs<MessageBoxEvent>(boxes.at(0)));
    ASSERT_TRUE(readPayload(boxes.at(0), box));
    EXPECT_EQ(box.style, 0x204);
    EXPECT_EQ(box.message.ToStdString(),
              "The log file " + path + " cannot be opened (" + std::strerror(GetParam().error) + ")");

    // The capture starts after the opening, so it holds just the two records logged below.
    CapturedStream err(stderr);
    log.LogRecord(wxLOG_Warning, "to the console", recordInfo());
    log.LogRecord(wxLOG_Error, "two\nlines", recordInfo());
    const auto all = splitLines(err.text());
    ASSERT_EQ(all.size(), 2u);
    // Standard error gets the same form as the file: stamp, tag and escaped newlines.
    EXPECT_EQ(splitStamp(all[0]).second, "WARN  :to the console");
    EXPECT_EQ(splitStamp(all[1]).second, "ERROR :two\\nlines");
}

// GoogleTest allows only letters, digits and underscores in these names, so "missing directory"
// becomes "missing_directory". Two table names that differ in other characters alone would clash.
// The cast is needed because isalnum() is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Paths, FileCustomLogOpenFailureTest, ::testing::ValuesIn(kOpenFailures), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
});

TEST_F(FileCustomLogTest, ClearLogRetriesAFileThatCouldNotBeOpened)
{
    const std::string sub = dir.file("later");
    const std::string inSub = sub + "/client.log";
    EventRecorder boxes({EVENT_DISPLAY_SINGLE_MESSAGE_BOX});
    FileCustomLog log(inSub);
    ASSERT_FALSE(log.isOpen());

    // Still missing: a second box, still standard error.
    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();
    // One box came from the constructor and one from the failed retry, so each failed attempt
    // tells the user again.
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_FALSE(log.isOpen());

    // Once the directory exists, the same request succeeds without a new target being built.
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();
    // Still 2: a successful opening shows no box.
    EXPECT_EQ(boxes.size(), 2u);
    ASSERT_TRUE(log.isOpen());
    log.LogRecord(wxLOG_Message, "now in the file", recordInfo());
    const auto all = splitLines(readFile(inSub));
    // The start line is written at the opening that succeeds, so the file has it although the
    // target is older than the file.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(splitStamp(all[0]).second, "INFO  :Log Started");
    EXPECT_EQ(splitStamp(all[1]).second, "INFO  :now in the file");
}

TEST_F(FileCustomLogTest, RecordsOfWorkerThreadsAreWrittenOnTheMainThreadInOrder)
{
    FileCustomLog log(path);
    // Declared after log, so it is destroyed first and the target is no longer active when log
    // goes.
    logtest::ScopedActiveTarget active(&log);
    std::thread worker([] {
        for (int i = 0; i < 3; ++i)
            wxLogMessage("worker record %d", i);
        wxLogError("%s", "worker error");
    });
    worker.join();
    // wxWidgets keeps them until the main thread passes them on.
    EXPECT_EQ(lines().size(), 1u);

    // Passes the kept records on to the target, here on the main thread. After the start line come
    // the three messages and the error, five lines in the order they were logged.
    wxLog::FlushActive();
    const auto all = lines();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(splitStamp(all[1]).second, "INFO  :worker record 0");
    EXPECT_EQ(splitStamp(all[2]).second, "INFO  :worker record 1");
    EXPECT_EQ(splitStamp(all[3]).second, "INFO  :worker record 2");
    EXPECT_EQ(splitStamp(all[4]).second, "ERROR :worker error");
}

TEST_F(FileCustomLogTest, TargetInUseFollowsWhereTheRecordsGo)
{
    {
        FileCustomLog log(path);
        // With the file open, the answer is the path exactly as it was given.
        EXPECT_EQ(log.targetInUse(), wxString(path));
    }
    {
        FileCustomLog log(dir.file("missing/client.log"));
        EXPECT_EQ(log.targetInUse(), wxString()) << "standard error has no path";
    }
    const std::string linked = dir.file("linked.log");
    // The link leads to the file made in the first block. A good target does not help: the link
    // itself is refused.
    ASSERT_EQ(::symlink(path.c_str(), linked.c_str()), 0);
    CapturedStream err(stderr);
    const logtest::SyslogCapture capture = logtest::captureSyslog([&linked] {
        FileCustomLog log(linked);
        // The fixed name that stands for the system log. The path is not reported, as no record
        // goes there.
        EXPECT_EQ(log.targetInUse(), wxString("OSEventLog"));
    });
    (void)err.text();
}
