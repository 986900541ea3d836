/*
 * Holds the settings as one JSON document in memory and stores it in a file. Loading merges the
 * file over built-in defaults; a file that cannot be used yields the defaults and a reason. A save
 * turns the document into a numbered text under mutex_, then writes it under write_mutex_ and a
 * lock file, either at once or on a writer thread. mutex_ is taken before queue_mutex_ or
 * write_mutex_, and it has to be recursive, because set holds it while save may lock it again.
 */
#include "core/config/settings.h"

#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/base/platform.h"
#include "core/config/paths.h"
#include "core/logs/debug.h"

namespace qmr {

namespace fs = std::filesystem;

// The static is built once, at the first call, and shared by reference afterwards;
// settings_document copies it before merging. A key listed here is present after loading even when
// the user's file lacks it, unless the file puts a non-object where the section belongs.
const Json& settings_defaults()
{
    static const Json DEFAULTS = [] {
        Json d = Json::object();
        d["active_tab"] = "settings";
        d["window"] = {{"width", 1280}, {"height", 900}, {"maximized", false}};
        d["cropper"] = {
            {"folder_path", ""},       {"suffix", "_cropped"},     {"keep_proportions", true},
            {"overwrite_mode", "Ask"}, {"current_image_name", ""}, {"current_image_index", 0},
            {"crop_rect", nullptr},
        };
        d["duplicate_speed_up"] = {
            {"folder_path", ""}, {"duplicates", 3},
            {"speed_up", 12},    {"final", 2},
            {"final_speed", 70}, {"crop", {{"top", 24}, {"bottom", 0}, {"left", 12}, {"right", 12}}},
        };
        d["interpolate"] = {
            {"mode", "File"}, {"path", ""},  {"speed_percent", 100},  {"duration", ""},      {"fps", 30},
            {"width", 0},     {"height", 0}, {"resize_percent", 100}, {"lock_aspect", true}, {"suffix", "_100_30fps"},
        };
        d["trim_clip"] = {
            {"video_path", ""},
            {"current_frame", 0},
            {"trim_start_frame", 0},
            {"trim_end_frame", 0},
        };
        d["image_effect"] = {
            {"folder_path", ""},
            {"current_image_name", ""},
            {"saturation", 0},
            {"noise", 0},
            {"contrast", 0},
            {"brightness", 0},
            {"bloom", 0},
            {"red", 0},
            {"green", 0},
            {"blue", 0},
            {"selected_preset", ""},
            {"presets", Json::object()},
            {"show_original", false},
        };
        d["encode_brand"] = {
            {"video_path", ""},          {"brand", "larkmoor"}, {"include_logo", true},
            {"include_watermark", true}, {"is_3d", false},
        };
        d["openpose_3d"] = {
            {"pose_name", ""},
            {"selected_saved_pose", ""},
            {"output_preset", "Pose PNG only"},
            {"last_output_folder", ""},
        };
        d["organizer"] = {
            {"source_roots", Json::array()},
            {"splitter_sizes", {260, 500, 500}},
            {"last_folder", ""},
        };
        d["settings"] = {
            {"brand_name", ""},          {"logo_path", ""},
            {"watermark_path", ""},      {"selected_brand", "larkmoor"},
            {"comfyui_root", ""},        {"comfyui_api_url", DEFAULT_COMFYUI_API_URL},
            {"comfyui_starter_app", ""},
        };
        d["scenarios"] = {
            {"last_scenario_path", ""},
            {"workflow_folders", Json::array()},
            {"default_width", 1080},
            {"default_height", 768},
            {"default_frame_count", 101},
            {"auto_join_default", true},
            {"run_encode_after_default", false},
            {"startup_timeout_seconds", 180},
            {"render_timeout_seconds", 7200},
        };
        d["encode_merge"] = {
            {"source_folder", ""},
            {"audio_path", ""},
            {"width", 1536},
            {"height", 1536},
            {"fps", 24},
            {"cross_x", 10},
            {"truncate", 0},
            {"cam_motion", 0},
            {"s_wiggle", 0},
            {"wiggle_mode", "Flow"},
            {"wiggle_preset", "Custom"},
            {"custom_wiggle", {{"cam_motion", 0}, {"s_wiggle", 0}, {"wiggle_mode", "Flow"}}},
            {"brand", "None"},
            {"brand_intro_mode", "Overlay on first"},
            {"title", ""},
        };
        return d;
    }();
    return DEFAULTS;
}

// Merges overlay into base in place, descending only where both sides hold an object. With the
// defaults as base, a file whose window holds only width 800 gives width 800 and keeps height 900
// and maximized false. Anything else replaces the old value whole: an array such as splitter_sizes
// is not joined element by element, and a null overwrites too. Both arguments must be objects,
// since the code works by key.
void deep_merge(Json& base, const Json& overlay)
{
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        auto found = base.find(it.key());
        if (found != base.end() && found->is_object() && it->is_object()) {
            deep_merge(*found, *it);
        } else {
            base[it.key()] = *it;
        }
    }
}

