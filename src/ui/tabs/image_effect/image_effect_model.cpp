/*
 * Keeps eight effect numbers, a preset selection and a folder's image list, mirrors them in one
 * section of the settings store, and turns them into batch runs or a test render. Control changes
 * write raw numbers into the held array; values() limits them on the way out to preset names,
 * stored presets, runs and the settings. Typing, finishing a field and moving a slider change
 * memory only, so values_edited() has to follow for the change to be stored. The image list stays
 * empty until open_folder() runs, and until then stepping, batches and test renders give nothing.
 */
#include "ui/tabs/image_effect/image_effect_model.h"

#include <algorithm>
#include <cmath>

#include <QImage>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/settings.h"
#include "engines/images/image_files.h"

namespace qmr {

namespace fs = std::filesystem;

// make_preset_name() pairs these entries with effect_array() by index, so the order must match the
// order there.
const std::array<PresetCode, 8> PRESET_CODES = {{
    {"saturation", "S"},
    {"noise", "N"},
    {"contrast", "C"},
    {"brightness", "Br"},
    {"bloom", "B"},
    {"red", "R"},
    {"green", "G"},
    {"blue", "Blue"},
}};

namespace {

constexpr const char* SECTION = "image_effect";

// A stored value read through its text form; 0 when it does not parse.
double stored_number(const Json& value)
{
    if (value.is_number()) {
        return value.get<double>();
    }
    return real_number_text(text_value(value)).value_or(0.0);
}

// What a field holds once it shows `value`: the number its text reads as.
double as_shown(double value) { return parse_effect_text(format_effect_value(value)).value_or(0.0); }

// The section's `presets`, made an object when it is missing or not one.
Json stored_presets(SettingsStore& settings)
{
    // Reading also repairs: a missing or malformed section or preset list becomes an empty object
    // in the store. The caller gets a copy, so changing the result does not change the stored
    // presets.
    return settings.edit([](Json& data) {
        Json& section = data[SECTION];
        if (!section.is_object()) {
            section = Json::object();
        }
        Json& presets = section["presets"];
        if (!presets.is_object()) {
            presets = Json::object();
        }
        return presets;
    });
}

std::vector<QString> names_of(const Json& presets)
{
    std::vector<QString> names;
    for (const auto& [name, value] : presets.items()) {
        names.push_back(QString::fromStdString(name));
    }
    return names;
}

}  // namespace

QString format_effect_value(double value)
{
    // Negative zero also compares equal to 0 and would otherwise print as "-0".
    if (value == 0) {
        return "0";
    }
    // Whole numbers skip %g, which keeps six significant digits and would turn 1234567 into
    // 1.23457e+06.
    if (std::isfinite(value) && value == std::trunc(value)) {
        return QString::asprintf("%.0f", value);
    }
    return QString::asprintf("%g", value);
}

QString make_preset_name(const EffectValues& values)
{
    const auto array = effect_array(values);
    QStringList parts;
    for (std::size_t i = 0; i < PRESET_CODES.size(); ++i) {
        if (array[i] != 0) {
            parts << QString(PRESET_CODES[i].code) + format_effect_value(array[i]);
        }
    }
    return parts.isEmpty() ? QStringLiteral("Neutral") : parts.join(' ');
}

QString unique_preset_name(const QString& base, const std::vector<QString>& stored)
{
    const auto taken = [&](const QString& name) {
        return std::find(stored.begin(), stored.end(), name) != stored.end();
    };
    if (!taken(base)) {
        return base;
    }
    // With "S20" and "S20 (2)" stored, n = 2 is taken and n = 3 gives "S20 (3)". The list is
    // finite, so a free number is always reached.
    for (int n = 2;; ++n) {
        const QString name = QString("%1 (%2)").arg(base).arg(n);
        if (!taken(name)) {
            return name;
        }
    }
}

std::optional<double> parse_effect_text(const QString& text) { return typed_real_number_text(text.toStdString()); }

double clamp_effect_value(int effect, double value)
{
    const EffectRange& range = EFFECT_RANGES[static_cast<std::size_t>(effect)];
    return std::clamp(value, range.low, range.high);
}

// In the default rounding mode 12.5 gives 12 and 13.5 gives 14, where std::round would give 13 and
// 14.
int effect_slider_position(double value) { return static_cast<int>(std::nearbyint(value)); }

std::array<double, 8> effect_array(const EffectValues& v)
{
    return {v.saturation, v.noise, v.contrast, v.brightness, v.bloom, v.red, v.green, v.blue};
}

EffectValues effect_values_of(const std::array<double, 8>& a)
{
    // Filled by position, so this must stay the exact inverse of effect_array().
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
}

// ---- effect values

ImageEffectModel::ImageEffectModel(SettingsStore& settings) : settings_(settings)
{
    folder_text_ = QString::fromStdString(settings_.get_string(SECTION, "folder_path", ""));
    for (std::size_t i = 0; i < held_.size(); ++i) {
        const double value =
            clamp_effect_value(static_cast<int>(i), stored_number(settings_.get(SECTION, EFFECT_RANGES[i].key, 0)));
        // A stored fraction comes back as its slider position.
        held_[i] = effect_slider_position(value);
    }
    select_listed(QString::fromStdString(settings_.get_string(SECTION, "selected_preset", "")));
}

EffectValues ImageEffectModel::values() const { return clamp_effect_values(effect_values_of(held_)); }

bool ImageEffectModel::has_effects() const
{
    const auto array = effect_array(values());
    return std::any_of(array.begin(), array.end(), [](double v) { return v != 0; });
}

std::optional<int> ImageEffectModel::type_text(int primary, const QString& text)
{
    const std::optional<double> value = parse_effect_text(text);
    // The number is held unlimited, to agree with the text still being typed, while the returned
    // slider position is limited. Text that is no number holds 0 and returns nothing, so the
    // caller has no new position to show.
    held_[static_cast<std::size_t>(primary)] = value.value_or(0.0);
    if (!value) {
        return std::nullopt;
    }
    return effect_slider_position(clamp_effect_value(primary, *value));
}

double ImageEffectModel::finish_text(int primary, const QString& text)
{
    const double value = clamp_effect_value(primary, parse_effect_text(text).value_or(0.0));
    // The held number goes through its displayed text: 0.1234567, if within the range, is returned
    // as it is but held as 0.123457.
    held_[static_cast<std::size_t>(primary)] = as_shown(value);
    return value;
}

void ImageEffectModel::move_slider(int effect, int position) { held_[static_cast<std::size_t>(effect)] = position; }

void ImageEffectModel::values_edited()
{
    selected_preset_.clear();
    save_state();
}

// ---- presets

QStringList ImageEffectModel::preset_names() const
{
    // Comparing UCS-4 differs from QString's own order, which compares UTF-16 units and would put
    // characters above U+FFFF before those from U+E000 to U+FFFF.
    std::vector<QString> names = names_of(stored_presets(settings_));
    // By character codes: upper case before lower case.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
    return QStringList(names.begin(), names.end());
}

void ImageEffectModel::select_listed(const QString& wanted)
{
    // The selector's own first entry wins over a preset of the same name.
    const bool listed =
        !wanted.isEmpty() && wanted != PRESET_PLACEHOLDER && stored_presets(settings_).contains(wanted.toStdString());
    selected_preset_ = listed ? wanted : QString();
}

void ImageEffectModel::pick_custom()
{
    selected_preset_.clear();
    save_state();
}

std::optional<std::array<double, 8>> ImageEffectModel::pick_preset(const QString& name)
{
    // The selection changes before the lookup, so a name without a usable entry stays selected in
    // memory, although nothing is saved here.
    selected_preset_ = name;
    const Json presets = stored_presets(settings_);
    const auto found = presets.find(name.toStdString());
    if (found == presets.end() || !found->is_object()) {
        return std::nullopt;
    }
    std::array<double, 8> shown{};
    for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
        const auto value = found->find(EFFECT_RANGES[i].key);
        const int effect = static_cast<int>(i);
        shown[i] = clamp_effect_value(effect, value == found->end() ? 0.0 : stored_number(*value));
        // Effects with a text field hold the number as displayed, the others only a slider
        // position. A stored red of 12.5, if within its range, is returned as 12.5 but held and
        // saved as 12; the preset entry keeps 12.5.
        held_[i] = effect < PRIMARY_EFFECT_COUNT ? as_shown(shown[i]) : effect_slider_position(shown[i]);
    }
    save_state();
    return shown;
}

