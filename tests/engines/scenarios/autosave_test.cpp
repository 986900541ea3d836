/*
 * Runs ScenarioAutosave against a temporary root and checks what lands on disk, in the settings
 * and in the failure callback. Each test submits named projects, waits with flush or the
 * destructor, then reads the files back. The callback and the test share a list of messages behind
 * a mutex.
 */
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/paths.h"
#include "core/config/settings.h"
#include "engines/scenarios/scenario_autosave.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class Autosave : public test::TempRootTest {
protected:
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        settings_ = std::make_unique<SettingsStore>();
    }
    ScenarioProject named(const std::string& name)
    {
        ScenarioProject project;
        project.name = name;
        project.run_encode_after = true;
        return project;
    }
    std::vector<std::string> failures()
    {
        // The lock is held until the returned copy is made, so a callback cannot change the list
        // meanwhile.
        std::lock_guard lock(mutex_);
        return failures_;
    }

    std::unique_ptr<SettingsStore> settings_;
    std::mutex mutex_;
    std::vector<std::string> failures_;
    // Captures this, so a writer using it must end before the fixture does; both tests keep theirs
    // local.
    std::function<void(const std::string&)> record = [this](const std::string& message) {
        std::lock_guard lock(mutex_);
        failures_.push_back(message);
    };
};

TEST_F(Autosave, TheNewestCopyLandsAndIsRemembered)
{
    const fs::path file = root() / "scenarios" / "walk.json";
    {
        ScenarioAutosave writer(*settings_, record);
        for (int i = 0; i < 200; ++i) {
            writer.submit(named("Walk " + std::to_string(i)), file);
        }
        writer.flush();
        EXPECT_EQ(load_scenario(file).name, "Walk 199");
        // Edits faster than the disk are written together, never one by one.
        EXPECT_LT(writer.writes(), 200);
        EXPECT_GE(writer.writes(), 1);
        // No flush follows: leaving the block is what must write this one.
        writer.submit(named("Walk last"), file);
    }  // the destructor writes what waits
    EXPECT_EQ(load_scenario(file).name, "Walk last");
    // Read from the settings file, not from settings_, to prove the values reached the disk.
    const Json saved = parse_json_text(test::read_text(layout().SETTINGS_PATH))["scenarios"];
    EXPECT_EQ(saved["last_scenario_path"], file.string());
    EXPECT_EQ(saved["run_encode_after_default"], true);
    EXPECT_TRUE(failures().empty());
    // Only whole files: no temporary is left beside it.
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
        EXPECT_EQ(entry.path().filename(), "walk.json");
    }
}

TEST_F(Autosave, AFailedWriteIsReportedAndNotRemembered)
{
    const fs::path file = root() / "walk.json";
    // A file where the folder should be: no one, root included, can write below it.
    const fs::path blocked = root() / "blocker" / "walk.json";
    test::write_text(root() / "blocker", "not a folder");
    ScenarioAutosave writer(*settings_, record);
    writer.submit(named("First"), file);
    writer.flush();
    writer.submit(named("Second"), blocked);
    writer.flush();
    // Asserted, because the next line indexes the list.
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_FALSE(failures()[0].empty());
    EXPECT_EQ(load_scenario(file).name, "First");
    // The blocked path must not replace the last one that was written.
    EXPECT_EQ(settings_->get_string("scenarios", "last_scenario_path", ""), file.string());
}

}  // namespace
}  // namespace qmr
