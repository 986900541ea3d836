// `encode_merge run` through the real program: values from the settings
// unless given, given ones never saved, progress on standard error only, one
// JSON result, and SIGTERM stopping the run like the tab's Stop.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "core/config/json_io.h"
#include "engines/media/process.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

class EncodeMergeHeadless : public test::TempRootTest {
protected:
    fs::path source() const { return root() / "clips"; }
    fs::path settings_file() const { return resources() / "config" / "settings.json"; }
    // The folder for encoded clips is named after the local date, width, height and frame rate;
    // 96, 64 and 12 are the values save_defaults() stores.
    fs::path encoded() const { return source() / (platform::local_time_text("%Y-%m-%d") + "_96_64_12"); }

    void clip(const std::string& name, double seconds, const std::string& size = "80x60")
    {
        fs::create_directories(source());
        // Both generated sources are endless, so -t ends picture and sound together. Every clip
        // therefore has an audio track.
        run_process(
            ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=24", "-f", "lavfi",
                         "-i", "sine=sample_rate=8000", "-t", seconds, "-pix_fmt", "yuv420p", source() / name}));
    }
    // Without the last two arguments the program runs to its end; the stop test passes the text to
    // wait for and the signal to send then.
    test::ProcessOutput quillmore(const std::vector<std::string>& arguments, const std::string& awaited = {},
                                  int signal = 0)
    {
        test::RunOptions options;
        options.awaited = awaited;
        options.signal = signal;
        return test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root().string()}}, options);
    }
    // Saved values the runs below start from: a small frame and no brand.
    void save_defaults()
    {
        for (const auto& [key, value] :
             std::vector<std::pair<std::string, std::string>>{{"encode_merge.width", "96"},
                                                              {"encode_merge.height", "64"},
                                                              {"encode_merge.fps", "12"},
                                                              {"encode_merge.brand", "None"},
                                                              {"encode_merge.title", "Saved title"}}) {
            // Each value is saved by a separate run of the program. A failed ASSERT_EQ leaves this
            // helper only, not the test that called it.
            ASSERT_EQ(quillmore({"settings", "set", "--key", key, "--value", value}).exit_code, 0);
        }
    }
};

TEST_F(EncodeMergeHeadless, RunUsesGivenValuesWithoutSavingThem)
{
    clip("a.mp4", 1.0);
    clip("b.mp4", 1.5);
    save_defaults();
    const std::string saved = test::read_text(settings_file());

    // The hyphen in --source-folder and the underscore in --cross_x are both deliberate: the
    // option is accepted in either spelling, as the other tests write --source_folder.
    const auto output = quillmore({"encode_merge", "run", "--source-folder", source().string(), "--title",
                                   "Tom's day: Part 2", "--cross_x", "0"});
    ASSERT_EQ(output.exit_code, 0) << output.out << output.err;
    const Json result = parse_json_text(output.out);
    // The file name comes from the given title, not the saved one: the colon is dropped, blanks
    // become underscores and the apostrophe stays.
    const fs::path merged = source() / "Tom's_day_Part_2.mp4";
    EXPECT_EQ(result["message"], "Complete: " + merged.string());
    EXPECT_EQ(result["output_files"], Json::array({merged.string()}));
    const Json& data = result["data"];
    EXPECT_EQ(data["output_path"], merged.string());
    // Width, height and frame rate were not given, so they have to be the saved ones.
    EXPECT_EQ(data["width"], 96);
    EXPECT_EQ(data["height"], 64);
    EXPECT_NEAR(data["fps"].get<double>(), 12.0, 0.05);
    // The clips last 1.0 and 1.5 seconds. The tolerance is one frame at 12 frames a second, about
    // 0.083, so 2.37 to 2.53 seconds pass.
    EXPECT_NEAR(data["duration"].get<double>(), 2.45, 1.0 / 12);
    // The source clips carry a tone, so false means that their sound did not reach the merged
    // file.
    EXPECT_EQ(data["has_audio"], false);
    EXPECT_TRUE(fs::is_regular_file(merged));
    // Progress and log lines go to the error stream only.
    EXPECT_NE(output.err.find("[50%] Encoded 2/2"), std::string::npos) << output.err;
    EXPECT_NE(output.err.find("[100%] Merged None"), std::string::npos) << output.err;
    EXPECT_EQ(output.out.find("[50%]"), std::string::npos);
    EXPECT_EQ(test::read_text(settings_file()), saved);
}