namespace {

// Merges a settings file's document into the defaults; nothing, with the
// reason in `problem`, for text that is not a JSON object.
std::optional<Json> settings_document(std::string_view text, std::string& problem)
{
    Json file;
    try {
        file = parse_json_text(text);
    } catch (const JsonError& error) {
        problem = error.what();
        if (!problem.empty() && problem.back() == '.') {
            problem.pop_back();
        }
        return std::nullopt;
    }
    if (!file.is_object()) {
        problem = "its top level is not a JSON object";
        return std::nullopt;
    }
    Json document = settings_defaults();
    deep_merge(document, file);
    // Settings of the removed remote feature never come back into memory. A
    // `settings` member that is not an object is kept as the user wrote it
    // until a `set` repairs it; readers see their fallbacks meanwhile.
    if (auto section = document.find("settings"); section != document.end() && section->is_object()) {
        section->erase("openai_api_key");
        section->erase("openai_model");
    }
    document.erase("talk");
    return document;
}

bool is_not_writable(const std::error_code& code)
{
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
           code == std::errc::read_only_file_system;
}

std::optional<std::error_code> error_code_of(const std::exception& error)
{
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return system->code();
    }
    if (const auto* file = dynamic_cast<const FileError*>(&error)) {
        return file->code();
    }
    return std::nullopt;
}

// The folder to name when writing into `folder` was refused: the nearest one
// that exists, which is where something had to be made.
fs::path existing_folder(fs::path folder)
{
    // For /a/b/c where only /a exists, the loop climbs to /a. has_relative_path is false at a
    // root, whose parent is itself, so it ends the climb there; a relative path may end up empty.
    std::error_code ignored;
    while (!folder.empty() && !fs::exists(folder, ignored) && folder.has_relative_path()) {
        folder = folder.parent_path();
    }
    return folder;
}

// Answers a write refused by the file system's permissions with one message
// naming the folder; every other failure passes on unchanged. Call from a
// catch block only.
[[noreturn]] void rethrow_naming_folder(const std::exception& error, const fs::path& folder, const std::string& doing)
{
    const auto code = error_code_of(error);
    if (code && (*code == std::errc::file_exists || *code == std::errc::not_a_directory)) {
        // A file in the folder's place: named, instead of the bare system text.
        require_state_folder(folder);
    }
    if (code && is_not_writable(*code)) {
        fs::path refused = folder;
        if (const auto* system = dynamic_cast<const fs::filesystem_error*>(&error);
            system && !system->path1().empty()) {
            refused = system->path1();
        }
        throw std::runtime_error("Cannot " + doing + ": the folder " +
                                 platform::display_path(existing_folder(refused)) + " is not writable (" +
                                 code->message() + ").");
    }
    throw;
}

std::string size_text(std::uintmax_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

}  // namespace

Json settings_from_text(std::string_view text)
{
    std::string ignored;
    return settings_document(text, ignored).value_or(settings_defaults());
}

// Order matters here: lock, cleanup, read. With HeldUntilClosed, failing to get the lock leaves
// the constructor by exception. A settings file that cannot be used usually does not: the store
// starts on the defaults, and load_problem_ and keep_aside_ carry the matter to the first save.
SettingsStore::SettingsStore(fs::path path, Logger logger, SettingsLock lock)
    : path_(path.empty() ? layout().SETTINGS_PATH : std::move(path)), logger_(std::move(logger))
{
    if (lock == SettingsLock::HeldUntilClosed) {
        held_lock_ = take_lock();
        remove_stale_temporaries();
    } else if (std::error_code error; fs::is_directory(path_.parent_path(), error)) {
        // Reading needs no lock: clean up only when no other process is in
        // the middle of a save, and never wait for one.
        if (const auto quick = FileLock::try_acquire(lock_path())) {
            remove_stale_temporaries();
        }
    }
    Loaded loaded = read_file();
    data_ = std::move(loaded.document);
    if (!loaded.problem.empty()) {
        load_problem_ = loaded.problem;
        keep_aside_ = loaded.keep_aside;
        logger_.warning("Settings file " + platform::display_path(path_) + " could not be loaded (" + loaded.problem +
                        "); using the defaults.");
    }
}

