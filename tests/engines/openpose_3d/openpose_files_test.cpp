/*
 * Exercises the file handling behind the 3D pose editor: cleaning names, choosing free names and
 * output folders, storing poses, and turning a page's JSON answer into files. Pure text rules run
 * as tables of cases, while tests that touch the disk derive from a fixture that supplies a
 * temporary root, with most output below its "out" folder. Generated files go through two steps: a
 * plan function checks the answer and returns names with contents, then write_planned_files
 * numbers and writes them. Failures are expected as OpenPoseError, and several tests then check
 * that the disk is unchanged.
 */
#include "engines/openpose_3d/openpose_files.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "core/config/resources.h"
#include "temp_root.h"

namespace qmr {
namespace {

using openpose_3d::next_available;
using openpose_3d::safe_name;

namespace fs = std::filesystem;

// A one-pixel PNG, as the page's canvas would send it.
constexpr const char* PIXEL_PNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";

std::string pixel_url() { return std::string("data:image/png;base64,") + PIXEL_PNG; }

// Lists one level of a folder, without descending. The order of directory iteration is
// unspecified, so the names are sorted to make comparisons repeatable. A folder that does not
// exist gives an empty list, so an empty result does not prove that the folder is there.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Names ----------------------------------------------------------------

struct NameCase {
    const char* input;
    const char* expected;
};

class SafeNameTest : public ::testing::TestWithParam<NameCase> {};

// A run of characters outside letters, digits, hyphen and underscore becomes one underscore, and
// joiners at either end are dropped. In "  My Pose #1  " the space and # between "Pose" and "1"
// form one run, which gives "My_Pose_1". Text with nothing usable, such as "***", gives an empty
// string, so callers need a fallback of their own.
TEST_P(SafeNameTest, GivesTheFileNamePart) { EXPECT_EQ(safe_name(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Names, SafeNameTest,
    ::testing::Values(NameCase{"  My Pose #1  ", "My_Pose_1"}, NameCase{"***", ""}, NameCase{"", ""},
                      NameCase{"hero", "hero"}, NameCase{"__a--", "a"}, NameCase{"-_x_-", "x"}, NameCase{"a  b", "a_b"},
                      NameCase{"\t x \n", "x"}, NameCase{"pose-2_final", "pose-2_final"},
                      NameCase{"../../etc/passwd", "etc_passwd"}, NameCase{"C:\\Temp\\x", "C_Temp_x"},
                      // each run of non-ASCII bytes is one run
                      NameCase{"Ünïcode pose", "n_code_pose"}, NameCase{"\xE2\x98\x83", ""},
                      // Windows device names are not file names there
                      NameCase{"con", "con_pose"}, NameCase{" NUL ", "NUL_pose"}, NameCase{"COM1", "COM1_pose"},
                      NameCase{"console", "console"}, NameCase{"COM0", "COM0"}));

TEST(SafeNameLength, LongNamesAreCutWithoutEndingInAJoiner)
{
    EXPECT_EQ(safe_name(std::string(300, 'a')), std::string(SAFE_NAME_MAX_LENGTH, 'a'));
    // The space falls on the last position that fits: MAX - 1 letters plus one underscore fill the
    // limit exactly. A cut alone would leave that underscore at the end, so trailing joiners must
    // also go after cutting, which leaves MAX - 1 characters.
    const std::string joined = std::string(SAFE_NAME_MAX_LENGTH - 1, 'b') + " tail";
    EXPECT_EQ(safe_name(joined), std::string(SAFE_NAME_MAX_LENGTH - 1, 'b'));
    // Cleaning a clean name must change nothing, or a name cleaned twice on its way to disk would
    // point to another file.
    EXPECT_EQ(safe_name(safe_name(joined)), safe_name(joined));
}

struct DownloadCase {
    const char* suggested;
    const char* pose;
    const char* expected;  // "{time}" stands for the local time of the test's clock
};

class DownloadNameTest : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(DownloadNameTest, NamesTheSavedFile)
{
    // Builds the clock from local time fields, because the expected stamp is local time too; the
    // result then does not hang on the time zone of the machine. tm counts years from 1900 and
    // months from 0, so this is 2 January 2024, 03:04:05. A tm_isdst of -1 leaves it to mktime to
    // decide whether daylight saving applies.
    std::tm moment{};
    moment.tm_year = 2024 - 1900;
    moment.tm_mon = 0;
    moment.tm_mday = 2;
    moment.tm_hour = 3;
    moment.tm_min = 4;
    moment.tm_sec = 5;
    moment.tm_isdst = -1;
    const std::time_t now = std::mktime(&moment);
    std::string expected = GetParam().expected;
    if (const auto at = expected.find("{time}"); at != std::string::npos) {
        // 6 is the length of "{time}". One occurrence is replaced, so a case may hold the mark
        // once.
        expected.replace(at, 6, "20240102_030405");
    }
    EXPECT_EQ(download_name(GetParam().suggested, GetParam().pose, now), expected);
}

// A suggested name that begins with "download", in either case, gives way to the cleaned pose name
// and keeps just its last extension in lower case: "Download.tar.GZ" with pose "p" becomes "p.gz".
// Without an extension ".bin" is used. When no file name is left after the path is removed, the
// pose name or "openpose" is joined with the time, so "sub/" gives "openpose_20240102_030405.bin".
// Other names are kept apart from characters that are replaced or trimmed.
INSTANTIATE_TEST_SUITE_P(
    Downloads, DownloadNameTest,
    ::testing::Values(DownloadCase{"download.PNG", "Hero A", "Hero_A.png"},
                      DownloadCase{"scene.json", "Hero A", "scene.json"}, DownloadCase{"download", "x", "x.bin"},
                      DownloadCase{"", "", "openpose_{time}.bin"}, DownloadCase{"", "Hero A", "Hero_A_{time}.bin"},
                      DownloadCase{"Download.tar.GZ", "p", "p.gz"}, DownloadCase{"downloaded.json", "p", "p.json"},
                      DownloadCase{"download.", "p", "p.bin"},
                      // without a pose name the page's own name is kept
                      DownloadCase{"download.png", "***", "download.png"},
                      // only the last path component counts, whichever separator the page used
                      DownloadCase{"../../etc/passwd", "x", "passwd"}, DownloadCase{"..\\..\\evil.png", "", "evil.png"},
                      DownloadCase{"sub/", "", "openpose_{time}.bin"}, DownloadCase{"..", "x", "x_{time}.bin"},
                      DownloadCase{".", "", "openpose_{time}.bin"}, DownloadCase{"...", "", "openpose_{time}.bin"},
                      // characters Windows reads as devices, streams or wildcards
                      DownloadCase{"a:b?.png", "", "a_b_.png"}, DownloadCase{"con.txt", "", "_con.txt"},
                      DownloadCase{"report.  ", "", "report"}, DownloadCase{"tab\there.json", "", "tab_here.json"}));

TEST(DownloadNameLength, LongNamesKeepTheirExtension)
{
    // The stem is what gets shortened: 304 characters go in, at most 150 bytes come out, and the
    // last four are still ".png". The clock is 0 because a usable suggested name takes no time
    // stamp.
    const std::string name = download_name(std::string(300, 'n') + ".png", "", 0);
    EXPECT_LE(name.size(), 150u);
    EXPECT_EQ(name.substr(name.size() - 4), ".png");
    // A cut never splits a character.
    std::string wide;
    // Each round adds one character of two bytes, 200 bytes in all. With 150 bytes in total and 5
    // for ".json", 145 remain for the stem, an odd number: a cut by bytes alone would keep 72
    // whole characters and half of the next.
    for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
    const std::string cut = download_name(wide + ".json", "", 0);
    EXPECT_LE(cut.size(), 150u);
    EXPECT_TRUE(is_valid_utf8(cut));
}

TEST(LiteralText, WritesValuesAsLiterals)
{
    // The output follows Python's spelling: True, False and None, with single quotes around text.
    // Keys appear in the order they were written, "ok" before "bodies", so sorting them would
    // break this expectation.
    EXPECT_EQ(literal_text(parse_json_text(R"({"ok":true,"bodies":2,"error":null})")),
              "{'ok': True, 'bodies': 2, 'error': None}");
    EXPECT_EQ(literal_text(parse_json_text(R"(["it's", 1.5, false, [], {}])")), "['it\\'s', 1.5, False, [], {}]");
    EXPECT_EQ(literal_text(Json("a\nb")), "'a\\nb'");
    // The second argument limits the whole result, dots included: 297 characters of the literal
    // and then "...". The opening quote counts as one of the 297, and the closing quote is lost in
    // the cut.
    const std::string cut = literal_text(Json(std::string(10000, 'x')), 300);
    EXPECT_EQ(cut.size(), 300u);
    EXPECT_EQ(cut.substr(297), "...");
}

// ---- Next available name ------------------------------------------------

class OpenPoseFolderTest : public test::TempRootTest {
protected:
    // Gives the path without creating anything, so a test can start from a folder that is not
    // there yet.
    fs::path folder() const { return root() / "out"; }
    void touch(const std::string& name) { test::write_text(folder() / name, "x"); }
};

TEST_F(OpenPoseFolderTest, NextAvailableNumbersFromOneWithThreeDigits)
{
    const fs::path wanted = folder() / "hero_pose.png";
    // A free name comes back unchanged. The function just answers a question and reserves nothing,
    // which is why the test has to create each file before the next number appears.
    EXPECT_EQ(next_available(wanted), wanted);
    touch("hero_pose.png");
    EXPECT_EQ(next_available(wanted), folder() / "hero_pose_001.png");
    touch("hero_pose_001.png");
    EXPECT_EQ(next_available(wanted), folder() / "hero_pose_002.png");
    // A folder of that name is taken as well.
    fs::create_directories(folder() / "hero_pose_002.png");
    EXPECT_EQ(next_available(wanted), folder() / "hero_pose_003.png");
    touch("x");
    // Without an extension the number goes at the very end; with one it sits between stem and
    // extension, as in "hero_pose_001.png".
    EXPECT_EQ(next_available(folder() / "x"), folder() / "x_001");
}

TEST_F(OpenPoseFolderTest, NextAvailableGoesToFourDigitsThenGivesUp)
{
    touch("p.png");
    // Takes 001 to 999 so that the next answer needs a fourth digit. %03d is a minimum width, not
    // a limit: 7 gives "007" and 1000 stays "1000".
    for (int n = 1; n <= 999; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "p_%03d.png", n);
        touch(name);
    }
    EXPECT_EQ(next_available(folder() / "p.png"), folder() / "p_1000.png");
    // The bound is inclusive: with the plain name and every number up to NEXT_AVAILABLE_LIMIT
    // taken, the search must end with an error. From 1000 on no padding is needed, so to_string
    // gives the same names as the format above.
    for (int n = 1000; n <= NEXT_AVAILABLE_LIMIT; ++n) {
        touch("p_" + std::to_string(n) + ".png");
    }
    try {
        next_available(folder() / "p.png");
        // FAIL records the failure and returns from the test, so reaching this line means that no
        // exception came. The handler below then checks the message, which carries the full wanted
        // path and not the last numbered one.
        FAIL() << "all names are taken";
    } catch (const OpenPoseError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Could not find available output name for " + (folder() / "p.png").string());
    }
}

// ---- Output folder ------------------------------------------------------

struct FolderCase {
    // Serves as the test's label and also steers it: the name "unset" makes the body pass an empty
    // setting instead of the ComfyUI path.
    const char* name;
    std::vector<const char*> made;  // folders made below the root ("" is the root itself)
    bool comfy_output;              // the ComfyUI output folder is used
    // True when a root was given but could not be used. With "unset" the default folder is chosen
    // as well, yet this stays false, because nothing that was asked for was turned down.
    bool fallback;
};

// TempRootTest is already a gtest fixture, so the parameter comes in through WithParamInterface.
// TestWithParam would bring in ::testing::Test as a second base.
class ResolvedOutputTest : public test::TempRootTest, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(ResolvedOutputTest, PicksComfyUIOutputOnlyWithOutputAndModels)
{
    const fs::path comfy = root() / "ComfyUI";
    for (const char* folder : GetParam().made) {
        fs::create_directories(comfy / folder);
    }
    const std::string text = std::string(GetParam().name) == "unset" ? "" : comfy.string();
    const OutputFolder resolved = resolved_output_dir(text);
    // The output folder of the given root counts only when "output" and "models" both exist there;
    // one of them alone leads back to the default folder. The default lies below the temporary
    // root, so these cases stay out of a real installation.
    EXPECT_EQ(resolved.folder, GetParam().comfy_output ? comfy / "output" : ResourceLocator().openpose_3d_output_dir());
    EXPECT_EQ(resolved.fallback, GetParam().fallback);
    EXPECT_EQ(ResourceLocator().openpose_3d_output_dir(), root() / "output" / "openpose_3d");
}

INSTANTIATE_TEST_SUITE_P(Roots, ResolvedOutputTest,
                         ::testing::Values(FolderCase{"unset", {}, false, false},
                                           FolderCase{"missing", {}, false, true},
                                           FolderCase{"output_only", {"output"}, false, true},
                                           FolderCase{"models_only", {"models"}, false, true},
                                           FolderCase{"both", {"output", "models"}, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenPoseFolderTest, ResolvedOutputRefusesARootThatIsAFile)
{
    // The path exists but is no directory, so a check for existence alone would not be enough. The
    // answer is the fallback, not an exception.
    test::write_text(root() / "comfy.txt", "not a folder");
    EXPECT_TRUE(resolved_output_dir((root() / "comfy.txt").string()).fallback);
}

// ---- Scenes and saved poses --------------------------------------------

struct BodyCase {
    const char* scene;
    int bodies;
};

class SceneBodyCountTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(SceneBodyCountTest, CountsObjectBodies)
{
    // Counts the entries of the array at object.bodies. Any other shape gives 0 instead of an
    // error: "bodies" as an object, "bodies" at the top level, a scene wrapped in an array, null
    // or plain text. Callers can therefore pass whatever JSON they received.
    EXPECT_EQ(scene_body_count(parse_json_text(GetParam().scene)), GetParam().bodies);
}

INSTANTIATE_TEST_SUITE_P(Scenes, SceneBodyCountTest,
                         ::testing::Values(BodyCase{R"({"object":{"bodies":[{},{}]}})", 2},
                                           BodyCase{R"({"object":{"bodies":[]}})", 0},
                                           BodyCase{R"({"object":{"bodies":{}}})", 0}, BodyCase{R"({"object":[]})", 0},
                                           BodyCase{R"({"bodies":[1]})", 0},
                                           BodyCase{R"([{"object":{"bodies":[1]}}])", 0}, BodyCase{"null", 0},
                                           BodyCase{R"("text")", 0}));

TEST_F(OpenPoseFolderTest, SavedPosesAreListedByFileName)
{
    const fs::path poses = ResourceLocator().openpose_3d_saved_poses_dir();
    // Nothing has been saved yet: the list is empty rather than an error, and the folder exists
    // afterwards although this test did not create it.
    EXPECT_TRUE(list_saved_poses(poses).empty());
    EXPECT_TRUE(fs::is_directory(poses));
    // Four of these are poses. The text file, the name with a leading dot and the upper-case
    // extension must be left out, and so must the directory made below, although its name ends in
    // ".json".
    for (const char* name : {"b.json", "a.json", "a-b.json", "B.json", "notes.txt", ".hidden.json", "UPPER.JSON"}) {
        test::write_text(poses / name, "{}");
    }
    fs::create_directories(poses / "folder.json");
    // The order comes from the full file names, not from the names shown. "a-b.json" precedes
    // "a.json" because a hyphen sorts before a dot, while the bare names would put "a" first.
    // Comparison is by character code, so "B" comes before the lower-case names.
    EXPECT_EQ(list_saved_poses(poses), (std::vector<std::string>{"B", "a-b", "a", "b"}));
}

TEST_F(OpenPoseFolderTest, SavedPoseRoundTripsInTheSavedFormat)
{
    const fs::path poses = ResourceLocator().openpose_3d_saved_poses_dir();
    const Json scene =
        parse_json_text(R"({"format":"q","object":{"bodies":[{"name":"Bödy 1","keypoints":[[0,1.5,0]]}]}})");
    const fs::path path = write_saved_pose(poses, "My_Pose_1", scene);
    EXPECT_EQ(path, poses / "My_Pose_1.json");
    const std::string text = test::read_text(path);
    EXPECT_EQ(text.rfind("{\n  \"format\": \"q\",\n  \"object\": {", 0), 0u) << text;
    EXPECT_NE(text.find("B\\u00f6dy 1"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    // Reading turns the escapes back into the original characters, so the scene compares equal to
    // the one that was saved.
    EXPECT_EQ(read_saved_pose(poses, "My_Pose_1"), scene);
    // The same name is replaced without asking.
    write_saved_pose(poses, "My_Pose_1", Json::object());
    EXPECT_EQ(test::read_text(path), "{}");
    delete_saved_pose(poses, "My_Pose_1");
    EXPECT_FALSE(fs::exists(path));
    // Deleting a pose that is already gone is no error, so a repeated delete does no harm.
    EXPECT_NO_THROW(delete_saved_pose(poses, "My_Pose_1"));
}

TEST_F(OpenPoseFolderTest, SavedPoseFailuresCarryTheReason)
{
    const fs::path poses = ResourceLocator().openpose_3d_saved_poses_dir();
    EXPECT_THROW(read_saved_pose(poses, "absent"), OpenPoseError);
    test::write_text(poses / "broken.json", "{not json");
    EXPECT_THROW(read_saved_pose(poses, "broken"), OpenPoseError);
    // One byte more than the largest size allowed for a saved pose.
    test::write_text(poses / "huge.json", std::string(MAX_SAVED_POSE_BYTES + 1, ' '));
    EXPECT_THROW(read_saved_pose(poses, "huge"), OpenPoseError);
    // Names never reach outside the folder.
    test::write_text(root() / "outside.json", "{}");
    // Read, delete and write each have to refuse these names on their own. The list covers steps
    // upward, the empty name and both kinds of separator, so the backslash is refused on platforms
    // where it would be an ordinary character too.
    for (const char* name : {"../../../outside", "..", "", "a/b", "a\\b"}) {
        EXPECT_THROW(read_saved_pose(poses, name), OpenPoseError) << name;
        EXPECT_THROW(delete_saved_pose(poses, name), OpenPoseError) << name;
        EXPECT_THROW(write_saved_pose(poses, name, Json::object()), OpenPoseError) << name;
    }
    // A name must already be in its cleaned form. A space is refused here, not turned into an
    // underscore, so the caller has to run safe_name first; otherwise a pose could be stored under
    // a name other than the one asked for.
    EXPECT_THROW(write_saved_pose(poses, "My Pose", Json::object()), OpenPoseError);
    EXPECT_TRUE(fs::exists(root() / "outside.json"));
}

// ---- Data URLs and generated files -------------------------------------

TEST_F(OpenPoseFolderTest, DataUrlIsWrittenAsItsBytes)
{
    // This test creates the folder itself before it calls write_data_url directly.
    fs::create_directories(folder());
    write_data_url(folder() / "hero_pose.png", pixel_url());
    const std::string bytes = test::read_text(folder() / "hero_pose.png");
    // The first byte of a PNG file is not a letter; "PNG" follows it at positions 1 to 3. The size
    // shows that padding is handled: 96 base64 characters make 24 groups of 3 bytes, less 2 for
    // the two padding signs, which is 70.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    EXPECT_EQ(bytes.size(), 70u);
    // A file that is there is never replaced.
    EXPECT_THROW(write_data_url(folder() / "hero_pose.png", "data:text/plain;base64,QUJD"), OpenPoseError);
    EXPECT_EQ(test::read_text(folder() / "hero_pose.png"), bytes);
}

class RejectedDataUrlTest : public test::TempRootTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RejectedDataUrlTest, OnlyBase64DataUrlsAreWritten)
{
    const fs::path target = root() / "hero_pose.png";
    try {
        write_data_url(target, GetParam());
        FAIL() << "accepted " << GetParam();
    } catch (const OpenPoseError& error) {
        // The message holds the file name without its folder and does not repeat the URL. The
        // check below adds that a refused URL leaves no empty file behind.
        EXPECT_STREQ(error.what(), "Unsupported data URL for hero_pose.png");
    }
    EXPECT_FALSE(fs::exists(target));
}

// Refused are URLs without the base64 mark, without a comma or without any data, other schemes
// even when base64 follows, and data with characters outside the alphabet. White space counts
// among those, so a single newline at the end is enough for a refusal.
INSTANTIATE_TEST_SUITE_P(Urls, RejectedDataUrlTest,
                         ::testing::Values("data:image/png,iVBORw0KGgo", "data:image/png;base64,",
                                           "data:image/png;base64", "no comma at all", "",
                                           "http://example.com/x;base64,QUJD", "file:///etc/passwd;base64,QUJD",
                                           "data:image/png;base64,@@@@", "data:image/png;base64,QUJD\n",
                                           "data:image/png;base64,QU JD"));

TEST_F(OpenPoseFolderTest, BridgeFilesStayInsideTheFolder)
{
    const Json result = {{"ok", true},
                         {"files",
                          {{{"suffix", "_pose.png"}, {"dataUrl", pixel_url()}},
                           {{"suffix", "_keypoints.json"}, {"text", "{\"version\":1.3}"}},
                           {{"suffix", "/../../escape.txt"}, {"text", "x"}},
                           {{"suffix", "\\..\\c:evil"}, {"text", "y"}},
                           {{"text", "no suffix"}},
                           {{"suffix", "_empty.txt"}}}}};
    const auto planned = plan_bridge_files(result, "hero");
    std::vector<std::string> names;
    for (const auto& file : planned) names.push_back(file.file_name);
    // Separators and the colon become underscores one by one, while dots stay: "hero" with
    // "/../../escape.txt" gives "hero_.._.._escape.txt", a single file name in which the dots no
    // longer mean a step upward. A missing suffix leaves just the base name, and an entry with
    // neither text nor image is planned as an empty file.
    EXPECT_EQ(names, (std::vector<std::string>{"hero_pose.png", "hero_keypoints.json", "hero_.._.._escape.txt",
                                               "hero_.._c_evil", "hero", "hero_empty.txt"}));
    const auto written = write_planned_files(folder(), planned);
    ASSERT_EQ(written.size(), 6u);
    for (const fs::path& path : written) {
        EXPECT_EQ(path.parent_path(), folder());
    }
    EXPECT_EQ(test::read_text(folder() / "hero_keypoints.json"), "{\"version\":1.3}");
    EXPECT_EQ(test::read_text(folder() / "hero_empty.txt"), "");
    // Lists the root rather than the output folder, so a file that had escaped by one level would
    // show up here.
    EXPECT_EQ(names_in(root()), std::vector<std::string>{"out"});
}

TEST_F(OpenPoseFolderTest, SecondGenerationIsNumbered)
{
    const Json result = {{"files", {{{"suffix", "_pose.png"}, {"dataUrl", pixel_url()}}}}};
    write_planned_files(folder(), plan_bridge_files(result, "hero"));
    const auto second = write_planned_files(folder(), plan_bridge_files(result, "hero"));
    // The returned paths are the names really used, so callers must report these and not the
    // planned ones.
    EXPECT_EQ(second, std::vector<fs::path>{folder() / "hero_pose_001.png"});
    // Two files with one suffix in a single answer are both kept.
    const Json twice = {{"files", {{{"suffix", "_a.txt"}, {"text", "1"}}, {{"suffix", "_a.txt"}, {"text", "2"}}}}};
    // Equal names are allowed within one plan. "hero_a.txt" is free on disk when the press begins,
    // so the clash is between the two planned files, and the second is moved on to 001 instead of
    // replacing the first.
    write_planned_files(folder(), plan_bridge_files(twice, "hero"));
    EXPECT_EQ(test::read_text(folder() / "hero_a.txt"), "1");
    EXPECT_EQ(test::read_text(folder() / "hero_a_001.txt"), "2");
}

// One press of "Masks/details bundle": every file of it carries one number,
// the first that is free for all of them, so that the set can be matched.
struct GenerationNumberCase {
    const char* name;
    std::vector<std::string> existing;  // files (or, ending in "/", folders) already there
    const char* number;                 // what every file of the press carries ("" for none)
};

class GenerationNumberTest : public test::TempRootTest, public ::testing::WithParamInterface<GenerationNumberCase> {};

TEST_P(GenerationNumberTest, AllFilesOfOnePressShareTheFirstNumberFreeForAll)
{
    const fs::path folder = root() / "out";
    for (const std::string& name : GetParam().existing) {
        // The slash at the end is a mark for the test: such an entry is created as a directory,
        // which blocks a name just as a file does.
        if (name.back() == '/') {
            fs::create_directories(folder / name);
        } else {
            test::write_text(folder / name, "earlier");
        }
    }
    const std::vector<std::string> kinds = {"pose.png", "depth.png",      "normal.png", "canny.png",
                                            "mask.png", "keypoints.json", "scene.json"};
    std::vector<PlannedFile> planned;
    std::vector<std::string> expected;
    const std::string number = GetParam().number;
    for (const std::string& kind : kinds) {
        planned.push_back({"Hero_A_" + kind, "new " + kind});
        const fs::path name = "Hero_A_" + kind;
        // Puts the number between stem and extension: "Hero_A_pose.png" with "006" is expected as
        // "Hero_A_pose_006.png".
        expected.push_back(number.empty() ? name.string()
                                          : name.stem().string() + "_" + number + name.extension().string());
    }
    const auto written = write_planned_files(folder, planned);
    ASSERT_EQ(written.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // Results come back in the order of the plan, so the index ties each path to its kind and
        // contents.
        EXPECT_EQ(written[i], folder / expected[i]);
        EXPECT_EQ(test::read_text(written[i]), "new " + kinds[i]);
    }
    // What was there is untouched.
    for (const std::string& name : GetParam().existing) {
        if (name.back() != '/') {
            EXPECT_EQ(test::read_text(folder / name), "earlier") << name;
        }
    }
}

// In the gaps case the pose holds the plain name and 001, the depth 002 and the mask 003, so 004
// is the first number free for every kind. In the last case a file numbered 999 does not push the
// set to 1000, because 001 is still free.
INSTANTIATE_TEST_SUITE_P(
    Presses, GenerationNumberTest,
    ::testing::Values(
        GenerationNumberCase{"empty_folder", {}, ""},
        // Earlier presses of other presets numbered some kinds further than
        // others; the mask was never written.
        GenerationNumberCase{
            "kinds_numbered_unevenly",
            {"Hero_A_pose.png", "Hero_A_pose_001.png", "Hero_A_pose_002.png", "Hero_A_pose_003.png",
             "Hero_A_pose_004.png", "Hero_A_pose_005.png", "Hero_A_depth.png", "Hero_A_keypoints.json",
             "Hero_A_keypoints_001.json", "Hero_A_keypoints_002.json", "Hero_A_scene.json", "Hero_A_scene_001.json"},
            "006"},
        GenerationNumberCase{"only_one_kind_taken", {"Hero_A_scene.json"}, "001"},
        // Gaps: the number must be free for every kind, not only the first.
        GenerationNumberCase{"gaps_in_different_kinds",
                             {"Hero_A_pose.png", "Hero_A_pose_001.png", "Hero_A_depth_002.png", "Hero_A_mask_003.png"},
                             "004"},
        GenerationNumberCase{"a_folder_takes_a_name", {"Hero_A_canny.png", "Hero_A_normal_001.png/"}, "002"},
        GenerationNumberCase{"the_first_free_not_the_highest", {"Hero_A_mask.png", "Hero_A_mask_999.png"}, "001"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenPoseFolderTest, GenerationNumberGivesUpWhenNoNumberIsFreeForAll)
{
    // Each number is taken for one of the two kinds.
    touch("a.png");
    // Odd numbers are taken for "a" and even ones for "b", and "a.png" itself exists. Each kind
    // alone still has free names, but no number suits both.
    for (int n = 1; n <= NEXT_AVAILABLE_LIMIT; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, n % 2 ? "a_%03d.png" : "b_%03d.png", n);
        touch(name);
    }
    // 0 means that the plain names are free and no number is needed. For "a" alone the plain name
    // and 001 are taken, so the answer is 2.
    EXPECT_EQ(free_generation_number({folder() / "b.png"}), 0);
    EXPECT_EQ(free_generation_number({folder() / "a.png"}), 2);
    const auto before = names_in(folder()).size();
    try {
        // "b.png" is listed first and its plain name is free, so a writer that handled files one
        // at a time would already have created it. The error names "a.png", the file whose plain
        // name is taken.
        write_planned_files(folder(), {{"b.png", "b"}, {"a.png", "a"}});
        FAIL() << "no number is free for both";
    } catch (const OpenPoseError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Could not find available output name for " + (folder() / "a.png").string());
    }
    EXPECT_EQ(names_in(folder()).size(), before);
    EXPECT_FALSE(fs::exists(folder() / "b.png"));
}

struct BadAnswerCase {
    const char* name;
    // A plain function pointer, which the lambdas below can convert to because they capture
    // nothing.
    Json (*result)();  // made when the case runs: some are large
};

class BadBridgeAnswerTest : public test::TempRootTest, public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(BadBridgeAnswerTest, NothingOfABadAnswerIsPlanned)
{
    // One bad entry rejects the whole answer: in "corrupt_second" the first image is fine and
    // still no plan comes back. Checking happens while planning, before a folder or file is
    // involved.
    EXPECT_THROW(plan_bridge_files(GetParam().result(), "hero"), OpenPoseError);
}

Json file_list(Json files) { return {{"files", std::move(files)}}; }

// Built by moving, so that the large text is made once.
Json one_large_file(const char* member, std::string content)
{
    Json entry = Json::object();
    entry["suffix"] = "_large";
    entry[member] = std::move(content);
    Json files = Json::array();
    files.push_back(std::move(entry));
    Json result = Json::object();
    result["files"] = std::move(files);
    return result;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BadBridgeAnswerTest,
    ::testing::Values(BadAnswerCase{"corrupt_second",
                                    [] {
                                        return file_list({{{"suffix", "_pose.png"}, {"dataUrl", pixel_url()}},
                                                          {{"suffix", "_d.png"}, {"dataUrl", "data:,x"}}});
                                    }},
                      BadAnswerCase{"url_not_text",
                                    [] {
                                        return file_list({{{"suffix", "_pose.png"}, {"dataUrl", 5}}});
                                    }},
                      BadAnswerCase{"entry_not_object", [] { return file_list(Json::array({"_pose.png"})); }},
                      BadAnswerCase{
                          "long_suffix",
                          [] {
                              return file_list({{{"suffix", std::string(MAX_SUFFIX_LENGTH + 1, 'x')}, {"text", ""}}});
                          }},
                      BadAnswerCase{"too_many_files",
                                    [] {
                                        Json files = Json::array();
                                        // The bound is inclusive, so this makes one entry more
                                        // than allowed. The suffixes differ, so the count is the
                                        // one thing wrong with the list.
                                        for (std::size_t i = 0; i <= MAX_GENERATED_FILES; ++i) {
                                            files.push_back({{"suffix", "_" + std::to_string(i)}, {"text", "x"}});
                                        }
                                        return file_list(files);
                                    }},
                      BadAnswerCase{"huge_text",
                                    [] {
                                        std::string text(MAX_GENERATED_FILE_BYTES + 1, 'x');
                                        return one_large_file("text", std::move(text));
                                    }},
                      BadAnswerCase{"huge_image",
                                    [] {
                                        std::string url = "data:image/png;base64,";
                                        // Four base64 characters carry three bytes, so the first
                                        // part decodes to the limit rounded down to a multiple of
                                        // 3, at most 2 bytes short. The 8 extra characters add 6
                                        // bytes and take it past the limit. The length stays a
                                        // multiple of 4, so the data is well formed and simply too
                                        // large.
                                        url.append(MAX_GENERATED_FILE_BYTES / 3 * 4 + 8, 'A');
                                        return one_large_file("dataUrl", std::move(url));
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BridgeAnswer, WithoutAFileListNothingIsPlanned)
{
    // An answer without a list of files is empty, not bad: a missing "files", one that is an
    // object, or a top level that is no object gives an empty plan. Exceptions are kept for lists
    // with faulty entries.
    for (const char* text : {R"({"ok":false,"error":"x","files":[]})", R"({"ok":true})", "[1,2]", "null",
                             R"({"files":{"suffix":"_pose.png"}})"}) {
        EXPECT_TRUE(plan_bridge_files(parse_json_text(text), "hero").empty()) << text;
    }
}

TEST(OfficialImages, KeysOfThePresetWithImageData)
{
    const Json result = {{"pose", pixel_url()},
                         {"depth", pixel_url()},
                         {"normal", "not an image"},
                         {"canny", nullptr},
                         {"extra", pixel_url()}};
    auto names = [](const std::vector<PlannedFile>& files) {
        std::vector<std::string> out;
        for (const auto& file : files) out.push_back(file.file_name);
        return out;
    };
    // "normal" and "canny" belong to the preset but hold no image data, so they are skipped
    // without an error. "extra" holds an image but is not a key of the preset, so it is left out
    // too.
    EXPECT_EQ(names(plan_official_images(result, "hero", "All maps")),
              (std::vector<std::string>{"hero_pose.png", "hero_depth.png"}));
    // Presets that mention JSON or a scene still give the pose image alone.
    EXPECT_EQ(names(plan_official_images(result, "hero", "Pose PNG + JSON + scene")),
              std::vector<std::string>{"hero_pose.png"});
    // An unknown preset name falls back to the pose image alone.
    EXPECT_EQ(names(plan_official_images(result, "hero", "No such preset")), std::vector<std::string>{"hero_pose.png"});
    EXPECT_TRUE(plan_official_images(Json::array(), "hero", "All maps").empty());
    // Text that is no data URL is skipped, as "normal" was above, but a value that announces a
    // base64 image and then cannot be decoded raises an error.
    EXPECT_THROW(plan_official_images({{"pose", "data:image/png;base64,***"}}, "hero", "All maps"), OpenPoseError);
    EXPECT_EQ(selected_outputs("Masks/details bundle"), (std::vector<std::string>{"pose", "depth", "normal", "canny"}));
    // ASSERT stops the test on a mismatch, so front() below is not reached with an empty list.
    ASSERT_EQ(output_presets().size(), 7u);
    EXPECT_STREQ(output_presets().front().name, "Pose PNG only");
}

TEST_F(OpenPoseFolderTest, AFailedWriteKeepsNothingOfTheGeneration)
{
    // The second name is longer than any file system allows: its write fails
    // after the first file was written, and the first goes again.
    const std::vector<PlannedFile> planned = {{"hero_pose.png", "png"},
                                              {"hero_" + std::string(300, 'd') + ".png", "d"}};
    // Both plain names are free, so the failure comes from the file system during the second write
    // and not from the choice of a number. The file already written has to be removed, or half a
    // set would remain.
    EXPECT_THROW(write_planned_files(folder(), planned), OpenPoseError);
    EXPECT_TRUE(names_in(folder()).empty());
    // All numbered names taken: the same.
    touch("full.png");
    for (int n = 1; n <= NEXT_AVAILABLE_LIMIT; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "full_%03d.png", n);
        touch(name);
    }
    const auto before = names_in(folder()).size();
    // "other.png" is free and comes first, but "full.png" has no number left, so the set has none
    // in common. The folder must hold as many entries as before, with no trace of the first file.
    EXPECT_THROW(write_planned_files(folder(), {{"other.png", "o"}, {"full.png", "f"}}), OpenPoseError);
    EXPECT_EQ(names_in(folder()).size(), before);
    EXPECT_FALSE(fs::exists(folder() / "other.png"));
}

}  // namespace
}  // namespace qmr