QString ImageEffectModel::save_preset()
{
    const auto array = effect_array(values());
    // stored_presets() also guarantees that the list is an object, which the keyed write below
    // relies on.
    const QString name = unique_preset_name(make_preset_name(values()), names_of(stored_presets(settings_)));
    Json entry = Json::object();
    for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
        entry[EFFECT_RANGES[i].key] = array[i];
    }
    settings_.edit([&](Json& data) { data[SECTION]["presets"][name.toStdString()] = entry; });
    // Must come after the write, because the name is looked up in the store again. A generated
    // name is never empty or "Custom", so the lookup does not reject it for that.
    select_listed(name);
    save_state();
    return name;
}

std::optional<QString> ImageEffectModel::delete_selected_preset()
{
    if (selected_preset_.isEmpty()) {
        return std::nullopt;
    }
    const QString name = selected_preset_;
    // Called only for its repair of the section; the copy is dropped. Erasing by key throws on
    // JSON that is not an object.
    stored_presets(settings_);
    settings_.edit([&](Json& data) { data[SECTION]["presets"].erase(name.toStdString()); });
    selected_preset_.clear();
    save_state();
    return name;
}

// ---- folder and images

fs::path ImageEffectModel::folder() const { return platform::path_of_utf8(folder_text_.toStdString()); }

