#include "support/Sandbox.h"

#include "support/ProcessStats.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef BC_BINARY_DIR
#define BC_BINARY_DIR "."
#endif
#ifndef BC_SOURCE_DIR
#define BC_SOURCE_DIR "."
#endif

namespace {

// Port numbers run on across controllers, 2 * ports to each. With 8 ports, controller 1 covers
// 0016 to 0031: 0016 to 0023 are hs, 0024 to 0031 ss.
std::string statusText(int controller, int ports)
{
    // The kernel's format: a header line, then one line per port, high-speed
    // ports first, then SuperSpeed ports; numbers zero-padded.
    std::ostringstream s;
    s << "hub port sta spd dev      sockfd local_busid\n";
    char line[96];
    for (int i = 0; i < 2 * ports; ++i) {
        int port = controller * 2 * ports + i;
        std::snprintf(line, sizeof line, "%s  %04d %03d %03d %08x %06d %s\n", i < ports ? "hs" : "ss", port, 4, 0, 0u,
                      0, "0-0");
        s << line;
    }
    return s.str();
}

std::string readLink(const std::string& path)
{
    char buf[256];
    // readlink adds no terminator, so the returned length bounds the string.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace

bool Sandbox::available()
{
    return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0 && ::access("/usr/bin/nsenter", X_OK) == 0;
}

std::string Sandbox::clientBinary()
{
    return std::string(BC_BINARY_DIR) + "/bcclient";
}

Sandbox::Sandbox() : Sandbox(Options{}) {}

Sandbox::Sandbox(const Options& options)
{
    if (!available())
        return;
    char tmpl[] = "/var/tmp/bcsandbox.XXXXXX";
    if (!::mkdtemp(tmpl))
        return;
    // Set as soon as the directory exists, so the destructor removes it even if set-up fails.
    // mkdtemp makes it with mode 0700; the wider mode lets programs run under another uid enter
    // it.
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    if (!setUp(options))
        holderPid_ = -1;
}

bool Sandbox::setUp(const Options& o)
{
    std::ostringstream sh;
    // Any failing step ends the script before it creates .ready. Order matters: /tmp and /run are
    // bound under .host before the tmpfs mounts hide them, and the trees are then bound back from
    // there. Private propagation keeps all these mounts out of the host's view. Where /var/run is
    // not a link, it is bound to the new /run so that both names show the same files.
    sh << "set -e\n"
       << "mount --make-rprivate /\n"
       // The build and source trees may live under /tmp or /run (a CI
       // checkout, say): keep them reachable at their own paths.
       << "keep=" << dir_ << "/.host\n"
       << "mkdir -p $keep/tmp $keep/run\n"
       << "mount --bind /tmp $keep/tmp\n"
       << "mount --bind /run $keep/run\n"
       << "mount -t tmpfs -o mode=1777 tmpfs /tmp\n"
       << "mount -t tmpfs -o mode=755 tmpfs /run\n"
       << "for p in '" << BC_BINARY_DIR << "' '" << BC_SOURCE_DIR << "'; do\n"
       << "  case $p in /tmp/*|/run/*) mkdir -p \"$p\"; mount --bind \"$keep$p\" \"$p\";; esac\n"
       << "done\n"
       << "if [ ! -L /var/run ]; then mount --bind /run /var/run; fi\n"
       // Module loading is the host kernel's for the whole machine: inside,
       // the system's module loader is a stub that only notes its call.
       << "stub=$keep/modprobe\n"
       << "printf '#!/bin/sh\\necho \"$*\" >> %s\\nexit 1\\n' '" << modprobeCallsPath() << "' > $stub\n"
       << "chmod 755 $stub\n"
       << "for m in /sbin/modprobe /usr/sbin/modprobe /bin/modprobe /usr/bin/modprobe; do\n"
       << "  if [ -e \"$m\" ]; then mount --bind $stub \"$m\"; fi\n"
       << "done\n"
       << "mount -t tmpfs -o mode=755 tmpfs /sys/devices/platform\n"
       << "mount -t tmpfs -o mode=755 tmpfs /sys/bus/platform/drivers\n";
    if (o.driverDirectory)
        sh << "mkdir -p /sys/bus/platform/drivers/vhci_hcd\n";
    // These are plain files, so what a program writes to attach or detach stays there to be read
    // back.
    if (o.vhciDevice) {
        sh << "d=/sys/devices/platform/vhci_hcd.0\nmkdir -p $d\n"
           << ": > $d/attach\n: > $d/detach\nchmod 200 $d/attach $d/detach\n";
        // Two controllers give status and status.1, both under vhci_hcd.0. The text ends in a
        // newline, which puts the closing EOS on a line of its own.
        for (int c = 0; c < o.controllers; ++c) {
            std::string name = c == 0 ? "status" : "status." + std::to_string(c);
            sh << "cat > $d/" << name << " <<'EOS'\n" << statusText(c, o.portsPerHub) << "EOS\n";
            sh << "chmod 444 $d/" << name << "\n";
        }
        for (int c = 1; c < o.controllers; ++c)
            sh << "mkdir -p /sys/devices/platform/vhci_hcd." << c << "\n";
    }
    // A new network namespace starts with its loopback down. The exec replaces the shell without
    // changing the pid, so holderPid_ stays valid for as long as the sleep runs.
    sh << "ip link set lo up\n"
       << "touch " << dir_ << "/.ready\n"
       << "exec sleep 100000\n";
    holder_ = std::make_unique<Subprocess>();
    if (!holder_->start({"unshare", "--mount", "--net", "--propagation", "private", "sh", "-c", sh.str()}))
        return false;
    holderPid_ = holder_->pid();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::access((dir_ + "/.ready").c_str(), F_OK) != 0) {
        // A script that failed shows up as a holder no longer running, so the failure is reported
        // without waiting out the 10 seconds.
        if (!holder_->running() || std::chrono::steady_clock::now() > deadline) {
            ProcessResult r = holder_->wait(std::chrono::milliseconds(100));
            std::fprintf(stderr, "sandbox set-up failed: %s\n", r.err.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read only after .ready exists, which proves that unshare has taken effect. Any earlier, the
    // link could still name the host's namespace, and the destructor would then kill the host's
    // processes.
    mountNs_ = readLink("/proc/" + std::to_string(holderPid_) + "/ns/mnt");
    return true;
}

Sandbox::~Sandbox()
{
    if (holderPid_ > 0) {
        // Repeated because a process may fork between the listing and its signal; gives up after
        // 50 rounds, about half a second of sleeping.
        for (int round = 0; round < 50; ++round) {
            auto procs = processes();
            if (procs.empty())
                break;
            for (pid_t p : procs)
                ::kill(p, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        holder_.reset();
    }
    // Seen from the host, the bind mounts under .host do not exist, so the removal does not reach
    // the real /tmp and /run.
    if (!dir_.empty() && !std::getenv("BC_KEEP_SANDBOX"))
        std::system(("rm -rf '" + dir_ + "'").c_str());
}

// Compares each process's mount namespace link with the holder's. The pids are the host's, since
// no pid namespace is made, and can be passed to kill directly.
std::vector<pid_t> Sandbox::processes() const
{
    std::vector<pid_t> out;
    if (mountNs_.empty())
        return out;
    DIR* d = ::opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not pids: "self", for one, leaves unparsed characters.
        if (!end || *end || pid <= 0 || pid == holderPid_)
            continue;
        // A process that ended since the listing gives an empty link, which cannot match because
        // mountNs_ is not empty here.
        if (readLink("/proc/" + std::string(e->d_name) + "/ns/mnt") == mountNs_)
            out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

// The kernel resolves /proc/PID/root in that process's mount namespace, so the host can reach
// files on the private tmpfs mounts. The path must begin with a slash.
std::string Sandbox::insidePath(const std::string& path) const
{
    return "/proc/" + std::to_string(holderPid_) + "/root" + path;
}

void Sandbox::writeSettings(const std::string& ini) const
{
    std::ofstream f(settingsPath(), std::ios::trunc);
    f << ini;
}

std::string Sandbox::readFile(const std::string& hostPath) const
{
    // A missing file reads as empty text, so the log can be polled before the client has created
    // it.
    std::ifstream f(hostPath, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> Sandbox::inside(const std::vector<std::string>& argv, int uid) const
{
    // Started in the sandbox's own directory: no module file of the
    // caller's working directory is ever seen.
    std::vector<std::string> cmd = {"nsenter", "-t", std::to_string(holderPid_), "-m", "-n", "--wd=" + dir_, "--"};
    // The uid changes after nsenter has entered the namespaces, because entering them needs root's
    // privileges. A negative uid keeps the caller's.
    if (uid >= 0) {
        cmd.insert(cmd.end(), {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                               "--clear-groups", "--"});
    }
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

// Returns once the process is started, not once the client is ready; waitForControl() covers that.
// Null means that the start failed.
std::unique_ptr<Subprocess> Sandbox::startClient(const std::vector<std::string>& extra, int uid)
{
    std::vector<std::string> argv = {clientBinary(), "-c", settingsPath(), "-l", logPath()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<Subprocess>();
    if (!p->start(inside(argv, uid)))
        return nullptr;
    return p;
}

// Adds no settings or log options, unlike startClient(); the caller passes whatever the run needs.
ProcessResult Sandbox::runClient(const std::vector<std::string>& args, int uid, std::chrono::milliseconds timeout)
{
    std::vector<std::string> argv = {clientBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Subprocess::run(inside(argv, uid), timeout);
}

ProcessResult Sandbox::control(const std::string& request, int uid)
{
    return runClient({"-t", request}, uid);
}

ProcessResult Sandbox::run(const std::vector<std::string>& argv, int uid, std::chrono::milliseconds timeout)
{
    return Subprocess::run(inside(argv, uid), timeout);
}

bool Sandbox::waitUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout,
                        std::chrono::milliseconds step)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested at least once, even with a zero time-out, and once more after the
    // last sleep. The time-out is not enforced while the condition itself runs.
    for (;;) {
        if (holds())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}

// The endpoints lie on the namespace's own /tmp, so the host's paths of the same names would not
// lead to them.
ControlClient Sandbox::controlClient() const
{
    return ControlClient(insidePath("/tmp/bcclient_ipc"), insidePath("/tmp/bcclient"),
                         insidePath("/tmp/bcclient_response"));
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // Moving on by one character counts overlaps: "aa" occurs twice in "aaa".
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        ++n;
    return n;
}

bool Sandbox::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

bool Sandbox::waitForFile(const std::string& path, bool exists, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return (::access(insidePath(path).c_str(), F_OK) == 0) == exists; }, timeout);
}

bool Sandbox::waitForControl(std::chrono::milliseconds timeout)
{
    return waitUntil(
        [&] {
            const ProcessResult r = control("IS SERVICE");
            // Either answer shows that the client is serving requests; the exit code alone is not
            // enough.
            return r.exitCode == 0 &&
                   (r.out.find("TRUE") != std::string::npos || r.out.find("FALSE") != std::string::npos);
        },
        timeout, std::chrono::milliseconds(50));
}

bool Sandbox::waitForProcess(const std::string& comm, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return runsProcess(comm); }, timeout, std::chrono::milliseconds(10));
}

bool Sandbox::runsProcess(const std::string& comm) const
{
    for (pid_t p : processes()) {
        if (ProcessStats::commandName(p) == comm)
            return true;
    }
    return false;
}

bool Sandbox::waitForProcessGone(pid_t pid, std::chrono::milliseconds timeout) const
{
    return waitUntil(
        [&] {
            // Only ESRCH proves the pid gone; a refused signal would mean that the process exists.
            if (::kill(pid, 0) != 0 && errno == ESRCH)
                return true;
            // A daemon's parent has gone, so whoever adopted it may leave it
            // a zombie for a while: it has ended all the same.
            std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
            // The command name stands in parentheses and may itself contain some, so the last one
            // is sought. In "42 (a) b) Z 1" the state letter comes two characters after it.
            std::size_t close = stat.rfind(')');
            return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        },
        timeout, std::chrono::milliseconds(10));
}
