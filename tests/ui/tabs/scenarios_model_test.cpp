// The Scenarios tab's model without any widget: how typed values are read,
// when an unsaved scenario holds work, the draft file through saving,
// opening and starting over, deleted files, and what a run is given, all on
// real files in a temporary application root.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "core/config/settings.h"
#include "core/scenarios/scenario.h"
#include "core/scenarios/scenario_library.h"
#include "temp_root.h"
#include "ui/tabs/scenarios/scenarios_model.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// One text as a user might type it. An empty `value` means the text has to be refused, which is a
// different outcome from being read as 0.
struct TypedNumberCase {
    const char* text;
    std::optional<long long> value;
};

class TypedWholeNumbers : public ::testing::TestWithParam<TypedNumberCase> {};

TEST_P(TypedWholeNumbers, SignDigitsAndSpacesOnly)
{
    EXPECT_EQ(typed_whole_number(QString::fromUtf8(GetParam().text)), GetParam().value);
}

// Spaces around the number are dropped ("  768 " gives 768) but a space inside it is not ("1 000"
// is refused). The twenty nines exceed the largest `long long`, about 9.2e18, and have to give no
// value rather than a wrapped or clamped one.
INSTANTIATE_TEST_SUITE_P(Texts, TypedWholeNumbers,
                         ::testing::Values(TypedNumberCase{"1080", 1080}, TypedNumberCase{"  768 ", 768},
                                           TypedNumberCase{"+5", 5}, TypedNumberCase{"-3", -3},
                                           TypedNumberCase{"abc", std::nullopt}, TypedNumberCase{"", std::nullopt},
                                           TypedNumberCase{"12.5", std::nullopt},
                                           TypedNumberCase{"1 000", std::nullopt},
                                           TypedNumberCase{"99999999999999999999", std::nullopt}));

class ScenariosModelTest : public test::TempRootTest {
protected:
    // The settings store is built last, after the base class has set up and the directories exist.
    // That is why it is an optional: a plain member would be constructed before SetUp runs.
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        ensure_resource_dirs();
        settings_.emplace();
    }
    // Reverse order of SetUp: the store goes while the base class's setup still stands.
    void TearDown() override
    {
        settings_.reset();
        test::TempRootTest::TearDown();
    }
    // The log callback captures the fixture, so a model may not outlive it; the tests keep their
    // models as locals. Failed saves are dropped here and would show only in the later checks on
    // the files.
    ScenarioNotices notices()
    {
        return {.log = [this](const std::string& line) { logged_.push_back(line); },
                .save_failed = [](const std::string&) {}};
    }
    // The defaults are the values a new project starts with, so passing only a name changes
    // nothing but the name.
    ScenarioControls controls(const char* name, const char* width = "1080", const char* height = "768",
                              const char* frames = "101")
    {
        return {.name = name, .width = width, .height = height, .frames = frames};
    }
    // The "<unset>" fallback keeps a key that was never written apart from the empty path that
    // starting over stores.
    std::string last_path() { return settings_->get_string("scenarios", "last_scenario_path", "<unset>"); }

    std::optional<SettingsStore> settings_;
    std::vector<std::string> logged_;
};

TEST_F(ScenariosModelTest, ControlsAreReadAsTyped)
{
    ScenariosModel model(*settings_, notices());
    model.start();
    EXPECT_EQ(model.project().width, 1080);
    EXPECT_EQ(model.project().height, 768);
    EXPECT_EQ(model.project().frame_count, 101);
    // The fallbacks differ by field: an unreadable width becomes 0, while an unreadable frame
    // count leaves the 101 that was there. Spaces around the name and the height are dropped.
    model.take_controls(controls("  Dusk  ", "abc", " 640 ", "x"));
    EXPECT_EQ(model.project().name, "Dusk");
    EXPECT_EQ(model.project().width, 0);
    EXPECT_EQ(model.project().height, 640);
    EXPECT_EQ(model.project().frame_count, 101);
    model.take_controls(controls("   "));
    EXPECT_EQ(model.project().name, UNTITLED_SCENARIO);
}