TEST_F(EncodeMergeHeadless, RefusalsAnswerWithOneFailure)
{
    clip("clip_01.mp4", 1.0);
    save_defaults();
    // Each case adds one bad option to the same valid command. The title "clip 01" turns into
    // clip_01.mp4, the name of the source clip made above, so it has to be refused.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--width", "wide"}, "Not a whole number for width: wide"},
        {{"--title", "ab"}, "Title must be at least 3 characters."},
        {{"--title", "clip 01"},
         "The title \"clip 01\" would overwrite the source clip clip_01.mp4. Choose another title."},
        {{"--audio_path", (root() / "none.wav").string()}, "Select a valid audio file or clear the Audio file field."},
    };
    for (const auto& [extra, message] : cases) {
        std::vector<std::string> arguments{"encode_merge", "run", "--source_folder", source().string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const auto output = quillmore(arguments);
        // The last extra argument is the bad value, which tells the cases apart when one fails.
        EXPECT_EQ(output.exit_code, 2) << extra.back();
        EXPECT_EQ(parse_json_text(output.out)["message"], message);
    }
    // The refusals have to come before any encoding, so not even the folder for encoded clips may
    // exist.
    EXPECT_FALSE(fs::exists(encoded()));
}

TEST_F(EncodeMergeHeadless, SigtermStopsTheRunAndRemovesWhatItMade)
{
    for (const char* name : {"clip_01.mp4", "clip_02.mp4", "clip_03.mp4"}) {
        // Longer and larger clips than elsewhere, so that the run is still encoding when the
        // signal arrives.
        clip(name, 4.0, "640x480");
    }
    save_defaults();
    // Waiting for the third clip's message puts the signal well into the run, when there is
    // something to clean up.
    const auto output =
        quillmore({"encode_merge", "run", "--source_folder", source().string(), "--width", "640", "--height", "480"},
                  "Encoding clip_03.mp4", SIGTERM);
    ASSERT_FALSE(output.crashed) << output.err;
    EXPECT_EQ(output.exit_code, 2) << output.err;
    EXPECT_EQ(parse_json_text(output.out)["message"], "Process cancelled.");
    // Size from the command line, frame rate 12 from the settings: this is the folder the stopped
    // run would have used.
    EXPECT_FALSE(fs::exists(source() / (platform::local_time_text("%Y-%m-%d") + "_640_480_12")));
    // No title was given, so the merged file would take its name from the saved "Saved title".
    EXPECT_FALSE(fs::exists(source() / "Saved_title.mp4"));
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(source())) {
        ++left;
    }
    // Just the three source clips: a leftover of any name, temporary files included, would raise
    // the count.
    EXPECT_EQ(left, 3u);
}

TEST_F(EncodeMergeHeadless, AppearsInTheSchema)
{
    const Json schema = parse_json_text(quillmore({"commands", "schema"}).out);
    Json found;
    for (const Json& command : schema["data"]["commands"]) {
        if (command["section"] == "encode_merge" && command["action"] == "run") {
            found = command;
        }
    }
    // The value stays null when no command matches. The test has to stop then, because the lines
    // below look things up in it.
    ASSERT_TRUE(found.is_object());
    std::vector<std::string> names;
    for (const Json& parameter : found["parameters"]) {
        names.push_back(parameter["name"]);
    }
    // The order is compared too, and the check on parameter 0 below relies on source_folder coming
    // first.
    EXPECT_EQ(names, (std::vector<std::string>{"source_folder", "title", "width", "height", "fps", "cross_x",
                                               "truncate", "audio_path", "brand", "brand_intro_mode"}));
    EXPECT_EQ(found["parameters"][0]["required"], true);
    EXPECT_EQ(found["long_running"], true);
    EXPECT_EQ(found["modifies_files"], true);
}

}  // namespace
}  // namespace qmr
