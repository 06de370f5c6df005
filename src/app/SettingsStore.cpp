#include "app/SettingsStore.h"

#include "app/AutoUseView.h"
#include "base/LogText.h"
#include "base/NoFollowFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <wx/app.h>
#include <wx/convauto.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/stdpaths.h>

namespace {

constexpr long kPerUserStyle = wxCONFIG_USE_LOCAL_FILE;
constexpr mode_t kOwnerOnly = 0600;

// Which file is at a path, to see that the one read is the one looked at.
struct FileIdentity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identify(const wxString& path)
{
    struct stat st {};
    if (::lstat(path.fn_str(), &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino};
}

bool hasContent(wxFileConfig& config)
{
    return config.GetNumberOfEntries(true) > 0 || config.GetNumberOfGroups(true) > 0;
}

// Makes a new file owner-only; answers whether this call created it.
bool createOwnerOnly(const char* name)
{
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0)
        return false;
    ::fchmod(fd, kOwnerOnly);
    ::close(fd);
    return true;
}

// The settings file may hold device passwords and hooks that run as root.
// wxWidgets saves into a new file that takes the mode of the one it
// replaces, so what is at the path is made owner-only first: a missing file
// is made empty and 0600, a plain file of a trusted owner gets mode 0600, and
// anything else put there meanwhile is removed and made afresh. Answers
// whether this call created the file.
bool prepareOwnerOnly(const wxString& path)
{
    if (path.empty())
        return false;
    const wxCharBuffer name = path.fn_str();
    if (createOwnerOnly(name))
        return true;
    if (errno != EEXIST)
        return false; // wxWidgets reports why it cannot save
    const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        NoFollowFile::isAcceptedOwner(st.st_uid)) {
        if ((st.st_mode & 07777) != kOwnerOnly)
            ::fchmod(fd, kOwnerOnly);
        ::close(fd);
        return false;
    }
    if (fd >= 0)
        ::close(fd);
    wxLogMessage("Replacing %s, which is not a plain file of a trusted owner", escapeLogText(path));
    return ::unlink(name) == 0 && createOwnerOnly(name);
}

bool isEmptyFile(const wxString& path)
{
    struct stat st;
    return ::lstat(path.fn_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

} // namespace

SettingsStore::SettingsStore() : autoUse_(std::make_shared<AutoUseView>()) {}

SettingsStore::~SettingsStore()
{
    close(false);
}

wxString SettingsStore::initializeAndLoadConfig(const wxString& configPath, const wxString& executablePath)
{
    std::unique_lock<std::mutex> guard(lock_);
    if (config_)
        return configPath_;

    std::unique_ptr<wxFileConfig> config;
    const char* logFormat = "Using config at %s";
    if (!configPath.empty()) {
        configPath_ = absolutePath(configPath);
        // Another user may have planted a link or a file in a shared
        // directory: what it holds would be read as root's settings.
        refusal_ = describeRefused(configPath_);
        if (!refusal_.empty())
            return wxString();
        const FileIdentity looked = identify(configPath_);
        localFile_ = configPath_;
        // The path is absolute already; taking it as given spares wxWidgets
        // a look-up of its standard directories.
        config = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, configPath_, wxEmptyString,
                                                kPerUserStyle | wxCONFIG_USE_RELATIVE_PATH, wxConvAuto());
        config->DisableAutoSave();
        // wxWidgets reads by the path: a file planted (or swapped) between
        // the look and the read is not the one that was looked at.
        if (identify(configPath_) != looked || (!looked.present && hasContent(*config))) {
            refusal_ = "changed while it was read";
            return wxString();
        }
    } else {
        wxFileName beside(executablePath.empty() ? wxStandardPaths::Get().GetExecutablePath() : executablePath);
        const wxString programName = beside.GetName();
        beside.SetName("bcui");
        beside.SetExt("ini");
        if (beside.FileExists()) {
            configPath_ = beside.GetFullPath();
            // wxWidgets names the per-user file after the application; without
            // an application object (or a name) the program's file name is used.
            const bool appNamed = wxTheApp && !wxTheApp->GetAppName().empty();
            config = std::make_unique<wxFileConfig>(appNamed ? wxString() : programName, wxEmptyString, wxEmptyString,
                                                    configPath_, kPerUserStyle, wxConvAuto());
            localFile_ = wxFileConfig::GetLocalFileName(config->GetAppName(), kPerUserStyle);
            logFormat = "Found config in executable path, using %s";
        } else {
            config = std::make_unique<wxFileConfig>("bcui", wxEmptyString, wxEmptyString, wxEmptyString,
                                                    wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, wxConvAuto());
            configPath_ = wxFileConfig::GetLocalFileName("bcui");
            localFile_ = configPath_;
        }
    }

    // Values are read exactly as stored: no environment expansion.
    config->SetExpandEnvVars(false);
    // The closing sequence saves explicitly; the object's own save on
    // destruction would bypass the owner-only creation.
    config->DisableAutoSave();
    config_ = std::move(config);
    refreshViewLocked();
    const wxString chosen = configPath_;
    guard.unlock();
    // Logged outside the lock: a log target may itself read settings.
    wxLogMessage(logFormat, chosen);
    return chosen;
}