fs::path SettingsStore::broken_path() const
{
    fs::path broken = path_;
    broken += BROKEN_SETTINGS_SUFFIX;
    return broken;
}

fs::path SettingsStore::lock_path() const
{
    fs::path lock = path_;
    lock += SETTINGS_LOCK_SUFFIX;
    return lock;
}

// The lock file lies beside the settings file, so that folder has to exist first. A path given by
// the caller may lie outside the layout, which is why its parent is made separately.
FileLock SettingsStore::take_lock() const
{
    try {
        ensure_resource_dirs();
        if (path_.has_parent_path()) {
            fs::create_directories(path_.parent_path());
        }
        return FileLock::acquire(lock_path(), SETTINGS_LOCK_WAIT);
    } catch (const std::exception& error) {
        rethrow_naming_folder(error, path_.parent_path(), "change the settings");
    }
}

// The caller must hold the file lock, since a temporary belonging to a save in progress looks the
// same as an abandoned one. Cleaning is best effort: a folder that cannot be opened ends it, and a
// file that cannot be removed is skipped uncounted.
void SettingsStore::remove_stale_temporaries() const
{
    const fs::path folder = path_.parent_path().empty() ? fs::path(".") : path_.parent_path();
    const std::string target = path_.filename().string();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        return;
    }
    int removed = 0;
    for (const fs::directory_entry& entry : entries) {
        std::error_code entry_error;
        if (!is_atomic_write_temporary(entry.path().filename().string(), target) || entry.is_directory(entry_error)) {
            continue;
        }
        if (fs::remove(entry.path(), entry_error)) {
            ++removed;
        }
    }
    if (removed > 0) {
        logger_.info("Removed " + std::to_string(removed) + " temporary settings file(s) left by interrupted saves.");
    }
}

// The document starts as the defaults and is replaced only by a successful merge. An empty problem
// means there is nothing to report. keep_aside marks a file that may still hold the user's data,
// so that the first save moves it away before writing.
SettingsStore::Loaded SettingsStore::read_file() const
{
    try {
        ensure_resource_dirs();
    } catch (const fs::filesystem_error& error) {
        // An installed copy in a folder the user cannot write to still reads
        // its settings; only saving fails, naming the folder.
        if (!is_not_writable(error.code())) {
            throw;
        }
    }
    Loaded loaded{settings_defaults(), "", false};
    std::error_code error;
    const fs::file_status status = fs::status(path_, error);
    if (error || !fs::exists(status)) {
        return loaded;
    }
    if (fs::is_directory(status)) {
        // Nothing of the user's to keep; saving fails while it is there.
        loaded.problem = "it is a folder";
        return loaded;
    }
    // Set ahead of the checks so that each failure below keeps the file; only an empty file and a
    // successful load clear it.
    loaded.keep_aside = true;
    if (!fs::is_regular_file(status)) {
        // A pipe or a device would block the read or never end.
        loaded.problem = "it is not a regular file";
        return loaded;
    }
    const std::uintmax_t size = fs::file_size(path_, error);
    if (!error && size > SETTINGS_MAX_BYTES) {
        loaded.problem = "it is larger than " + size_text(SETTINGS_MAX_BYTES);
        return loaded;
    }
    if (!error && size == 0) {
        loaded.problem = "it is empty";
        loaded.keep_aside = false;
        return loaded;
    }
    std::string text;
    try {
        text = read_file_bytes(path_, SETTINGS_MAX_BYTES);
    } catch (const FileError& failure) {
        loaded.problem = "it cannot be read: " + failure.code().message();
        return loaded;
    } catch (const std::exception& failure) {
        loaded.problem = "it cannot be read";
        return loaded;
    }
    if (is_not_utf8_text(text)) {
        loaded.problem = "it is not UTF-8 text";
        return loaded;
    }
    if (auto document = settings_document(text, loaded.problem)) {
        loaded.document = std::move(*document);
        loaded.keep_aside = false;
    }
    return loaded;
}

Json SettingsStore::load() const { return read_file().document; }

