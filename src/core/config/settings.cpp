#include "core/config/settings.h"

#include <system_error>

#include "core/config/paths.h"

namespace qmr {

namespace fs = std::filesystem;

const Json& settings_defaults()
{
    static const Json DEFAULTS = [] {
        Json d = Json::object();
        d["active_tab"] = "settings";
        d["window"] = {{"width", 1280}, {"height", 900}, {"maximized", false}};
        d["cropper"] = {
            {"folder_path", ""},
            {"suffix", "_cropped"},
            {"keep_proportions", true},
            {"overwrite_mode", "Ask"},
            {"current_image_name", ""},
            {"current_image_index", 0},
            {"crop_rect", nullptr},
        };
        d["duplicate_speed_up"] = {
            {"folder_path", ""},
            {"duplicates", 3},
            {"speed_up", 12},
            {"final", 2},
            {"final_speed", 70},
            {"crop", {{"top", 24}, {"bottom", 0}, {"left", 12}, {"right", 12}}},
        };
        d["interpolate"] = {
            {"mode", "File"},
            {"path", ""},
            {"speed_percent", 100},
            {"duration", ""},
            {"fps", 30},
            {"width", 0},
            {"height", 0},
            {"resize_percent", 100},
            {"lock_aspect", true},
            {"suffix", "_100_30fps"},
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
            {"video_path", ""},
            {"brand", "larkmoor"},
            {"include_logo", true},
            {"include_watermark", true},
            {"is_3d", false},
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
            {"brand_name", ""},
            {"logo_path", ""},
            {"watermark_path", ""},
            {"selected_brand", "larkmoor"},
            {"comfyui_root", ""},
            {"comfyui_api_url", DEFAULT_COMFYUI_API_URL},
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

SettingsStore::SettingsStore(fs::path path)
    : path_(path.empty() ? layout().SETTINGS_PATH : std::move(path))
{
    data_ = load();
}

Json settings_from_text(std::string_view text)
{
    Json document = settings_defaults();
    Json file;
    try {
        file = parse_json_text(text);
    } catch (const JsonError&) {
        return document;
    }
    if (!file.is_object()) {
        return document;
    }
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

Json SettingsStore::load() const
{
    ensure_resource_dirs();
    std::error_code error;
    if (!fs::exists(path_, error)) {
        return settings_defaults();
    }
    std::string text;
    try {
        text = read_file_bytes(path_, SETTINGS_MAX_BYTES);
    } catch (const std::exception&) {
        return settings_defaults();
    }
    return settings_from_text(text);
}

void SettingsStore::save()
{
    std::lock_guard lock(mutex_);
    ensure_resource_dirs();
    if (path_.has_parent_path()) {
        fs::create_directories(path_.parent_path());
    }
    write_file_atomic(path_, to_json_text(data_) + "\n");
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

void SettingsStore::set(std::string_view section, std::string_view key, Json value, bool save_now)
{
    std::lock_guard lock(mutex_);
    Json& target = data_[std::string(section)];
    if (!target.is_object()) {
        target = Json::object();
    }
    target[std::string(key)] = std::move(value);
    if (save_now) {
        save();
    }
}

void SettingsStore::set_active_tab(std::string_view tab_id)
{
    std::lock_guard lock(mutex_);
    data_["active_tab"] = std::string(tab_id);
    save();
}

}  // namespace qmr
