// A file where the program keeps one of its folders, and a folder the user
// cannot write to: each command answers with one JSON result that names what
// is in the way, and commands that do not need the folder still work.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "keyframed_clip.h"
#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// Checks how the program behaves when its folders cannot be used, by running the executable and
// reading its single JSON result. The table-driven test puts a plain file where a folder belongs
// and runs commands that do or do not need that folder. The separate trim test takes write
// permission from the folder of a video and expects both commands to name the output file and the
// folder. Both pass a temporary root to the program through QMR_APP_ROOT.
struct BlockedCase {
    const char* name;
    // The folder, under the application root, that is a file instead.
    const char* blocked;
    // "SHOTS" stands for the folder to list, whose path is known only once the test has its root.
    std::vector<std::string> arguments;
    // The rows with 2 are the ones that also set the named path; the rows with 0 leave it null.
    int exit_code;
    // Under the application root: the file the failure names.
    const char* named;
};

// Makes GoogleTest print the case name instead of the bytes of the struct.
void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

class BlockedStateFolders : public test::TempRootTest, public testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedStateFolders, StopOnlyTheCommandsThatNeedThem)
{
    const BlockedCase& c = GetParam();
    const fs::path blocked = root() / c.blocked;
    // Only the parents are made, so the last part of the path stays free for the file. For
    // "output" the parent is the root itself and nothing needs to be created.
    fs::create_directories(blocked.parent_path());
    test::write_text(blocked, "in the way");
    // The folder to list lies apart from the blocked paths, so a failure can come only from the
    // program's own folders.
    fs::create_directories(root() / "shots");
    test::write_text(root() / "shots" / "notes.txt", "x");
    std::vector<std::string> arguments = c.arguments;
    for (std::string& argument : arguments) {
        if (argument == "SHOTS") {
            argument = (root() / "shots").string();
        }
    }
    // No permission option is needed: a file in the place of a folder stops root as well.
    const auto output = test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root().string()}});
    ASSERT_FALSE(output.crashed) << output.err;
    EXPECT_EQ(output.exit_code, c.exit_code) << output.out << output.err;
    const Json result = parse_json_text(output.out);
    // Stops here if there is no JSON object, since the lookup of the message below relies on one.
    ASSERT_TRUE(result.is_object()) << output.out << output.err;
    if (c.named) {
        // The path named is the one the user has to move. With "output" blocked, the thumbnail
        // folder below it cannot exist either, yet the message must name "output" and not the
        // deeper path.
        EXPECT_EQ(result["message"], (root() / c.named).string() +
                                         " is a file where Quillmore keeps a folder: move or remove it, then try "
                                         "again.");
    }
    // The program must neither delete nor overwrite the file to make room for its folder.
    EXPECT_EQ(test::read_text(blocked), "in the way");
}

// The thumbnail and config folders each appear with commands that succeed and one that fails,
// which shows that a folder is demanded only when it is needed: the same listing passes without
// --thumbnails and fails with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockedStateFolders,
    testing::Values(BlockedCase{"schema_without_the_thumbnail_folder",
                                "output/.cache/organizer_thumbnails",
                                {"commands", "schema"},
                                0,
                                nullptr},
                    BlockedCase{"listing_without_the_thumbnail_folder",
                                "output/.cache/organizer_thumbnails",
                                {"organizer", "list", "--folder", "SHOTS"},
                                0,
                                nullptr},
                    BlockedCase{"thumbnails_need_their_folder",
                                "output/.cache/organizer_thumbnails",
                                {"organizer", "list", "--folder", "SHOTS", "--thumbnails"},
                                2,
                                "output/.cache/organizer_thumbnails"},
                    BlockedCase{"a_parent_in_the_way_is_named",
                                "output",
                                {"organizer", "list", "--folder", "SHOTS", "--thumbnails"},
                                2,
                                "output"},
                    BlockedCase{"settings_read_without_their_folder",
                                "QMR resources/config",
                                {"settings", "get", "--key", "window.width"},
                                0,
                                nullptr},
                    BlockedCase{"settings_change_needs_their_folder",
                                "QMR resources/config",
                                {"settings", "set", "--key", "window.width", "--value", "900"},
                                2,
                                "QMR resources/config"},
                    BlockedCase{
                        "schema_without_the_log_folder", "QMR resources/logs", {"commands", "schema"}, 0, nullptr}),
    [](const testing::TestParamInfo<BlockedCase>& info) { return std::string(info.param.name); });

TEST(UnwritableFolders, TrimSaysWhichFolderAndWhatToDo)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root(dir.path().toStdString());
    const fs::path takes = root / "takes";
    test::make_keyframed_clip(takes / "take.mp4", 2.0);
    // This replaces the permissions rather than removing some: the owner may list and enter the
    // folder, so the video can be read, but may not create anything in it. The clip therefore has
    // to be made before.
    fs::permissions(takes, fs::perms::owner_read | fs::perms::owner_exec);
    test::RunOptions options;
    options.honour_file_permissions = true;
    // Both commands write beside the source video by default, which is what brings them to the
    // read-only folder.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"trim_clip", "cut", "--video_path", (takes / "take.mp4").string(), "--start_frame",
                                   "0", "--end_frame", "20"},
          std::vector<std::string>{"trim_clip", "export_frame", "--video_path", (takes / "take.mp4").string(),
                                   "--frame", "5"}}) {
        const auto output = test::run_program(QMR_EXECUTABLE, arguments, {{"QMR_APP_ROOT", root.string()}}, options);
        // The runner gives 126 when it cannot drop root's override; the permissions would then
        // mean nothing.
        if (output.exit_code == 126) {
            GTEST_SKIP() << "file permissions cannot be honoured here";
        }
        EXPECT_EQ(output.exit_code, 2) << output.out << output.err;
        // The output name comes from the video's name: take.mp4 gives take_trimmed.mp4 for a cut
        // and take_export_frame.jpg for a frame.
        const std::string written = arguments[1] == "cut" ? "take_trimmed.mp4" : "take_export_frame.jpg";
        EXPECT_EQ(parse_json_text(output.out)["message"],
                  "Cannot write " + written + ": the folder " + takes.string() +
                      " is not writable. Copy the video to a folder you can write to.");
    }
    // QTemporaryDir deletes its content when it goes out of scope and needs a writable folder for
    // that. The checks in the loop are EXPECTs, so a mismatch there still reaches this line.
    fs::permissions(takes, fs::perms::owner_all);
}

}  // namespace
}  // namespace qmr
