// The Image Effect tab's model without any widget: how typed and stored
// values are read, preset names, presets saved, picked and deleted through a
// real settings file, and the folder position and what a run is given.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QColor>
#include <QImage>

#include "core/config/settings.h"
#include "engines/image_effect/image_effects.h"
#include "temp_root.h"
#include "ui/tabs/image_effect/image_effect_model.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Positions in the shared order saturation, noise, contrast, brightness, bloom, red, green, blue.
// The same order indexes EFFECT_RANGES, effect_array and the keys of a stored preset, so a change
// there must be repeated here.
constexpr int SATURATION = 0;
constexpr int NOISE = 1;
constexpr int CONTRAST = 2;
constexpr int BLOOM = 4;
constexpr int RED = 5;
constexpr int BLUE = 7;

// A small picture in a file.
void write_picture(const fs::path& path)
{
    // The three channels differ on purpose of the check: a grey result can then come from the
    // effect and not from the source. The 8 by 6 size is compared again after the test render.
    QImage image(8, 6, QImage::Format_RGB888);
    image.fill(QColor(120, 160, 200));
    // The picture folder does not exist in a new test root, so it is made before the image is
    // written.
    fs::create_directories(path.parent_path());
    write_image(image, path);
}

// ---- values as the controls give them

struct TypedCase {
    const char* name;
    int effect;
    bool finish;  // the field was left (or Return pressed) after typing
    const char* text;
    std::optional<int> position;  // the slider's position afterwards; nothing: unmoved
    double value;                 // the value renders and the settings get
};

// Each typed case runs as its own test with a new fixture object, so a value set by one row cannot
// reach the next through the model.
class EffectValueRules : public test::TempRootTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(EffectValueRules, TextGivesSliderAndValue)
{
    const TypedCase& row = GetParam();
    SettingsStore settings;
    ImageEffectModel model(settings);
    std::optional<int> position;
    // The two paths report differently. finish_text gives back the value that is then in force,
    // which is rounded here to a slider position, while type_text gives the position itself, or
    // nothing when the text is no number.
    if (row.finish) {
        position = effect_slider_position(model.finish_text(row.effect, QString(row.text)));
    } else {
        position = model.type_text(row.effect, QString(row.text));
    }
    // Comparing optionals also compares whether there is a position: "abc" still being typed gives
    // nothing, but "abc" when the field is left gives 0.
    EXPECT_EQ(position, row.position);
    // The value is checked apart from the slider because it keeps its fraction: "12.5" puts the
    // slider at 12 and still renders with 12.5.
    EXPECT_DOUBLE_EQ(effect_array(model.values())[static_cast<std::size_t>(row.effect)], row.value);
    // The model starts neutral and one effect is touched, so has_effects must agree with that
    // single value being nonzero.
    EXPECT_EQ(model.has_effects(), row.value != 0);
}

// Halves round to the even neighbour, so 2.5 gives 2, 3.5 gives 4 and -3.5 gives -4. The limits
// differ by effect: 250 becomes 100 for saturation, 40 becomes 10 for contrast, and -5 becomes 0
// for noise. Row names turn into test names, so they may hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Typed, EffectValueRules,
    ::testing::Values(TypedCase{"fraction_kept_slider_rounded", SATURATION, false, "12.5", 12, 12.5},
                      TypedCase{"tie_to_even_down", SATURATION, false, "2.5", 2, 2.5},
                      TypedCase{"tie_to_even_up", SATURATION, false, "3.5", 4, 3.5},
                      TypedCase{"blanks_and_exponent", SATURATION, false, " -1.5e1 ", -15, -15.0},
                      TypedCase{"typed_above_the_range", SATURATION, false, "250", 100, 100.0},
                      TypedCase{"narrow_range", CONTRAST, false, "40", 10, 10.0},
                      TypedCase{"below_zero_for_noise", NOISE, false, "-5", 0, 0.0},
                      TypedCase{"not_a_number_moves_nothing", BLOOM, false, "abc", std::nullopt, 0.0},
                      TypedCase{"hexadecimal_is_not_a_number", BLOOM, false, "0x10", std::nullopt, 0.0},
                      TypedCase{"left_above_the_range", SATURATION, true, "250", 100, 100.0},
                      TypedCase{"left_not_a_number", SATURATION, true, "abc", 0, 0.0},
                      TypedCase{"left_negative_fraction", CONTRAST, true, "-3.5", -4, -3.5},
                      // The field then shows 0.123457, and that is what it holds.
                      TypedCase{"left_with_seven_digits", SATURATION, true, "0.1234567", 0, 0.123457}),
    [](const auto& info) { return std::string(info.param.name); });