void ImageEffectModel::open_folder(const QString& text)
{
    // Set first, because folder() derives the path to list from this text.
    folder_text_ = text;
    images_ = list_images(folder());
    // Read before save_state() below, which replaces the stored name with that of the current
    // image.
    const std::string wanted = settings_.get_string(SECTION, "current_image_name", "");
    index_ = 0;
    for (std::size_t i = 0; i < images_.size(); ++i) {
        if (platform::utf8_of(images_[i].filename()) == wanted) {
            index_ = static_cast<int>(i);
            break;
        }
    }
    save_state();
}

void ImageEffectModel::remember_image_name(const QString& name)
{
    // The current index does not move. Call open_folder() before anything that saves the state, or
    // the name of the image still current overwrites this one.
    settings_.set(SECTION, "current_image_name", name.toStdString(), false);
}

bool ImageEffectModel::step(int step)
{
    if (images_.empty()) {
        return false;
    }
    const int count = static_cast<int>(images_.size());
    // C++ keeps the sign in %, hence the added count: with 12 images, stepping -1 from index 0
    // gives -1, then 11.
    index_ = ((index_ + step) % count + count) % count;
    save_state();
    return true;
}

std::optional<fs::path> ImageEffectModel::current_image() const
{
    if (images_.empty()) {
        return std::nullopt;
    }
    return images_[static_cast<std::size_t>(index_)];
}

QString ImageEffectModel::position_text() const
{
    // Indexes the list directly, so the caller must know that there is a current image.
    const fs::path& current = images_[static_cast<std::size_t>(index_)];
    return QString("%1 (%2/%3)")
        .arg(QString::fromStdString(platform::utf8_of(current.filename())))
        .arg(index_ + 1)
        .arg(images_.size());
}

// ---- runs

std::optional<EffectBatch> ImageEffectModel::batch(bool whole_folder) const
{
    if (images_.empty()) {
        return std::nullopt;
    }
    EffectBatch batch;
    // A whole-folder run lists the files again, so it can differ from the images being stepped
    // through, and may be empty even though that list is not.
    batch.images = whole_folder ? list_images(folder()) : std::vector<fs::path>{*current_image()};
    if (batch.images.empty()) {
        return std::nullopt;
    }
    batch.values = values();
    batch.output_folder = folder() / EFFECT_OUTPUT_FOLDER;
    return batch;
}

std::optional<fs::path> ImageEffectModel::render_test(const QImage& loaded) const
{
    const std::optional<fs::path> current = current_image();
    if (!current) {
        return std::nullopt;
    }
    const fs::path output = folder() / EFFECT_TEST_IMAGE;
    // The image passed in is used as it is, without a check that it belongs to the current file.
    const QImage source = loaded.isNull() ? read_rgb_image(*current) : loaded;
    write_image(apply_effects_to_image(source, values()), output);
    return output;
}

void ImageEffectModel::save_state()
{
    const auto array = effect_array(values());
    const std::string folder = folder_text_.toStdString();
    const std::optional<fs::path> current = current_image();
    const std::string preset = selected_preset_.toStdString();
    settings_.edit([&](Json& data) {
        Json& section = data[SECTION];
        if (!section.is_object()) {
            section = Json::object();
        }
        section["folder_path"] = folder;
        // With no images the stored name is left alone, so a later open_folder() can still find
        // that image.
        if (current) {
            section["current_image_name"] = platform::utf8_of(current->filename());
        }
        for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
            // These are the limited values, not the raw held ones. Other keys of the section, the
            // presets among them, stay untouched.
            section[EFFECT_RANGES[i].key] = array[i];
        }
        section["selected_preset"] = preset;
    });
    settings_.save();
}

}  // namespace qmr
