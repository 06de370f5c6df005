// The TLS stream's answers outside a working session: before any set-up,
// after a set-up that failed, after the close and after the release, for
// each way a transport wants a missing session reported.

#include "connection/TlsStream.h"
#include "support/TestEventLoop.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>

namespace {

class TlsStreamTest : public EventLoopTest {};

struct Answer {
    ssize_t result;
    int error; // errno, checked when result is -1
};

struct Case {
    const char* name;
    TlsStream::Missing missing;
    Answer beforeOpen;
    std::int32_t errorBeforeOpen;
    Answer afterClosing;
    std::int32_t errorAfterRelease;
};

const Case kCases[] = {
    {"library error",
     TlsStream::Missing::LibraryError,
     {MBEDTLS_ERR_SSL_BAD_INPUT_DATA, 0},
     MBEDTLS_ERR_SSL_BAD_INPUT_DATA,
     {0, 0},
     MBEDTLS_ERR_SSL_BAD_INPUT_DATA},
    {"not connected", TlsStream::Missing::NotConnected, {-1, ENOTCONN}, 0, {-1, ENOTCONN}, 0},
};

void expectAnswer(const char* what, ssize_t result, const Answer& expected)
{
    const int error = errno;
    EXPECT_EQ(result, expected.result) << what;
    if (expected.result == -1) {
        EXPECT_EQ(error, expected.error) << what;
    }
}

TEST_F(TlsStreamTest, AnswersWithoutAWorkingSessionAsItsTransportWants)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TlsStream stream(c.missing);
        unsigned char byte = 0;

        errno = 0;
        expectAnswer("read before open", stream.read(&byte, 1), c.beforeOpen);
        errno = 0;
        expectAnswer("write before open", stream.write("x", 1), c.beforeOpen);
        EXPECT_EQ(stream.lastError(), c.errorBeforeOpen);
        EXPECT_EQ(stream.peerCertificateInfo(), "");

        // Without settings there is no CA file: the set-up stops before any
        // network step, and its session keeps the code that stopped it.
        TlsStream::Plan plan;
        plan.preparation.peerText = "to 10.0.0.9:7572";
        bool stepFailed = false;
        plan.stepFailure = [&stepFailed](TlsStream::Step, int) {
            stepFailed = true;
            return wxString("step");
        };
        {
            LogCapture log;
            EXPECT_TRUE(stream.open(plan).StartsWith(
                "You must specify the SSLCAFile in the settings when connecting to 10.0.0.9:7572."));
        }
        EXPECT_FALSE(stepFailed);
        EXPECT_EQ(stream.read(&byte, 1), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
        EXPECT_EQ(stream.lastError(), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);

        ASSERT_NE(stream.markClosing(), nullptr) << "the failed set-up's session";
        EXPECT_EQ(stream.read(&byte, 1), 0) << "a closing session reads as ended";
        EXPECT_EQ(stream.write("x", 1), 0) << "a closing session writes nothing";

        stream.release();
        EXPECT_EQ(stream.lastError(), c.errorAfterRelease);
        EXPECT_EQ(stream.markClosing(), nullptr);
        errno = 0;
        expectAnswer("read after release", stream.read(&byte, 1), c.afterClosing);
    }
}

} // namespace
