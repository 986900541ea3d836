#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/file_lock.h"
#include "core/config/json_io.h"
#include "core/logs/logger.h"

namespace qmr {

inline constexpr const char* DEFAULT_COMFYUI_API_URL = "http://127.0.0.1:8188";

// A settings file larger than this is treated like a broken one, so a save
// that would write a larger one is refused.
inline constexpr std::uintmax_t SETTINGS_MAX_BYTES = 16 * 1024 * 1024;

// Beside "settings.json": the last file that could not be loaded, kept before
// the first save over it, and the lock file of the processes that change it.
inline constexpr const char* BROKEN_SETTINGS_SUFFIX = ".broken";
inline constexpr const char* SETTINGS_LOCK_SUFFIX = ".lock";

// How long a save or a changing command waits for another process that holds
// the settings lock.
inline constexpr std::chrono::seconds SETTINGS_LOCK_WAIT{30};

// How a store holds the settings lock, which makes processes that change the
// file take turns.
enum class SettingsLock {
    // Each save holds it while it writes (the window, and reading commands).
    PerSave,
    // Taken before the file is loaded and held until the store goes: a
    // command that changes settings loads, changes and saves while no other
    // process can, so two such commands never lose each other's change.
    HeldUntilClosed,
};

// The complete default document, sections in their saved order.
const Json& settings_defaults();

// Merges `overlay` into `base`: objects merge member by member, anything else
// replaces whole; members keep base's order, new ones follow in overlay's.
void deep_merge(Json& base, const Json& overlay);

// The document that a settings file's text gives: the defaults with the file
// merged in and the removed keys dropped; the defaults alone for text that is
// not a JSON object.
Json settings_from_text(std::string_view text);

// The settings document "settings.json" with one section per tool. Shared by
// the window's tabs and job threads: every read, write and save happens under
// the store's own lock.
class SettingsStore {
public:
    // Loads at once. At the start it also removes the temporary files that
    // killed saves left behind (only while it holds the lock, so never one
    // that a live save is writing). Throws only for HeldUntilClosed when the
    // lock cannot be had: a message names the folder that is not writable.
    explicit SettingsStore(std::filesystem::path path = {}, Logger logger = {},
                           SettingsLock lock = SettingsLock::PerSave);

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // A fresh document from the file: the defaults with the file merged in, the
    // removed keys dropped. A missing, unreadable or non-object file, or one
    // that is not a regular file, gives the defaults.
    Json load() const;

    // Writes the document through a temporary file and one atomic replace.
    // Throws std::runtime_error when that fails, or when the document would
    // be larger than SETTINGS_MAX_BYTES; the old file stays intact. Before the
    // first save over a file that could not be loaded, that file is kept as
    // "settings.json.broken" (replacing an older one), with a WARNING in the
    // log and a warning for take_warnings().
    void save();

    // The warnings of the saves since the last call, for the result of the
    // command that saved; the list is empty afterwards.
    std::vector<std::string> take_warnings();

    // A copy of the whole document.
    Json data() const;

    // Runs `change` on the live document under the lock (then call save()).
    template <typename Change>
    auto edit(Change&& change)
    {
        std::lock_guard lock(mutex_);
        return change(data_);
    }

    // A copy of the section; an empty object when it is missing.
    Json get(std::string_view section) const;

    // The key's value when the section is an object holding it, else `fallback`.
    Json get(std::string_view section, std::string_view key, Json fallback = nullptr) const;

    // Typed reads for the window and the engines: a value of another type than
    // asked for gives the fallback, so a hand-edited file never crashes a reader.
    std::string get_string(std::string_view section, std::string_view key, std::string_view fallback) const;
    long long get_int(std::string_view section, std::string_view key, long long fallback) const;
    double get_number(std::string_view section, std::string_view key, double fallback) const;
    bool get_bool(std::string_view section, std::string_view key, bool fallback) const;

    // Stores the value (a section that is not an object becomes one) and saves
    // unless told not to. When that save fails, the document is as it was.
    void set(std::string_view section, std::string_view key, Json value, bool save = true);

    void set_active_tab(std::string_view tab_id);

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path broken_path() const;
    std::filesystem::path lock_path() const;

private:
    struct Loaded {
        Json document;
        std::string problem;      // why the file gave the defaults; "" when it loaded
        bool keep_aside = false;  // there is something of the user's to keep
    };
    Loaded read_file() const;
    FileLock take_lock() const;
    void remove_stale_temporaries() const;
    void keep_broken_file_aside();

    std::filesystem::path path_;
    Logger logger_;
    mutable std::recursive_mutex mutex_;
    Json data_;
    FileLock held_lock_;
    // Set while the file on disk is one that could not be loaded and has not
    // been kept aside yet.
    bool keep_aside_ = false;
    std::string load_problem_;
    std::vector<std::string> warnings_;
};

}  // namespace qmr
