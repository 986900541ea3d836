// `organizer list` through the real program: the listing as JSON, thumbnails
// made through the tab's cache and index, and a second run that starts no
// ffprobe or ffmpeg at all.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "engines/media/process.h"
#include "engines/organizer/organizer.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Runs the real program against a throwaway root and compares its JSON answer with what is on
// disk. Setup fills a folder with a short video, a still picture and a text file; a helper then
// starts `organizer list` on it and parses standard output. Tests that count tool runs must
// install the counting scripts before their first listing, because the count comes from a file
// those scripts append to. The thumbnail tests also read the cache folder and its index, and the
// refusal table at the end reuses the same setup with arguments that must fail.
class OrganizerHeadless : public test::TempRootTest {
protected:
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        folder_ = root() / "renders";
        fs::create_directories(folder_);
        // The first test reads these numbers back: 96 by 64 pixels, 10 frames a second, one second
        // long.
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10", "-t", 1.0,
                                 "-pix_fmt", "yuv420p", folder_ / "clip one.mp4"}));
        run_process(ffmpeg_args(
            {"-y", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=40x30", "-frames:v", 1, folder_ / "Still.png"}));
        test::write_text(folder_ / "notes.txt", "text");
    }
    // Stand-ins for ffmpeg and ffprobe in the resources bin folder that
    // count their runs before running the real tools.
    void counting_tools()
    {
        for (const char* tool : {"ffmpeg", "ffprobe"}) {
            const fs::path path = resources() / "bin" / tool;
            // The script logs its name, then `exec` hands over to the tool of that name found
            // through PATH, so output and exit code are the real tool's. The quoted "$@" keeps a
            // path such as "clip one.mp4" one argument.
            test::write_text(path, "#!/bin/sh\necho " + std::string(tool) + " >> '" + (root() / "runs").string() +
                                       "'\nexec " + tool + " \"$@\"\n");
            fs::permissions(path, fs::perms::owner_all);
        }
    }
    // One line per tool start, in order. Nothing clears the file, so the text adds up over all
    // listings of a test.
    std::string runs() const { return test::read_text(root() / "runs"); }
    test::ProcessOutput quillmore(const std::vector<std::string>& arguments)
    {
        return test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root().string()}});
    }
    Json list(const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> arguments{"organizer", "list", "--folder", folder_.string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const auto output = quillmore(arguments);
        // A wrong exit code is recorded but does not stop the test; the output is parsed all the
        // same.
        EXPECT_EQ(output.exit_code, 0) << output.out << output.err;
        return parse_json_text(output.out);
    }
    fs::path cache() const { return root() / "output" / ".cache" / "organizer_thumbnails"; }

    fs::path folder_;
};

TEST_F(OrganizerHeadless, ListsKindsSizesAndVideoFacts)
{
    const Json result = list();
    EXPECT_EQ(result["message"], "Listed 3 files.");
    EXPECT_EQ(result["data"]["folder"], folder_.string());
    const Json& files = result["data"]["files"];
    // Must be an ASSERT, since the lines below index up to 2. The order ignores case: by plain
    // bytes "Still.png" would come before "clip one.mp4".
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["path"], (folder_ / "clip one.mp4").string());
    EXPECT_EQ(files[0]["kind"], "video");
    EXPECT_EQ(files[0]["size"], fs::file_size(folder_ / "clip one.mp4"));
    EXPECT_EQ(files[0]["width"], 96);
    EXPECT_EQ(files[0]["height"], 64);
    EXPECT_EQ(files[0]["fps"], 10.0);
    EXPECT_NEAR(files[0]["duration"].get<double>(), 1.0, 0.05);
    // Without --thumbnails a video still has the key, holding null, whereas the text file below
    // has no `width` key at all.
    EXPECT_TRUE(files[0]["thumbnail"].is_null());
    EXPECT_EQ(files[0]["modified"].get<std::string>().size(), 24u);
    EXPECT_EQ(files[1]["kind"], "file");
    EXPECT_EQ(files[1]["path"], (folder_ / "notes.txt").string());
    EXPECT_FALSE(files[1].contains("width"));
    EXPECT_EQ(files[2]["kind"], "image");
    // Nothing but the remembered probe answers was written.
    EXPECT_FALSE(fs::exists(cache() / "index.json"));
    EXPECT_EQ(result["output_files"], Json::array());
}