struct StoredCase {
    const char* name;
    const char* key;
    // Json rather than a number, so that a row can store a text or a flag under the key as well.
    Json stored;
    // A whole number in each row, because a stored value is rounded to a slider position when it
    // is loaded.
    double held;
};

class StoredValues : public test::TempRootTest, public ::testing::WithParamInterface<StoredCase> {};

// A stored value comes back as its slider position, limited to its range.
TEST_P(StoredValues, ComeBackAsSliderPositions)
{
    const StoredCase& row = GetParam();
    {
        // The writing store ends with this block, before the reading one is made, so the value has
        // to come back through the settings file and not from memory.
        SettingsStore settings;
        settings.set("image_effect", row.key, row.stored);
    }
    SettingsStore settings;
    const ImageEffectModel model(settings);
    // Goes through all the effects, not just the stored one: the others must stay 0, which shows
    // that a value is not read into the wrong slot.
    for (std::size_t i = 0; i < EFFECT_RANGES.size(); ++i) {
        // One side is made a std::string so that the characters of the keys are compared and not
        // their addresses.
        const double expected = std::string(EFFECT_RANGES[i].key) == row.key ? row.held : 0.0;
        EXPECT_EQ(model.held(static_cast<int>(i)), expected) << EFFECT_RANGES[i].key;
    }
}