TEST_F(ScenariosModelTest, AnUnsavedScenarioHoldsWorkOnceAnythingIsInIt)
{
    ScenariosModel model(*settings_, notices());
    model.start();
    EXPECT_FALSE(model.draft_has_work());
    model.take_controls(controls("Named"));
    EXPECT_TRUE(model.draft_has_work());
    // Work is judged by the present content, not by whether something was ever edited: with the
    // name emptied and the sizes at their defaults, the draft counts as empty again.
    model.take_controls(controls(""));
    EXPECT_FALSE(model.draft_has_work());
    EXPECT_TRUE(model.add_image_folder((root() / "pics").string()));
    EXPECT_FALSE(model.add_image_folder((root() / "pics").string()));  // listed once
    EXPECT_TRUE(model.draft_has_work());

    // Saved, it has its own file: nothing is lost by replacing it.
    const fs::path saved = model.save(std::nullopt);
    // Without a path given, save() builds the file name from the scenario name, with the space
    // turned into an underscore.
    EXPECT_EQ(saved, layout().SCENARIOS_DIR / "Untitled_Scenario.json");
    EXPECT_FALSE(model.is_draft());
    EXPECT_FALSE(model.draft_has_work());
    EXPECT_EQ(last_path(), saved.string());
}

TEST_F(ScenariosModelTest, TheDraftStaysUntilTheProjectIsReplaced)
{
    ScenarioProject other;
    other.name = "Other";
    other.width = 1536;
    other.height = 1536;
    const fs::path other_file = save_scenario(other, layout().SCENARIOS_DIR / "Other.json");
    {
        // The inner block destroys the first model before the second one opens the same settings
        // and draft file.
        ScenariosModel model(*settings_, notices());
        model.start();
        model.take_controls(controls("Five shots"));
        for (const char* image : {"a.png", "b.png", "c.png", "d.png", "e.png"}) {
            // None of these images exists on disk; the model adds an event for the path alone.
            model.add_image_event((root() / image).string(), "");
        }
        model.autosave();
        // The flush has to come before the file is read back, so that the autosave asked for above
        // is on disk.
        model.flush();
        EXPECT_EQ(load_scenario(scenario_draft_path()).events.size(), 5u);
        EXPECT_EQ(last_path(), scenario_draft_path().string());
    }
    // A restart reopens the draft as an unsaved scenario.
    ScenariosModel model(*settings_, notices());
    model.start();
    EXPECT_TRUE(model.is_draft());
    EXPECT_EQ(model.project().events.size(), 5u);

    // Reading another file changes nothing yet.
    ScenarioProject loaded = ScenariosModel::read(other_file);
    EXPECT_TRUE(fs::exists(scenario_draft_path()));
    EXPECT_EQ(model.project().name, "Five shots");
    EXPECT_THROW(ScenariosModel::read(root() / "missing.json"), std::exception);

    // Opening it replaces the project at today's default size; the draft goes.
    model.open(std::move(loaded), other_file);
    EXPECT_EQ(model.project().name, "Other");
    // The file holds 1536 x 1536, so these numbers can only come from the default size being
    // applied on opening.
    EXPECT_EQ(model.project().width, 1080);
    EXPECT_EQ(model.project().height, 768);
    EXPECT_FALSE(fs::exists(scenario_draft_path()));
    EXPECT_EQ(last_path(), other_file.string());

    // The argument becomes the new project's run_encode_after. The last path is then stored as
    // empty, so a restart has no file to reopen.
    model.start_new(true);
    EXPECT_TRUE(model.is_draft());
    EXPECT_TRUE(model.project().events.empty());
    EXPECT_TRUE(model.project().run_encode_after);
    EXPECT_EQ(last_path(), "");
    EXPECT_TRUE(fs::exists(other_file));  // saved files stay
}

TEST_F(ScenariosModelTest, ABrokenLastScenarioIsLoggedAndANewOneStarts)
{
    test::write_text(layout().SCENARIOS_DIR / "broken.json", "{ not json");
    // Both settings are written before the model exists, because start() reads them.
    settings_->set("scenarios", "last_scenario_path", (layout().SCENARIOS_DIR / "broken.json").string());
    settings_->set("scenarios", "run_encode_after_default", true);
    ScenariosModel model(*settings_, notices());
    model.start();
    // An ASSERT, since the next line reads element 0 and must not run on an empty log.
    ASSERT_EQ(logged_.size(), 1u);
    // rfind() with position 0 can match only at the start, so this checks the prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(logged_[0].rfind("Could not load last scenario: ", 0), 0u) << logged_[0];
    EXPECT_EQ(model.project().name, UNTITLED_SCENARIO);
    EXPECT_TRUE(model.project().run_encode_after);
}