TEST_F(OrganizerHeadless, ThumbnailsAreMadeOnceAndReusedWithoutAnyToolRun)
{
    // Installed after the setup has made its pictures and clip, so those ffmpeg runs are not
    // counted.
    counting_tools();
    const Json first = list({"--thumbnails"});
    EXPECT_EQ(runs(), "ffprobe\nffmpeg\n");  // the clip (the text is known by its bytes); one thumbnail
    const std::string thumbnail = first["data"]["files"][0]["thumbnail"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(thumbnail));
    EXPECT_EQ(fs::path(thumbnail).parent_path(), cache());
    EXPECT_EQ(first["output_files"], Json::array({thumbnail}));
    const Json index = parse_json_text(test::read_text(cache() / "index.json"));
    // The index is keyed by the comparison form of the path and holds just the thumbnail's file
    // name. The defaults turn a missing entry into "", which fails the comparison instead of
    // throwing.
    EXPECT_EQ(
        index.value(path_comparison_text((folder_ / "clip one.mp4").string()), Json::object()).value("thumbnail", ""),
        fs::path(thumbnail).filename().string());

    // An explicit "1" means the same as the bare flag. The unchanged run log shows that both the
    // probe answer and the thumbnail were reused, and `output_files` is empty because this run
    // made nothing.
    const Json second = list({"--thumbnails", "1"});
    EXPECT_EQ(runs(), "ffprobe\nffmpeg\n");
    EXPECT_EQ(second["data"], first["data"]);
    EXPECT_EQ(second["output_files"], Json::array());

    // The tab's rule holds here too: a video that changed loses its old
    // thumbnail and gets a new one.
    fs::last_write_time(folder_ / "clip one.mp4",
                        fs::last_write_time(folder_ / "clip one.mp4") + std::chrono::seconds(3));
    const Json third = list({"--thumbnails"});
    EXPECT_FALSE(fs::exists(thumbnail));
    EXPECT_NE(third["data"]["files"][0]["thumbnail"], thumbnail);
    // Two starts from the first listing plus one probe and one thumbnail for the changed clip.
    EXPECT_EQ(runs(), "ffprobe\nffmpeg\nffprobe\nffmpeg\n");
}

// Several videos are made at once; what was made is told in list order,
// every one is in the index, and one that cannot be made is a warning.
TEST_F(OrganizerHeadless, ThumbnailsOfManyVideosComeInListOrder)
{
    for (const char* name : {"b take.mp4", "c take.mp4", "d take.mp4"}) {
        fs::copy_file(folder_ / "clip one.mp4", folder_ / name);
    }
    // Probed as a video, but no frame comes out of it.
    run_process(ffmpeg_args(
        {"-y", "-v", "error", "-f", "lavfi", "-i", "sine=sample_rate=8000", "-t", 1.0, folder_ / "e tone.m4a"}));
    const Json result = list({"--thumbnails"});
    std::vector<std::string> made;
    for (const Json& file : result["data"]["files"]) {
        // Passes over files without the key and over the tone, whose thumbnail is not a string.
        if (file.contains("thumbnail") && file["thumbnail"].is_string()) {
            made.push_back(file["thumbnail"].get<std::string>());
        }
    }
    // The original clip and its three copies. Because `made` follows the order of `files`, the
    // next comparison checks the order of `output_files` as well as its content.
    ASSERT_EQ(made.size(), 4u);
    EXPECT_EQ(result["output_files"], Json(made));
    ASSERT_EQ(result["warnings"].size(), 1u);
    EXPECT_NE(result["warnings"][0].get<std::string>().find("e tone.m4a"), std::string::npos);
    // Four entries for five probed files: the failed one leaves none.
    EXPECT_EQ(parse_json_text(test::read_text(cache() / "index.json")).size(), 4u);
}

struct RefusalCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> arguments;
    const char* message;
};

// GoogleTest finds this by argument type and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class OrganizerHeadlessRefusals : public OrganizerHeadless, public testing::WithParamInterface<RefusalCase> {};

TEST_P(OrganizerHeadlessRefusals, AnswerWithOneFailure)
{
    std::vector<std::string> arguments = GetParam().arguments;
    for (std::string& argument : arguments) {
        // The temporary root is known only at run time, so the table writes ROOT for it:
        // "ROOT/nowhere" becomes the root's path followed by "/nowhere". The first ROOT in an
        // argument is replaced, and the expected message gets the same treatment below.
        if (const auto at = argument.find("ROOT"); at != std::string::npos) {
            argument.replace(at, 4, root().string());
        }
    }
    const auto output = quillmore(arguments);
    EXPECT_EQ(output.exit_code, 2) << output.out;
    std::string message = GetParam().message;
    if (const auto at = message.find("ROOT"); at != std::string::npos) {
        message.replace(at, 4, root().string());
    }
    // A refusal is also answered as JSON on standard output, and the whole message must match.
    EXPECT_EQ(parse_json_text(output.out)["message"], message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OrganizerHeadlessRefusals,
    testing::Values(RefusalCase{"missing_folder",
                                {"organizer", "list", "--folder", "ROOT/nowhere"},
                                "Folder not found: ROOT/nowhere"},
                    RefusalCase{"bad_flag",
                                {"organizer", "list", "--folder", "ROOT", "--thumbnails", "maybe"},
                                "Not a yes/no value for thumbnails: maybe"},
                    RefusalCase{"no_folder",
                                {"organizer", "list"},
                                "Missing required parameter(s): folder. Accepted parameters: folder, thumbnails."}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qmr