wxString SettingsStore::absolutePath(const wxString& configPath)
{
    // Made absolute against the working directory, "~" and dots resolved;
    // environment references stay as typed.
    wxFileName name(configPath);
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_TILDE);
    return name.GetFullPath();
}

wxString SettingsStore::describeRefused(const wxString& path)
{
    const wxString why = NoFollowFile::describeRefused(path);
    if (!why.empty())
        return why;
    struct stat st {};
    if (::lstat(path.fn_str(), &st) != 0)
        return wxString();
    if (!NoFollowFile::isAcceptedOwner(st.st_uid))
        return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "writable by group or others";
    return wxString();
}

wxString SettingsStore::describeUnsavable(const wxString& path)
{
    // A save writes a new file beside the old one and moves it into place;
    // making (and removing) one such file shows whether saving can work.
    std::string probe = std::string(path.fn_str()) + ".XXXXXX";
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        return wxString::FromUTF8(std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return wxString();
}

wxString SettingsStore::refusal() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return refusal_;
}

bool SettingsStore::isOpen() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return config_ != nullptr;
}

wxString SettingsStore::configPath() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return configPath_;
}

wxString SettingsStore::localFilePath() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return localFile_;
}

bool SettingsStore::flushLocked()
{
    if (!config_)
        return false;
    const bool created = prepareOwnerOnly(localFile_);
    const bool saved = config_->Flush();
    // Nothing to save leaves the placeholder empty; no file then, as before.
    if (created && isEmptyFile(localFile_))
        ::unlink(localFile_.fn_str());
    return saved;
}

template <class Value> bool SettingsStore::writeValue(const wxString& key, const Value& value, bool flush)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!config_)
        return false;
    const bool written = config_->Write(key, value);
    refreshViewLocked();
    if (written && flush)
        flushLocked();
    return written;
}

bool SettingsStore::writeString(const wxString& key, const wxString& value)
{
    return writeValue(key, value, true);
}

bool SettingsStore::writeBool(const wxString& key, bool value)
{
    return writeValue(key, value, true);
}

bool SettingsStore::writeLong(const wxString& key, std::int32_t value, bool flush)
{
    return writeValue(key, static_cast<long>(value), flush);
}

bool SettingsStore::readString(const wxString& key, wxString& out)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!config_)
        return false;
    wxString value;
    if (!config_->Read(key, &value))
        return false;
    out = value;
    return true;
}

bool SettingsStore::readString(const wxString& key, wxString& out, const wxString& defaultValue)
{
    std::lock_guard<std::mutex> guard(lock_);
    wxString value;
    if (config_ && config_->Read(key, &value)) {
        out = value;
        return true;
    }
    out = defaultValue;
    return false;
}

wxString SettingsStore::readString(const wxString& key, const wxString& defaultValue)
{
    wxString value;
    readString(key, value, defaultValue);
    return value;
}

bool SettingsStore::readNumberLocked(const wxString& key, std::int32_t& out)
{
    long value = 0;
    if (!config_ || !config_->Read(key, &value))
        return false;
    // The value is a 32-bit setting; a wider number is not one of ours.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

bool SettingsStore::readLong(const wxString& key, std::int32_t& out, std::int32_t defaultValue)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::int32_t value = 0;
    if (readNumberLocked(key, value)) {
        out = value;
        return true;
    }
    out = defaultValue;
    return false;
}

int SettingsStore::readInt(const wxString& key, int defaultValue)
{
    std::int32_t value = 0;
    readLong(key, value, defaultValue);
    return value;
}

std::int32_t SettingsStore::readLong(const wxString& key, std::int32_t defaultValue)
{
    std::int32_t value = 0;
    readLong(key, value, defaultValue);
    return value;
}

bool SettingsStore::readBool(const wxString& key, bool defaultValue)
{
    std::lock_guard<std::mutex> guard(lock_);
    bool value = false;
    if (!config_ || !config_->Read(key, &value))
        return defaultValue;
    return value;
}

bool SettingsStore::flush()
{
    std::lock_guard<std::mutex> guard(lock_);
    return flushLocked();
}

bool SettingsStore::deleteEntry(const wxString& key, bool flushAfter)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!config_)
        return false;
    const bool deleted = config_->DeleteEntry(key);
    refreshViewLocked();
    if (flushAfter)
        flushLocked();
    return deleted;
}

bool SettingsStore::deleteGroup(const wxString& key, bool flushAfter)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!config_)
        return false;
    const bool deleted = config_->DeleteGroup(key);
    refreshViewLocked();
    if (flushAfter)
        flushLocked();
    return deleted;
}

void SettingsStore::withConfig(const std::function<void(wxFileConfig&)>& fn)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!config_)
        return;
    fn(*config_);
    refreshViewLocked();
}

std::shared_ptr<const AutoUseView> SettingsStore::autoUseView() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return autoUse_;
}

void SettingsStore::refreshViewLocked()
{
    // Read afresh after any change: changes are rare, and a key's path decides
    // only inside the settings object whether it lands in the rules' group.
    autoUse_ = config_ ? AutoUseView::read(*config_) : std::make_shared<AutoUseView>();
}

void SettingsStore::close(bool deleteContents)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!config_)
        return;
    flushLocked();
    if (deleteContents)
        config_->DeleteAll();
    config_.reset();
    refreshViewLocked();
}