TEST_F(ScenariosModelTest, DeletingTheOpenFileMakesItADraftAgain)
{
    ScenariosModel model(*settings_, notices());
    model.start();
    model.take_controls(controls("Keep me"));
    model.add_image_event((root() / "a.png").string(), "");
    const fs::path saved = model.save(std::nullopt);
    const fs::path other = layout().SCENARIOS_DIR / "Other.json";
    test::write_text(other, "{}");

    // Another file: the settings forget it only when they named it.
    fs::remove(other);
    model.forget_deleted(other);
    EXPECT_EQ(last_path(), saved.string());

    // The file is already gone when the model is told, so the draft checked below can only be
    // written from the project in memory.
    fs::remove(saved);
    model.forget_deleted(saved);
    EXPECT_TRUE(model.is_draft());
    EXPECT_EQ(last_path(), scenario_draft_path().string());
    const ScenarioProject kept = load_scenario(scenario_draft_path());
    EXPECT_EQ(kept.name, "Keep me");
    EXPECT_EQ(kept.events.size(), 1u);
}

TEST_F(ScenariosModelTest, DependentsFollowTheHeadThroughEveryEdit)
{
    ScenariosModel model(*settings_, notices());
    model.start();
    const std::string head = model.add_image_event((root() / "a.png").string(), "/w/flow.json");
    const std::optional<std::string> dependent = model.add_dependent(head);
    ASSERT_TRUE(dependent);
    // An unknown id adds nothing and gives an empty optional.
    EXPECT_FALSE(model.add_dependent("nobody"));

    // The head's prompt typed afterwards, as the panels hand it over.
    std::vector<ScenarioEvent> edited = model.project().events;
    edited[0].positive_prompt = "first light";
    edited[0].workflow_path = "/w/other.json";
    // The list handed back still has the old prompt and workflow in its second event;
    // take_events() copies the head's values down to it.
    model.take_events(edited);
    EXPECT_EQ(model.project().events[1].positive_prompt, "first light");
    EXPECT_EQ(model.project().events[1].workflow_path, "/w/other.json");
    // A dependent adds no image of its own, so the head's picture is listed once.
    EXPECT_EQ(model.project().selected_source_images, std::vector<std::string>{(root() / "a.png").string()});

    // A second dependent follows the first, and so the head; removing the
    // first hands the second to the head.
    const std::optional<std::string> second = model.add_dependent(head);
    ASSERT_TRUE(second);
    EXPECT_EQ(model.project().events[2].positive_prompt, "first light");
    EXPECT_TRUE(model.remove(*dependent));
    ASSERT_EQ(model.project().events.size(), 2u);
    EXPECT_EQ(model.project().events[1].source_event_id, head);

    // The run gets the followed values even when the stored copies are stale.
    edited = model.project().events;
    edited[1].positive_prompt = "stale copy";
    edited[1].follows = FOLLOWS_EVERYTHING;
    // A second model takes the edited list, so that the first keeps its own events for the checks
    // below. The lambda returns the project by value, which lets it outlive that model.
    const ScenarioProject run = [&] {
        ScenariosModel again(*settings_, notices());
        again.start();
        again.take_events(edited);
        return again.run_project();
    }();
    EXPECT_EQ(run.events[1].positive_prompt, "first light");

    EXPECT_TRUE(model.duplicate(head));
    // Two events become three: the copy is of the head alone, without its dependent.
    EXPECT_EQ(model.project().events.size(), 3u);
    EXPECT_EQ(model.move(head, -1), MoveOutcome::AtEdge);
    // A dependent is refused as Locked whatever its place, while the head, already first, is
    // refused as AtEdge.
    EXPECT_EQ(model.move(*second, 1), MoveOutcome::Locked);
}

}  // namespace
}  // namespace qmr
