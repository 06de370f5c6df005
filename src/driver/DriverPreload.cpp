#include "driver/DriverPreload.h"

#include "app/ResponseOutputter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>
#include <wx/log.h>

namespace {

void report(const wxString& text)
{
    responseOutputter(text);
    wxLogError("%s", text);
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Reads the whole module image; messages as the loader has always given them.
bool grabFile(const std::string& name, std::vector<char>& image)
{
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        report(wxString::Format("Failed to load driver %s, %d (%s)", name, e, std::strerror(e)));
        report(wxString::Format("Cannot read '%s': %s", name, std::strerror(e)));
        return false;
    }
    bool ok = false;
    off_t size = ::lseek(fd, 0, SEEK_END);
    if (size <= 0) {
        report(wxString::Format("Error, zero byte %s, its probably corrupt", name));
    } else if (::lseek(fd, 0, SEEK_SET) == 0) {
        try {
            image.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            report(wxString::Format("Failed to allocate memory to load driver %s", name));
            image.clear();
        }
        if (!image.empty()) {
            std::size_t got = 0;
            while (got < image.size()) {
                ssize_t n = ::read(fd, image.data() + got, image.size() - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            if (got == image.size())
                ok = true;
            else
                report(wxString::Format("Failed to read entire driver %s, %d (%s)", name, errno, std::strerror(errno)));
        }
    }
    if (!ok)
        report(wxString::Format("Cannot read '%s': %s", name, std::strerror(errno)));
    ::close(fd);
    return ok;
}

} // namespace

bool driverDirectoryPresent(const std::string& driversDir)
{
    DIR* d = ::opendir(driversDir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "vhci_hcd", 8) != 0)
            continue;
        struct stat st;
        std::string path = driversDir + "/" + e->d_name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

bool loadModule(const std::string& fileName)
{
    std::vector<char> image;
    if (!grabFile(fileName, image))
        return false;
    long r = ::syscall(SYS_init_module, image.data(), static_cast<unsigned long>(image.size()), "");
    if (r == 0)
        return true;
    int e = errno;
    const char* reason;
    switch (e) {
    case ENOEXEC: reason = "Invalid module format"; break;
    case ENOENT: reason = "Unknown symbol in module"; break;
    case ESRCH: reason = "Module has wrong symbol version"; break;
    case EINVAL: reason = "Invalid parameters"; break;
    default: reason = std::strerror(e); break;
    }
    report(wxString::Format("init_module error inserting '%s': %ld %s. Your kernel probably was not compiled with "
                            "dynamic module loading functionality",
                            fileName, r, reason));
    return false;
}

bool preloadDriver()
{
    if (driverDirectoryPresent())
        return true;
    int rc = std::system("modprobe vhci-hcd");
    (void)rc;
    if (driverDirectoryPresent())
        return true;
    for (const std::string dir : {"", "/system/lib/modules/"}) {
        std::string core = dir + "usbip-core.ko";
        std::string vhci = dir + "vhci-hcd.ko";
        if (exists(core) && exists(vhci)) {
            if (!loadModule(core) || !loadModule(vhci))
                return false;
            return driverDirectoryPresent();
        }
    }
    return false;
}
