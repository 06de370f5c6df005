#pragma once
// The process's one settings store: a wxFileConfig over the settings file and
// the settings lock that guards it. Created and opened on the main thread at
// start-up and closed there at the stop; once open, every operation may be
// called from any thread. Each operation holds the lock for one access to the
// store (plus its flush). The lock is not recursive: never call the store from
// inside withConfig. wxWidgets may log (a failed flush, a boolean that is
// neither 0 nor 1) while the lock is held, so log targets must not read settings.
// The store keeps a view of the auto-use rules that are on (AutoUseView), read
// again after every change it makes, so that the view is current whichever
// path wrote the settings.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <wx/string.h>

class AutoUseView;
class wxFileConfig;

class SettingsStore {
public:
    SettingsStore();
    // Closes the store (flush, no deletion) when it is still open.
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Chooses the settings file and opens the store (once, at start-up):
    // - configPath not empty (the "-c" value, or the Android default): that
    //   file, made absolute, "~" and "."/".." resolved, is the only file;
    // - else bcui.ini beside the executable, when it exists, is read as the
    //   system-wide file and the per-user file named after the program (a dot
    //   and its name in $HOME) overlays it and takes the writes;
    // - else the default wxFileConfig locations for "bcui".
    // executablePath empty means the running program's own path. A missing
    // file is simply an empty store until the first flush writes it.
    // Returns the path the start-up log line names (also configPath()).
    // A "-c" path holding a link or anything but a plain file, a file owned
    // by someone but root or the user who started the program, or one that
    // group or others may write, is not used (its hooks would run as root):
    // the store stays closed and refusal() says why. So it is when such a
    // file appears or is swapped while the store reads it.
    wxString initializeAndLoadConfig(const wxString& configPath, const wxString& executablePath = wxString());
    // Why the "-c" file was not used ("a symbolic link", ...); empty otherwise.
    wxString refusal() const;
    // The reason to refuse what is at a "-c" path, as refusal() words it;
    // empty when nothing is there or it may be used.
    static wxString describeRefused(const wxString& path);
    // Why no file can be saved at this path (the error's text, as saving
    // makes a new file beside it and moves it into place); empty when it can.
    static wxString describeUnsavable(const wxString& path);
    // The "-c" path as the store takes it: absolute, "~" and dots resolved.
    static wxString absolutePath(const wxString& configPath);

    bool isOpen() const;
    // The path chosen by initializeAndLoadConfig (for the start-up log line).
    wxString configPath() const;
    // The file that flushes write (per-user or "-c" file).
    wxString localFilePath() const;

    // Writes and, when the write succeeded, flushes; the result is the write's.
    bool writeString(const wxString& key, const wxString& value);
    bool writeBool(const wxString& key, bool value);
    // flush: write the file too, if the value was stored.
    bool writeLong(const wxString& key, std::int32_t value, bool flush);

    // True when the entry exists and out received it; otherwise out is unchanged.
    bool readString(const wxString& key, wxString& out);
    // out receives the value or the default; true when the entry exists.
    bool readString(const wxString& key, wxString& out, const wxString& defaultValue);
    wxString readString(const wxString& key, const wxString& defaultValue);
    // out receives the number, or the default when the entry is missing or does
    // not hold a decimal number that fits 32 bits; true when a number was read.
    bool readLong(const wxString& key, std::int32_t& out, std::int32_t defaultValue);
    int readInt(const wxString& key, int defaultValue);
    std::int32_t readLong(const wxString& key, std::int32_t defaultValue);
    // A decimal number: 0 false, any other true; else the default.
    bool readBool(const wxString& key, bool defaultValue);

    // Saves the whole store to its per-user file now.
    bool flush();
    // Deletes one entry / one group (key "/AutoShare" and the like), flushing
    // afterwards when asked, all under one hold of the lock.
    bool deleteEntry(const wxString& key, bool flushAfter);
    bool deleteGroup(const wxString& key, bool flushAfter);
    // The auto-use rules as they are now; never null (no rule on while closed).
    std::shared_ptr<const AutoUseView> autoUseView() const;

    // Runs fn on the store while holding the lock (enumerations, deletions).
    // fn must not call Flush on the object (use flush() afterwards, which
    // creates a missing file owner-only) nor any operation of this store.
    // Does nothing when the store is not open.
    void withConfig(const std::function<void(wxFileConfig&)>& fn);

    // The closing sequence: flush; when deleteContents, delete every entry,
    // which removes the per-user file but never the system-wide one; then delete
    // the settings object. Later calls do nothing.
    void close(bool deleteContents);

private:
    bool flushLocked();
    // Reads the auto-use view again after a change (lock held).
    void refreshViewLocked();
    bool readNumberLocked(const wxString& key, std::int32_t& out);
    template <class Value> bool writeValue(const wxString& key, const Value& value, bool flush);

    mutable std::mutex lock_;
    std::unique_ptr<wxFileConfig> config_;
    wxString configPath_;
    wxString localFile_;
    wxString refusal_;
    std::shared_ptr<const AutoUseView> autoUse_; // guarded by lock_
};