// Called by write_snapshot with write_mutex_ and the file lock held, just before the new text goes
// to the same path. It throws when the move fails, so the file that could not be loaded is not
// overwritten.
void SettingsStore::keep_broken_file_aside()
{
    if (!keep_aside_) {
        return;
    }
    const fs::path broken = broken_path();
    std::error_code error;
    platform::replace_file(path_, broken, error);
    if (error == std::errc::no_such_file_or_directory) {
        // Gone since it was loaded: nothing left to keep.
        keep_aside_ = false;
        return;
    }
    if (error) {
        throw FileError("Cannot keep the settings file that could not be loaded as " + platform::display_path(broken) +
                            ": " + error.message() + ". Nothing was saved.",
                        error);
    }
    // Cleared so that the next save does not move the good file now being written over the kept
    // one.
    keep_aside_ = false;
    const std::string warning = "The settings file " + platform::display_path(path_) + " could not be loaded (" +
                                load_problem_ + "), so the defaults were used; it was kept as " +
                                platform::display_path(broken) + " before this save replaced it.";
    logger_.warning(warning);
    std::lock_guard lock(warnings_mutex_);
    warnings_.push_back(warning);
}

// Numbers are handed out under the same lock as the text, so a higher number holds a state at
// least as new. A document over the limit throws before it gets a number.
SettingsStore::Snapshot SettingsStore::snapshot()
{
    std::lock_guard lock(mutex_);
    std::string text = to_json_text(data_) + "\n";
    // A larger file would be refused as broken by the next load.
    if (text.size() > SETTINGS_MAX_BYTES) {
        throw std::runtime_error("The settings would take " + std::to_string(text.size()) + " bytes, more than the " +
                                 size_text(SETTINGS_MAX_BYTES) + " that " + path_.filename().string() +
                                 " may hold; nothing was saved.");
    }
    return {++snapshots_taken_, std::move(text)};
}

void SettingsStore::write_snapshot(const Snapshot& snapshot)
{
    std::lock_guard lock(write_mutex_);
    // Snapshots can arrive here out of order: if the writer thread takes number 4 and another
    // thread takes and writes 5 first, 4 is dropped, so older text does not replace newer.
    if (snapshot.number <= snapshot_written_) {
        return;
    }
    try {
        ensure_resource_dirs();
        if (path_.has_parent_path()) {
            fs::create_directories(path_.parent_path());
        }
        // A store that already holds the lock does not ask for it again. Otherwise for_this_save
        // lasts to the end of the try block, covering both the move and the write.
        FileLock for_this_save;
        if (!held_lock_.held()) {
            for_this_save = FileLock::acquire(lock_path(), SETTINGS_LOCK_WAIT);
        }
        keep_broken_file_aside();
        write_file_atomic(path_, snapshot.text);
    } catch (const std::exception& error) {
        rethrow_naming_folder(error, path_.parent_path(), "save the settings");
    }
    snapshot_written_ = snapshot.number;
}

// Writes before returning, and throws on failure, unless the writer thread runs and the caller is
// the thread that started it. That thread only raises a flag and learns of a failure through the
// callback.
void SettingsStore::save()
{
    if (!writer_.joinable() || std::this_thread::get_id() != background_thread_) {
        write_snapshot(snapshot());
        return;
    }
    {
        std::lock_guard lock(queue_mutex_);
        write_wanted_ = true;
    }
    queue_changed_.notify_all();
}

void SettingsStore::save_in_background_from_this_thread(std::function<void(const std::string&)> on_failure)
{
    if (writer_.joinable()) {
        return;
    }
    // Both members are set before the thread starts, since background_writes reads the callback
    // without a lock. A second call returns above, and its callback is dropped.
    background_thread_ = std::this_thread::get_id();
    on_background_failure_ = std::move(on_failure);
    writer_ = start_thread("settings-writer", [this] { background_writes(); });
}

