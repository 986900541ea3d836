#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config/json_io.h"

namespace qmr {

inline constexpr const char* DEFAULT_COMFYUI_API_URL = "http://127.0.0.1:8188";

// A settings file larger than this is treated like a broken one.
inline constexpr std::uintmax_t SETTINGS_MAX_BYTES = 16 * 1024 * 1024;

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
    explicit SettingsStore(std::filesystem::path path = {});

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // A fresh document from the file: the defaults with the file merged in, the
    // removed keys dropped. A missing, unreadable or non-object file gives the
    // defaults and stays on disk until the next save.
    Json load() const;

    // Writes the document through a temporary file and one atomic replace.
    // Throws std::runtime_error when that fails; the old file stays intact.
    void save();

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
    // unless told not to.
    void set(std::string_view section, std::string_view key, Json value, bool save = true);

    void set_active_tab(std::string_view tab_id);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    mutable std::recursive_mutex mutex_;
    Json data_;
};

}  // namespace qmr