// Unlike typed text, a stored 12.5 loses its fraction and is held as 12. The text "-30.7" is read
// as a number and rounds to -31, while "abc" and a flag count as 0. Values outside the range stop
// at its end: 40 becomes 10 for contrast and -250 becomes -100 for blue.
INSTANTIATE_TEST_SUITE_P(
    Stored, StoredValues,
    ::testing::Values(StoredCase{"fraction", "saturation", 12.5, 12}, StoredCase{"text", "red", "-30.7", -31},
                      StoredCase{"above_the_range", "contrast", 40, 10}, StoredCase{"not_a_number", "bloom", "abc", 0},
                      StoredCase{"a_flag", "noise", true, 0}, StoredCase{"below_the_range", "blue", -250, -100}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- preset names

struct NameCase {
    const char* name;
    // One value for each effect, in the order of the index constants above.
    std::array<double, 8> values;
    const char* preset;
};

class PresetNames : public ::testing::TestWithParam<NameCase> {};

// Names depend on the values alone, so no settings store or model is needed here.
TEST_P(PresetNames, FromValues)
{
    EXPECT_EQ(make_preset_name(effect_values_of(GetParam().values)).toStdString(), GetParam().preset);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PresetNames,
    ::testing::Values(NameCase{"neutral", {0, 0, 0, 0, 0, 0, 0, 0}, "Neutral"},
                      NameCase{"mixed", {20, 0, -3.5, 0, 0, 5, 0, 0}, "S20 C-3.5 R5"},
                      NameCase{"bloom_and_blue", {0, 0, 0, 0, 40, 0, 0, -7}, "B40 Blue-7"},
                      NameCase{"every_code_in_order", {1, 2, 3, 4, 5, 6, 7, 8}, "S1 N2 C3 Br4 B5 R6 G7 Blue8"},
                      NameCase{"six_digits_and_exponent", {0.1234567, 1e-05, 0, 0, 0, 0, 0, 0}, "S0.123457 N1e-05"},
                      NameCase{"negative_zero_is_none", {-0.0, 0, 0, 0, 0, 0, 0, 0}, "Neutral"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST is registered as PresetNames, the parameterised ones as Names/PresetNames, so the
// shared name does not mix two fixtures in one suite.
TEST(PresetNames, UniqueAgainstTheStored)
{
    EXPECT_EQ(unique_preset_name("Neutral", {}).toStdString(), "Neutral");
    // A numbered name alone does not take the plain one: "Neutral" is still free here. Numbering
    // starts at 2 once the plain name is taken.
    EXPECT_EQ(unique_preset_name("Neutral", {"Other", "Neutral (2)"}).toStdString(), "Neutral");
    EXPECT_EQ(unique_preset_name("Neutral", {"Neutral"}).toStdString(), "Neutral (2)");
    EXPECT_EQ(unique_preset_name("Neutral", {"Neutral", "Neutral (2)"}).toStdString(), "Neutral (3)");
    // A gap is filled before counting on.
    EXPECT_EQ(unique_preset_name("S5", {"S5", "S5 (3)"}).toStdString(), "S5 (2)");
}

// ---- presets through the settings file

class Presets : public test::TempRootTest {
protected:
    // The section as a fresh store reads it from the file.
    Json saved_section() const { return SettingsStore().get("image_effect"); }
};

TEST_F(Presets, SavedUnderUniqueNamesInTheFile)
{
    SettingsStore settings;
    ImageEffectModel model(settings);
    // Saving without any effect is allowed and gives a preset of zeros.
    EXPECT_EQ(model.save_preset().toStdString(), "Neutral");
    // Typed and slider values go into the same set, and the name is built from both. Contrast
    // keeps its typed -3.5 although its slider stands at a whole number.
    model.type_text(SATURATION, "20");
    model.type_text(CONTRAST, "-3.5");
    model.move_slider(RED, 5);
    EXPECT_EQ(model.save_preset().toStdString(), "S20 C-3.5 R5");
    // Saving unchanged values again does not overwrite the first preset: the second gets "(2)" and
    // becomes the selected one.
    EXPECT_EQ(model.save_preset().toStdString(), "S20 C-3.5 R5 (2)");
    EXPECT_EQ(model.selected_preset().toStdString(), "S20 C-3.5 R5 (2)");

    const Json section = saved_section();
    // Compared as text, so the key order and the written form count too: effects at 0 are stored
    // as well, and whole values are written as 20.0, not 20.
    EXPECT_EQ(
        section["presets"]["S20 C-3.5 R5"].dump(),
        R"({"saturation":20.0,"noise":0.0,"contrast":-3.5,"brightness":0.0,"bloom":0.0,"red":5.0,"green":0.0,"blue":0.0})");
    EXPECT_EQ(section["selected_preset"], "S20 C-3.5 R5 (2)");
    // Saving a preset leaves the current values in the section itself too, beside the "presets"
    // mapping.
    EXPECT_EQ(section["saturation"], 20.0);
    EXPECT_EQ(section["contrast"], -3.5);
    EXPECT_EQ(section["red"], 5.0);
    EXPECT_EQ(model.preset_names(), QStringList({"Neutral", "S20 C-3.5 R5", "S20 C-3.5 R5 (2)"}));
}

TEST_F(Presets, PickedValuesAreReadLikeStoredOnes)
{
    {
        SettingsStore settings;
        // One entry mixes the odd cases: a number as text, a value over the range, a text that is
        // no number, and a fraction for an effect that has just a slider. The other is a list
        // where a mapping belongs.
        settings.set("image_effect", "presets",
                     Json::parse(R"({"odd": {"saturation": "12.5", "contrast": 40, "bloom": "abc", "red": 30.7},
                                     "broken": [1, 2]})"));
    }
    SettingsStore settings;
    ImageEffectModel model(settings);
    // Set before picking, so that the 0 expected for noise below shows that a key absent from the
    // preset resets its effect and does not leave the old 50.
    model.type_text(NOISE, "50");
    const std::optional<std::array<double, 8>> shown = model.pick_preset("odd");
    // Stops the test here when nothing was picked, since the next check dereferences the optional.
    ASSERT_TRUE(shown);
    // Missing keys are 0, text is read as a number, values are limited.
    EXPECT_EQ(*shown, (std::array<double, 8>{12.5, 0, 10, 0, 0, 30.7, 0, 0}));
    // A field holds what it shows; a slider-only effect its position.
    EXPECT_EQ(effect_array(model.values()), (std::array<double, 8>{12.5, 0, 10, 0, 0, 31, 0, 0}));
    // Picking saves at once: both the selection and the rounded red, 30.7 held as 31, are read
    // back by a fresh store.
    EXPECT_EQ(saved_section()["selected_preset"], "odd");
    EXPECT_EQ(saved_section()["red"], 31.0);

    // A preset that is not a mapping is selected but changes nothing, and
    // nothing is saved.
    EXPECT_FALSE(model.pick_preset("broken"));
    EXPECT_EQ(model.selected_preset().toStdString(), "broken");
    EXPECT_EQ(effect_array(model.values())[SATURATION], 12.5);
    EXPECT_EQ(saved_section()["selected_preset"], "odd");

    // Changing a value by hand goes back to "Custom".
    model.pick_preset("odd");
    // The pair stands for an edit by hand: move_slider changes the value, then values_edited
    // reports it. After both, the selection is empty in the model and in the file.
    model.move_slider(BLUE, 3);
    model.values_edited();
    EXPECT_EQ(model.selected_preset(), QString());
    EXPECT_EQ(saved_section()["selected_preset"], "");
}

TEST_F(Presets, DeleteKeepsTheValues)
{
    SettingsStore settings;
    ImageEffectModel model(settings);
    EXPECT_FALSE(model.delete_selected_preset());  // "Custom" is selected
    model.type_text(BLOOM, "40");
    model.move_slider(BLUE, -7);
    const QString name = model.save_preset();
    EXPECT_EQ(name.toStdString(), "B40 Blue-7");
    // Deleting gives back the name it removed; with no preset selected, as at the start of this
    // test, it gives nothing.
    EXPECT_EQ(model.delete_selected_preset(), name);
    EXPECT_EQ(model.selected_preset(), QString());
    EXPECT_TRUE(model.preset_names().isEmpty());
    // Deleting removes the entry and the selection but resets no effect: bloom stays at 40 in the
    // model and in the file.
    EXPECT_EQ(effect_array(model.values())[BLOOM], 40.0);
    const Json section = saved_section();
    EXPECT_FALSE(section["presets"].contains("B40 Blue-7"));
    EXPECT_EQ(section["selected_preset"], "");
    EXPECT_EQ(section["bloom"], 40.0);
}

TEST_F(Presets, ListedByCharacterCodesAndSelectedOnlyWhenStored)
{
    {
        SettingsStore settings;
        // Upper case sorts before lower case by code, so "B" and "Custom" come before "a" and "b".
        // An empty mapping is still a preset and is listed.
        settings.set("image_effect", "presets", Json::parse(R"({"b": {}, "B": {}, "a": {}, "Custom": {}})"));
        settings.set("image_effect", "selected_preset", "a");
    }
    SettingsStore settings;
    ImageEffectModel model(settings);
    EXPECT_EQ(model.preset_names(), QStringList({"B", "Custom", "a", "b"}));
    EXPECT_EQ(model.selected_preset().toStdString(), "a");
    // Choosing a name that is not stored clears the selection and does not keep the earlier "a".
    model.select_listed("missing");
    EXPECT_EQ(model.selected_preset(), QString());
    // The selector's own first entry wins over a preset of that name.
    model.select_listed("Custom");
    EXPECT_EQ(model.selected_preset(), QString());
}

TEST_F(Presets, AStoredNonObjectIsReplaced)
{
    {
        SettingsStore settings;
        // A text stands where the mapping of presets belongs. It reads as no presets, and the next
        // save puts a real mapping in its place.
        settings.set("image_effect", "presets", "not presets");
    }
    SettingsStore settings;
    ImageEffectModel model(settings);
    EXPECT_TRUE(model.preset_names().isEmpty());
    EXPECT_EQ(model.save_preset().toStdString(), "Neutral");
    EXPECT_TRUE(saved_section()["presets"].is_object());
    EXPECT_TRUE(saved_section()["presets"].contains("Neutral"));
}

// ---- folder, position and runs

class Folder : public test::TempRootTest {
protected:
    fs::path photos() const { return root() / "photos"; }
    QString photos_text() const { return QString::fromStdString(photos().string()); }
    void make_pictures(const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            write_picture(photos() / name);
        }
    }
};

TEST_F(Folder, RemembersTheImageAndWrapsAround)
{
    make_pictures({"a.png", "b.png", "c.png"});
    SettingsStore settings;
    // Has to be stored before open_folder, which looks for this name in the listing. b.png is
    // second, so the index is 1 and the text, counted from 1, says 2/3.
    settings.set("image_effect", "current_image_name", "b.png");
    ImageEffectModel model(settings);
    model.open_folder(photos_text());
    EXPECT_EQ(model.current_index(), 1);
    EXPECT_EQ(model.position_text().toStdString(), "b.png (2/3)");
    // Two steps forward from index 1 go to 2 and then round to 0; the step back from 0 goes round
    // to 2.
    EXPECT_TRUE(model.step(1));
    EXPECT_TRUE(model.step(1));
    EXPECT_EQ(model.position_text().toStdString(), "a.png (1/3)");
    EXPECT_TRUE(model.step(-1));
    EXPECT_EQ(model.position_text().toStdString(), "c.png (3/3)");
    // Fresh stores read the file, so the last step and the opened folder must have been saved by
    // now.
    EXPECT_EQ(SettingsStore().get("image_effect", "current_image_name"), "c.png");
    EXPECT_EQ(SettingsStore().get("image_effect", "folder_path"), photos().string());

    // Another name becomes current when the folder is opened again.
    model.remember_image_name("a.png");
    model.open_folder(photos_text());
    EXPECT_EQ(model.current_index(), 0);
}

TEST_F(Folder, WithoutImagesNothingMovesOrRuns)
{
    // The folder exists but is empty, which is a different case from a folder that cannot be read.
    fs::create_directories(photos());
    SettingsStore settings;
    settings.set("image_effect", "current_image_name", "kept.png");
    ImageEffectModel model(settings);
    model.open_folder(photos_text());
    EXPECT_FALSE(model.current_image());
    EXPECT_FALSE(model.step(1));
    // With no images there is no run for the current image, for the folder or for the test render;
    // callers get an empty result and not an empty batch.
    EXPECT_FALSE(model.batch(false));
    EXPECT_FALSE(model.batch(true));
    EXPECT_FALSE(model.render_test(QImage()));
    // The remembered name stays for when the images come back.
    EXPECT_EQ(SettingsStore().get("image_effect", "current_image_name"), "kept.png");
}

TEST_F(Folder, ABatchIsGivenItsImagesValuesAndOutputFolder)
{
    make_pictures({"a.png", "b.png", "c.png"});
    SettingsStore settings;
    ImageEffectModel model(settings);
    model.open_folder(photos_text());
    model.step(1);
    model.type_text(SATURATION, "250");

    // With false the batch holds just the current image, which is b.png after one step. The typed
    // 250 arrives as 100, already limited.
    const std::optional<EffectBatch> one = model.batch(false);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->images, std::vector<fs::path>{photos() / "b.png"});
    EXPECT_EQ(one->values.saturation, 100.0);
    // The results go to a subfolder of the picture folder, so the sources are not overwritten.
    EXPECT_EQ(one->output_folder, photos() / "Effect applied");

    // The folder is listed afresh: an image added since is in the run.
    write_picture(photos() / "d.png");
    const std::optional<EffectBatch> all = model.batch(true);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->images.size(), 4u);
    EXPECT_EQ(all->images.back(), photos() / "d.png");
}

TEST_F(Folder, TheTestRenderIsWrittenBesideAndNeverListed)
{
    make_pictures({"a.png"});
    SettingsStore settings;
    ImageEffectModel model(settings);
    model.open_folder(photos_text());
    model.type_text(SATURATION, "-100");
    // No loaded picture is handed over, yet the result below has the size of a.png.
    const std::optional<fs::path> output = model.render_test(QImage());
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, photos() / "EFFECT-TEST.png");
    const QImage written = read_rgb_image(*output);
    // Has to hold before a pixel is read, since a picture that failed to load has no pixel at 0,
    // 0.
    ASSERT_EQ(written.size(), QSize(8, 6));
    // Saturation -100 leaves grey.
    const QRgb pixel = written.pixel(0, 0);
    EXPECT_EQ(qRed(pixel), qGreen(pixel));
    EXPECT_EQ(qGreen(pixel), qBlue(pixel));
    model.open_folder(photos_text());
    // The folder now holds two PNG files, but the test render is left out of the listing.
    EXPECT_EQ(model.images().size(), 1u);
}

}  // namespace
}  // namespace qmr