void SettingsStore::background_writes()
{
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        queue_changed_.wait(lock, [this] { return write_wanted_ || stopping_; });
        // Reached without a wanted write only when stopping; a write still wanted at that point is
        // done first.
        if (!write_wanted_) {
            return;
        }
        // Cleared before the snapshot is taken, so a save asked for during the write sets it again
        // and brings another round; three such requests share one write. writing_ goes up under
        // the same lock, leaving no gap in which flush could see both flags down.
        write_wanted_ = false;
        writing_ = true;
        // The lock must go before snapshot takes mutex_: set holds mutex_ while save takes
        // queue_mutex_, so keeping it would let the two threads wait for each other.
        lock.unlock();
        // The document as it is now: it holds every change asked to be saved
        // so far, and any that came after.
        std::string failure;
        try {
            write_snapshot(snapshot());
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!failure.empty()) {
            logger_.error(failure);
            // Runs on the writer thread while writing_ is still true, so the callback must not
            // call flush, which would wait for itself.
            if (on_background_failure_) {
                on_background_failure_(failure);
            }
        }
        lock.lock();
        writing_ = false;
        queue_changed_.notify_all();
    }
}

// Waits for queued writes to finish, whether they succeeded or not; failures go to the callback.
// Without a writer thread both flags are down and it returns at once.
void SettingsStore::flush()
{
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait(lock, [this] { return !write_wanted_ && !writing_; });
}

SettingsStore::~SettingsStore()
{
    if (!writer_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    // The last change asked for is written before the store goes.
    writer_.join();
}

// Each warning is handed out once. The separate mutex lets a caller collect them without waiting
// for a save that holds mutex_.
std::vector<std::string> SettingsStore::take_warnings()
{
    std::lock_guard lock(warnings_mutex_);
    return std::exchange(warnings_, {});
}

Json SettingsStore::data() const
{
    std::lock_guard lock(mutex_);
    return data_;
}

Json SettingsStore::get(std::string_view section) const
{
    std::lock_guard lock(mutex_);
    auto found = data_.find(section);
    if (found == data_.end()) {
        return Json::object();
    }
    return *found;
}

// The fallback covers a missing section, a section that is not an object and a missing key, but
// not a stored value of an unexpected type, null included; the typed getters below check that.
Json SettingsStore::get(std::string_view section, std::string_view key, Json fallback) const
{
    std::lock_guard lock(mutex_);
    auto found = data_.find(section);
    if (found == data_.end() || !found->is_object()) {
        return fallback;
    }
    auto value = found->find(key);
    if (value == found->end()) {
        return fallback;
    }
    return *value;
}

std::string SettingsStore::get_string(std::string_view section, std::string_view key, std::string_view fallback) const
{
    const Json value = get(section, key);
    return value.is_string() ? value.get<std::string>() : std::string(fallback);
}

// A fraction is cut towards zero, so 29.97 gives 29 and -1.5 gives -1. The bounds of 9.0e18 stay
// inside the range of long long, about 9.22e18, because casting a double beyond it is undefined.
long long SettingsStore::get_int(std::string_view section, std::string_view key, long long fallback) const
{
    const Json value = get(section, key);
    if (value.is_number_integer()) {
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (number >= -9.0e18 && number <= 9.0e18) {
            return static_cast<long long>(number);
        }
    }
    return fallback;
}

double SettingsStore::get_number(std::string_view section, std::string_view key, double fallback) const
{
    const Json value = get(section, key);
    return value.is_number() ? value.get<double>() : fallback;
}

bool SettingsStore::get_bool(std::string_view section, std::string_view key, bool fallback) const
{
    const Json value = get(section, key);
    return value.is_boolean() ? value.get<bool>() : fallback;
}

// mutex_ stays locked through the call, so no other thread can change the document between the
// edit and a possible rollback. That rollback serves direct saves; a queued one returns at once,
// and its later failure leaves the new value in memory.
void SettingsStore::set(std::string_view section, std::string_view key, Json value, bool save_now)
{
    std::lock_guard lock(mutex_);
    const std::string name(section);
    std::optional<Json> before;
    if (save_now) {
        if (const auto found = data_.find(name); found != data_.end()) {
            before = *found;
        }
    }
    Json& target = data_[name];
    if (!target.is_object()) {
        target = Json::object();
    }
    target[std::string(key)] = std::move(value);
    if (save_now) {
        try {
            save();
        } catch (...) {
            // Memory stays as the file is: a refused value is not saved later
            // by some other change either.
            if (before) {
                data_[name] = std::move(*before);
            } else {
                data_.erase(name);
            }
            throw;
        }
    }
}

// active_tab is a plain string at the top level, outside the section and key scheme of set. The
// change is not undone when a save fails.
void SettingsStore::set_active_tab(std::string_view tab_id)
{
    std::lock_guard lock(mutex_);
    data_["active_tab"] = std::string(tab_id);
    save();
}

}  // namespace qmr
