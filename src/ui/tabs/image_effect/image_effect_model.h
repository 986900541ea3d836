#pragma once

// ImageEffectModel: what the Image Effect tab holds and decides, without a
// widget, so that tests can drive it alone.
//
//     ImageEffectModel model(settings);        // reads the "image_effect" section
//     model.open_folder(folder_text);          // lists the images, picks the remembered one, saves
//     model.type_text(0, "12.5");              // a field's text: slider position 12, value 12.5
//     model.values_edited();                   // back to "Custom", saves
//     const QString name = model.save_preset();  // "S12.5", made unique, selected, saved
//     std::optional<EffectBatch> run = model.batch(true);  // the whole folder, or nothing to run
//
// The tab shows what the model holds and forwards every change of a control
// to it. The first five effects have a text field and a slider, red, green
// and blue a slider alone; a control holds the number its text reads as
// (0 for text that is not a number) or its slider's position, and every
// value the model hands out is that number limited to the effect's range.

#include <array>
#include <filesystem>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "engines/image_effect/effect_batch.h"
#include "engines/image_effect/image_effects.h"

class QImage;

namespace qmr {

class SettingsStore;

// The first five effects of EFFECT_RANGES have a text field; the rest
// (red, green, blue) a slider alone.
inline constexpr int PRIMARY_EFFECT_COUNT = 5;
inline constexpr int EFFECT_COUNT = static_cast<int>(EFFECT_RANGES.size());

// The preset selector's first entry: no named preset.
inline constexpr const char* PRESET_PLACEHOLDER = "Custom";

// The batch run's folder beside the images, and the test render's file.
inline constexpr const char* EFFECT_OUTPUT_FOLDER = "Effect applied";
inline constexpr const char* EFFECT_TEST_IMAGE = "EFFECT-TEST.png";

// Short codes of the effects in generated preset names.
struct PresetCode {
    const char* key;
    const char* code;
};
extern const std::array<PresetCode, 8> PRESET_CODES;

// A value as the tab writes it: 12, -3, 12.5, 0.123457, 1e-05.
QString format_effect_value(double value);
// The generated name of a preset ("S20 C-3.5 R5", "Neutral").
QString make_preset_name(const EffectValues& values);
// The base name, or the base name with " (2)", " (3)" ... not yet stored.
QString unique_preset_name(const QString& base, const std::vector<QString>& stored);

// A field's text as a number (blanks, sign, fraction and exponent allowed);
// nothing when it is not one.
std::optional<double> parse_effect_text(const QString& text);
// The value limited to the range of effect `effect` (its index in EFFECT_RANGES).
double clamp_effect_value(int effect, double value);
// A value's slider position: the nearest whole number, ties to even.
int effect_slider_position(double value);

// The eight values in the order of EFFECT_RANGES, and back.
std::array<double, 8> effect_array(const EffectValues& values);
EffectValues effect_values_of(const std::array<double, 8>& values);

class ImageEffectModel {
public:
    // Reads the section: the folder text, the remembered preset and each
    // value as its slider position (a stored 12.5 comes back as 12).
    explicit ImageEffectModel(SettingsStore& settings);

    // ---- effect values

    // The eight values as the controls hold them, each limited to its range:
    // what renders, presets, runs and the settings get.
    EffectValues values() const;
    // What one control holds, before the limit.
    double held(int effect) const { return held_[static_cast<std::size_t>(effect)]; }
    // Whether any of the eight values is not 0.
    bool has_effects() const;

    // A field's text changed: the field now holds its number (0 when it is
    // not one). Gives the slider position to show when the text is a number.
    std::optional<int> type_text(int primary, const QString& text);
    // A field was left or Return pressed: its number (0 when it is not one)
    // limited to the range, which the field and slider then show.
    double finish_text(int primary, const QString& text);
    // A slider moved: a field then shows its position, and holds it.
    void move_slider(int effect, int position);
    // A value changed by hand: the selection goes back to "Custom" and the
    // state is saved.
    void values_edited();

    // ---- presets

    // The stored preset names by character codes (upper case first).
    QStringList preset_names() const;
    // The selected preset's name; "" while "Custom" is selected.
    const QString& selected_preset() const { return selected_preset_; }
    // Selects `wanted` when it is a stored preset, else "Custom"; nothing
    // is applied or saved (the list is being filled).
    void select_listed(const QString& wanted);
    // The user picked "Custom": saves the state.
    void pick_custom();
    // The user picked a named preset: it is selected; when it is stored as a
    // mapping its eight values (a missing one 0, each limited to its range)
    // become the held values and the state is saved, and they are returned
    // for the controls to show. Nothing else changes for any other entry.
    std::optional<std::array<double, 8>> pick_preset(const QString& name);
    // Stores the values under their generated name, made unique so that no
    // preset is overwritten, selects it and saves; returns the name.
    QString save_preset();
    // Removes the selected preset, selects "Custom" and saves; returns its
    // name, or nothing (and changes nothing) while "Custom" is selected. The
    // values stay.
    std::optional<QString> delete_selected_preset();

    // ---- folder and images

    const QString& folder_text() const { return folder_text_; }
    std::filesystem::path folder() const;
    // The folder's text changed: lists its images; the current one is the
    // image named by the stored "current_image_name", else the first. Saves.
    void open_folder(const QString& text);
    // The image of that name becomes current when its folder is opened next.
    void remember_image_name(const QString& name);
    // Moves by `step` images, wrapping at both ends, and saves; false (and
    // nothing saved) when there are no images.
    bool step(int step);
    const std::vector<std::filesystem::path>& images() const { return images_; }
    int current_index() const { return index_; }
    std::optional<std::filesystem::path> current_image() const;
    // "sunset.png (3/12)"; only with a current image.
    QString position_text() const;

    // ---- runs

    // What a batch run is given: the current image ("image") or a fresh
    // listing of the folder, the values and the "Effect applied" folder
    // beside them; nothing when there is no current image or nothing to list.
    std::optional<EffectBatch> batch(bool whole_folder) const;
    // Renders the values at full size over `loaded` (the current file read
    // again when it is null) into "EFFECT-TEST.png" in the folder, replacing
    // it; returns that path, or nothing without a current image. Throws
    // when the image cannot be read or the file written.
    std::optional<std::filesystem::path> render_test(const QImage& loaded) const;

    // Writes the section (folder text, current image name while there are
    // images, the eight values, the selected preset) and saves the file.
    void save_state();

private:
    SettingsStore& settings_;
    std::array<double, 8> held_{};
    QString selected_preset_;
    QString folder_text_;
    std::vector<std::filesystem::path> images_;
    int index_ = 0;
};

}  // namespace qmr
