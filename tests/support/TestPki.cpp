/*
 * Builds a small set of test certificates by writing openssl's input files into a directory and
 * running the tool through the shell, step by step. The error text steers the sequence: the first
 * step that fails fills it, and every later step then returns at once. The path fields are filled
 * only after all steps have passed, so callers check ok() before using them. The set made by
 * shared() lives until the program exits, when its destructor removes the directory.
 */
#include "support/TestPki.h"

#include "support/Subprocess.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace {

std::string slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty text, which the check at the end of make()
    // reports as not encrypted.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TestPki::TestPki(const std::string& directory)
{
    dir = directory;
    make();
}

TestPki::~TestPki()
{
    if (removeOnExit_ && !dir.empty())
        Subprocess::run({"rm", "-rf", dir});
}

bool TestPki::available()
{
    return Subprocess::run({"openssl", "version"}).exitCode == 0;
}

const TestPki& TestPki::shared()
{
    // Concurrent first calls wait for one build. A failed set is kept and not retried, so later
    // calls return the same object with its error.
    static std::unique_ptr<TestPki> pki = [] {
        // Plain new, because make_unique cannot reach the private constructor.
        std::unique_ptr<TestPki> p(new TestPki());
        // A writable array, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/bc-pki-XXXXXX";
        if (!mkdtemp(pattern)) {
            p->error = "mkdtemp";
            return p;
        }
        p->dir = pattern;
        // Set before make(), so the directory is removed even when a step fails.
        p->removeOnExit_ = true;
        p->make();
        return p;
    }();
    return *pki;
}

bool TestPki::run(const std::string& step, const std::string& command)
{
    if (!error.empty())
        return false;
    // Every command runs inside dir, which is why the steps use bare file names. The path is put
    // between single quotes, so it must not contain one.
    ProcessResult r = Subprocess::run({"sh", "-c", "cd '" + dir + "' && " + command}, std::chrono::seconds(60));
    if (r.exitCode != 0) {
        error = step + ": " + r.err;
        return false;
    }
    return true;
}

void TestPki::make()
{
    // -nodes leaves the new keys unencrypted, so openssl does not stop to ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    {
        // Each temporary stream closes at the end of its statement, so the files are complete
        // before openssl reads them.
        std::ofstream(dir + "/leaf.ext") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                            "extendedKeyUsage=serverAuth,clientAuth\n";
        // A minimal CA set-up, so that "openssl ca" can write a certificate
        // with validity dates in the past.
        std::ofstream(dir + "/ca.cnf") << "[ca]\ndefault_ca = test\n[test]\ndir = .\ndatabase = index.txt\n"
                                          "new_certs_dir = .\nserial = serial.txt\ndefault_md = sha256\n"
                                          "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n";
        // "openssl ca" needs its database file to exist, even if empty.
        std::ofstream(dir + "/index.txt");
        // The next serial number, in hexadecimal: 1000 here is 4096.
        std::ofstream(dir + "/serial.txt") << "1000\n";
    }
    run("CA", "openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 3650 -subj '/CN=Test CA'");
    run("other CA",
        "openssl req -x509 " + ec + " -keyout other-ca.key -out other-ca.pem -days 3650 -subj '/CN=Other CA'");
    run("server request", "openssl req -new " + ec + " -keyout server.key -out server.csr -subj '/CN=server'");
    run("server", "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                  "-days 365 -extfile leaf.ext");
    // Carries the same name as the good server certificate, so a refusal comes from the issuer and
    // not from the name.
    run("foreign request", "openssl req -new " + ec + " -keyout foreign.key -out foreign.csr -subj '/CN=server'");
    run("foreign", "openssl x509 -req -in foreign.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial "
                   "-out foreign.pem -days 365 -extfile leaf.ext");
    // Signs server.csr a second time, so this certificate pairs with server.key. -batch suppresses
    // the questions that would otherwise wait for an answer.
    run("expired", "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -out expired.pem "
                   "-startdate 20200101000000Z -enddate 20200201000000Z -extfile leaf.ext -notext");
    run("client request", "openssl req -new " + ec + " -keyout client.key -out client.csr -subj '/CN=client'");
    run("client", "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem "
                  "-days 365 -extfile leaf.ext");
    // The traditional PEM encryption (Proc-Type, DEK-Info), which the TLS
    // library of the client reads.
    run("encrypted key",
        std::string("openssl ec -in client.key -aes256 -passout pass:") + kKeyPassword + " -out client-encrypted.key");
    // Joined with && so that the step fails if either cat does, not just the last.
    run("client files", "cat client.pem client.key > client-bundle.pem && "
                        "cat client.pem client-encrypted.key > client-encrypted-bundle.pem");
    if (!error.empty())
        return;
    caFile = dir + "/ca.pem";
    otherCaFile = dir + "/other-ca.pem";
    serverCert = dir + "/server.pem";
    serverKey = dir + "/server.key";
    foreignServerCert = dir + "/foreign.pem";
    foreignServerKey = dir + "/foreign.key";
    expiredServerCert = dir + "/expired.pem";
    clientCert = dir + "/client.pem";
    clientKey = dir + "/client.key";
    clientFile = dir + "/client-bundle.pem";
    encryptedClientFile = dir + "/client-encrypted-bundle.pem";
    // A key written in clear would let password tests pass without needing the password. The paths
    // are already filled at this point, so ok() alone tells of this failure.
    if (slurp(encryptedClientFile).find("ENCRYPTED") == std::string::npos)
        error = "the encrypted key is not encrypted";
}
