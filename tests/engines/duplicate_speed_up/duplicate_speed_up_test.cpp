/*
 * Checks the Duplicate Speed Up engine at two levels: plain functions that build filter strings,
 * recognise names and read settings, and real runs on short clips made with ffmpeg. A run numbers
 * the clips of a folder and records the renames in _rename_mapping.txt, then makes the crops, the
 * sped-up rounds and the final copies; Revert reads that mapping to take the run back. The
 * fixtures build on each other: Duplicating supplies clips, a recording run() and folder listings,
 * and Reverting adds revert(). A run and a later run or Revert share nothing but the folder, so
 * the tests look at its listing and the mapping's text.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/config/json_io.h"
#include "engines/duplicate_speed_up/duplicate_speed_up.h"
#include "engines/media/process.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// The filter is computed while the case list is built, before a test body runs, so the test itself
// is one comparison. The name becomes part of the test's name and must be unique and hold only
// letters, digits and underscores.
struct FilterCase {
    const char* name;
    std::string filter;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FilterCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class Filters : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filters, AreWrittenWithSixDecimals) { EXPECT_EQ(GetParam().filter, GetParam().expected); }

// The crop numbers are percentages, the top cut first and the two sides last. In default_crop the
// width is 1 - 0.12 - 0.12 = 0.76, the height 1 - 0.24 = 0.76, and the corner sits at 0.12, 0.24.
// Both sizes are held at a tenth or more: 60 + 60 would leave -0.2 and gives 0.1. Rounds grow by
// addition, not by compounding: 12 % in round 2 is 1 + 2 x 0.12 = 1.24, not 1.12 x 1.12. Speed
// factors stop at 0.01, as PTS is divided by them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Filters,
    ::testing::Values(
        FilterCase{"default_crop", crop_filter({24, 0, 12, 12}, 24.0),
                   "crop=iw*0.760000:ih*0.760000:iw*0.120000:ih*0.240000,fps=24.000000"},
        FilterCase{"crop_width_floor", crop_filter({0, 0, 60, 60}, 25.0),
                   "crop=iw*0.100000:ih*1.000000:iw*0.600000:ih*0.000000,fps=25.000000"},
        FilterCase{"crop_height_floor", crop_filter({95, 95, 0, 0}, 25.0),
                   "crop=iw*1.000000:ih*0.100000:iw*0.000000:ih*0.950000,fps=25.000000"},
        // A negative share would ask for more than the frame.
        FilterCase{"crop_negative_held_to_zero", crop_filter({-10, 0, -5, 0}, 25.0),
                   "crop=iw*1.000000:ih*1.000000:iw*0.000000:ih*0.000000,fps=25.000000"},
        FilterCase{"crop_ntsc_rate", crop_filter({0, 0, 0, 0}, 30000.0 / 1001.0),
                   "crop=iw*1.000000:ih*1.000000:iw*0.000000:ih*0.000000,fps=29.970030"},
        FilterCase{"speed_round_1", speed_filter(round_factor(12, 1), 24.0), "setpts=PTS/1.120000,fps=24.000000"},
        FilterCase{"speed_round_2", speed_filter(round_factor(12, 2), 24.0), "setpts=PTS/1.240000,fps=24.000000"},
        FilterCase{"final_70", speed_filter(final_factor(70), 24.0), "setpts=PTS/0.700000,fps=24.000000"},
        FilterCase{"final_0_is_one_percent", speed_filter(final_factor(0), 24.0), "setpts=PTS/0.010000,fps=24.000000"},
        // Speed-up of -100 % per round would stop the clock in round 1.
        FilterCase{"round_factor_floor", speed_filter(round_factor(-100, 1), 24.0),
                   "setpts=PTS/0.010000,fps=24.000000"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    bool generated;
};

class GeneratedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(GeneratedNames, HaveANumberAndAKnownMark)
{
    EXPECT_EQ(is_generated_name(GetParam().name), GetParam().generated) << GetParam().name;
}

// A generated name is a number of three or more digits followed by crop_first, crop_last, final,
// or dup with a round number. 1011_dup12_x.mp4 shows that both numbers may grow longer. Among the
// false cases, 001_a.mp4 is numbered but has no mark, 01_ has only two digits, dup_ and dupx_ lack
// the round, and abc_ is no number.
INSTANTIATE_TEST_SUITE_P(Cases, GeneratedNames,
                         ::testing::Values(NameCase{"004_crop_first_001_a.mp4", true},
                                           NameCase{"005_crop_last_003_c.mp4", true},
                                           NameCase{"010_dup1_005_crop_last_003_c.mp4", true},
                                           NameCase{"1011_dup12_x.mp4", true}, NameCase{"016_final_001_a.mp4", true},
                                           NameCase{"001_a.mp4", false}, NameCase{"01_dup1_a.mp4", false},
                                           NameCase{"006_dup_a.mp4", false}, NameCase{"006_dupx_a.mp4", false},
                                           NameCase{"abc_final_a.mp4", false}, NameCase{"holiday.mp4", false}));

// Three digits are a minimum, and longer numbers are not cut: 17 becomes 017 while 1000 keeps its
// four digits. The padding makes names sort in number order up to 999.
TEST(Numbers, HaveAtLeastThreeDigits)
{
    EXPECT_EQ(three_digits(1), "001");
    EXPECT_EQ(three_digits(17), "017");
    EXPECT_EQ(three_digits(1000), "1000");
}

TEST(Settings, ReadTheSectionWithItsFallbacks)
{
    // The section mixes a path with blanks around it, numbers given as text, a word where a number
    // belongs and a crop with two sides missing. The final speed is absent altogether.
    const Json section = parse_json_text(R"({"folder_path": " /x/y ", "duplicates": "2", "speed_up": 15,
        "final": "many", "crop": {"top": 5, "left": "7"}})");
    const DuplicateJob job = duplicate_job_from_section(section);
    EXPECT_EQ(job.folder, fs::path("/x/y"));
    EXPECT_EQ(job.duplicates, 2);
    EXPECT_EQ(job.speed_up, 15);
    // "many" is no number, so the count falls back to 2, just as the absent final speed falls back
    // to 70. A side missing from a crop section that is present counts as 0.
    EXPECT_EQ(job.final_count, 2);
    EXPECT_EQ(job.final_speed, 70);
    EXPECT_EQ(job.crop.top, 5);
    EXPECT_EQ(job.crop.bottom, 0);
    EXPECT_EQ(job.crop.left, 7);
    EXPECT_EQ(job.crop.right, 0);
}

// Real runs on tiny generated clips in a temporary folder.
class Duplicating : public test::TempRootTest {
protected:
    // A subfolder of the temporary root, so a test can put files beside it, such as outside.mp4,
    // and see that they are left alone.
    fs::path folder() const { return root() / "series"; }

    // Makes a silent test picture at 10 frames a second, by default 64 x 48 and 0.5 s long, which
    // is 5 frames. The sizes and durations expected in the tests follow from these figures.
    fs::path clip(const std::string& name, const std::string& size = "64x48", double seconds = 0.5)
    {
        const fs::path path = folder() / name;
        // ffmpeg does not create missing folders, so this has to come before the clip is written.
        fs::create_directories(folder());
        run_process(ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10", "-t",
                                 seconds, "-pix_fmt", "yuv420p", path}));
        return path;
    }

    // Writes plain text under any name. Such a file serves for numbering and Revert, which go by
    // the name, and its text shows afterwards which file ended up where; a run that gets as far as
    // cropping needs clip() instead.
    void touch(const std::string& name, const std::string& text = "not a video")
    {
        test::write_text(folder() / name, text);
    }

    // The crop is left as DuplicateJob sets it, which keeps 0.76 of each side in the worked
    // example. The speeds 12 and 70 give the factors 1.120, 1.240 and 0.700 of the expected log
    // lines.
    DuplicateJob job(int duplicates, int final_count) const
    {
        DuplicateJob request;
        request.folder = folder();
        request.duplicates = duplicates;
        request.speed_up = 12;
        request.final_count = final_count;
        request.final_speed = 70;
        return request;
    }

    // Records log lines and progress while the engine works. Setting the flag from inside the log
    // callback stops a run at a known point without any timing. Nothing here clears the flag or
    // the two lists, so a second run() in the same test adds to the lists, and a stopped fixture
    // stays stopped.
    DuplicateOutcome run(const DuplicateJob& request)
    {
        const JobContext context{
            cancel,
            [this](const std::string& line) {
                logged.push_back(line);
                if (!stop_at.empty() && line == stop_at) {
                    cancel.set();
                }
            },
            [this](int value, const std::string& text) { progress.push_back(std::to_string(value) + " " + text); }};
        return run_duplicate_speed_up(request, context);
    }

    // Every entry of the folder, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder())) {
            found.push_back(entry.path().filename().string());
        }
        // A directory iterator gives entries in no fixed order. Sorted by bytes, digits come
        // before '_' and '_' before small letters, which is why _rename_mapping.txt stands between
        // 001_a.mp4 and a.mp4 in the expected lists.
        std::sort(found.begin(), found.end());
        return found;
    }

    std::vector<std::string> logged_with(const std::string& start) const
    {
        std::vector<std::string> found;
        for (const std::string& line : logged) {
            // Searching backwards from position 0 can match only at the beginning, so this is a
            // prefix test.
            if (line.rfind(start, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }

    CancelFlag cancel;
    // The exact log line at which run() sets the cancel flag; empty means that the run is not
    // stopped.
    std::string stop_at;
    std::vector<std::string> logged;
    std::vector<std::string> progress;
};

TEST_F(Duplicating, TheWorkedExampleMakesSeventeenFiles)
{
    // Made in the order c, a, b, so the expected numbers can only come from sorting the names, not
    // from the order of creation.
    for (const char* name : {"c.mp4", "a.mp4", "b.mp4"}) {
        clip(name);
    }
    const DuplicateOutcome outcome = run(job(2, 2));
    EXPECT_EQ(outcome.message, "Duplicate Speed Up complete.");
    // Three clips and two crops form a series of 5. Two rounds of 5 make 10 duplicates, and two
    // finals bring the total to 3 + 2 + 10 + 2 = 17. The numbers run on through the stages, and a
    // copy carries the full name of its source after its mark.
    const std::vector<std::string> expected{
        "001_a.mp4",
        "002_b.mp4",
        "003_c.mp4",
        "004_crop_first_001_a.mp4",
        "005_crop_last_003_c.mp4",
        "006_dup1_001_a.mp4",
        "007_dup1_002_b.mp4",
        "008_dup1_003_c.mp4",
        "009_dup1_004_crop_first_001_a.mp4",
        "010_dup1_005_crop_last_003_c.mp4",
        "011_dup2_001_a.mp4",
        "012_dup2_002_b.mp4",
        "013_dup2_003_c.mp4",
        "014_dup2_004_crop_first_001_a.mp4",
        "015_dup2_005_crop_last_003_c.mp4",
        "016_final_001_a.mp4",
        "017_final_002_b.mp4",
        "_rename_mapping.txt",
    };
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(test::read_text(folder() / "_rename_mapping.txt"), "a.mp4|001_a.mp4\nb.mp4|002_b.mp4\nc.mp4|003_c.mp4\n");
    EXPECT_EQ(outcome.numbered.size(), 3u);
    // The three numbered clips are renamed rather than made, so they do not count here: 2 crops +
    // 10 duplicates + 2 finals = 14.
    EXPECT_EQ(outcome.written.size(), 14u);
    EXPECT_EQ(outcome.written.front(), folder() / "004_crop_first_001_a.mp4");

    EXPECT_EQ(logged_with("Cropping "), (std::vector<std::string>{"Cropping 001_a.mp4", "Cropping 003_c.mp4"}));
    const std::vector<std::string> speeds = logged_with("Speed ");
    // Entries 0 to 4 are round 1, 5 to 9 are round 2, and 10 and 11 are the finals, which take the
    // first files of the series.
    ASSERT_EQ(speeds.size(), 12u);
    EXPECT_EQ(speeds[0], "Speed 001_a.mp4 x1.120");
    EXPECT_EQ(speeds[4], "Speed 005_crop_last_003_c.mp4 x1.120");
    EXPECT_EQ(speeds[5], "Speed 001_a.mp4 x1.240");
    EXPECT_EQ(speeds[10], "Speed 001_a.mp4 x0.700");
    EXPECT_EQ(speeds[11], "Speed 002_b.mp4 x0.700");
    // Duplicates report progress with 90 as their upper end: 90 x 1 / 10 = 9 for the first and 90
    // for the last. The finals add no entry.
    ASSERT_EQ(progress.size(), 10u);
    EXPECT_EQ(progress.front(), "9 Duplicate 1/10");
    EXPECT_EQ(progress.back(), "90 Duplicate 10/10");

    // The copies are silent, keep the frame rate and are retimed.
    const VideoInfo source = get_video_info(folder() / "001_a.mp4");
    const VideoInfo crop = get_video_info(folder() / "004_crop_first_001_a.mp4");
    EXPECT_EQ(crop.width, 48);  // 64 x 0.76, even
    EXPECT_EQ(crop.height, 36);
    const VideoInfo slow = get_video_info(folder() / "016_final_001_a.mp4");
    // At 0.7 speed, 0.5 s become about 0.71 s. A frame lasts 0.1 s at this rate, so the tolerance
    // allows for one frame more or less.
    EXPECT_NEAR(slow.duration, source.duration / 0.7, 0.15);
    EXPECT_NEAR(slow.fps, 10.0, 0.01);
    EXPECT_FALSE(slow.has_audio);
}

// Files already numbered or generated are not renamed again, so the first mapping stays valid for
// Revert. The second run goes on counting after 004.
TEST_F(Duplicating, ASecondRunNumbersNothingAndDuplicatesTheFirstRunsFiles)
{
    clip("a.mp4");
    clip("b.mp4");
    run(job(0, 0));
    const std::string mapping = test::read_text(folder() / "_rename_mapping.txt");
    ASSERT_EQ(names().size(), 5u);  // 4 clips and the mapping

    const DuplicateOutcome second = run(job(1, 0));
    EXPECT_TRUE(second.numbered.empty());
    EXPECT_EQ(test::read_text(folder() / "_rename_mapping.txt"), mapping);
    // The series is the four numbered and generated files, and the new crops.
    std::vector<std::string> made;
    for (const fs::path& file : second.written) {
        made.push_back(file.filename().string());
    }
    // The last clip of the series is now 004_crop_last_002_b.mp4, so the new last crop is made
    // from a crop and its name nests. The round then covers 4 + 2 = 6 files, which makes 8 new
    // files together with the crops.
    EXPECT_EQ(made, (std::vector<std::string>{
                        "005_crop_first_001_a.mp4", "006_crop_last_004_crop_last_002_b.mp4", "007_dup1_001_a.mp4",
                        "008_dup1_002_b.mp4", "009_dup1_003_crop_first_001_a.mp4", "010_dup1_004_crop_last_002_b.mp4",
                        "011_dup1_005_crop_first_001_a.mp4", "012_dup1_006_crop_last_004_crop_last_002_b.mp4"}));
}

// The made list is compared in the order of writing, so a case also fixes the sequence of the
// stages.
struct CountCase {
    const char* name;
    int duplicates;
    int final_count;
    std::vector<std::string> made;
    std::vector<std::string> progress;
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

// Duplicating already brings the GoogleTest base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class DuplicatingCounts : public Duplicating, public ::testing::WithParamInterface<CountCase> {};

TEST_P(DuplicatingCounts, MakeTheFilesTheCountsAskFor)
{
    clip("a.mp4");
    clip("b.mp4");
    const DuplicateOutcome outcome = run(job(GetParam().duplicates, GetParam().final_count));
    std::vector<std::string> made;
    for (const fs::path& file : outcome.written) {
        made.push_back(file.filename().string());
    }
    EXPECT_EQ(made, GetParam().made);
    EXPECT_EQ(progress, GetParam().progress);
}

// Two clips give a series of 4 with their crops. Asking for 9 finals yields 4, and without rounds
// there is no progress entry. In the one-round case the values are 90 x n / 4 with the fraction
// dropped: 22.5 shows as 22 and 67.5 as 67.
INSTANTIATE_TEST_SUITE_P(
    Cases, DuplicatingCounts,
    ::testing::Values(
        // More finals than clips: every series clip gets one.
        CountCase{"final_above_series",
                  0,
                  9,
                  {"003_crop_first_001_a.mp4", "004_crop_last_002_b.mp4", "005_final_001_a.mp4", "006_final_002_b.mp4",
                   "007_final_003_crop_first_001_a.mp4", "008_final_004_crop_last_002_b.mp4"},
                  {}},
        CountCase{"one_round_no_finals",
                  1,
                  0,
                  {"003_crop_first_001_a.mp4", "004_crop_last_002_b.mp4", "005_dup1_001_a.mp4", "006_dup1_002_b.mp4",
                   "007_dup1_003_crop_first_001_a.mp4", "008_dup1_004_crop_last_002_b.mp4"},
                  {"22 Duplicate 1/4", "45 Duplicate 2/4", "67 Duplicate 3/4", "90 Duplicate 4/4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Duplicating, ACropOfSixtyPercentEachSideKeepsATenthOfTheWidth)
{
    clip("wide.mp4", "320x240");
    DuplicateJob request = job(0, 0);
    // 60 + 60 is more than the whole width, so the floor of a tenth applies: 320 x 0.1 = 32, while
    // the uncut height stays 240. A tenth of the default 64 would leave only about 6 pixels.
    request.crop = {0, 0, 60, 60};
    run(request);
    const VideoInfo crop = get_video_info(folder() / "002_crop_first_001_wide.mp4");
    EXPECT_EQ(crop.width, 32);
    EXPECT_EQ(crop.height, 240);
}

TEST_F(Duplicating, AStopInRoundTwoRemovesEveryFileOfTheRun)
{
    clip("a.mp4");
    // This is the first line of round 2, so the crops and round 1 are already on disk and there is
    // something to remove.
    stop_at = "Speed 001_a.mp4 x1.240";
    try {
        run(job(2, 2));
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Process cancelled.");
    }
    // A stop does not undo the numbering: the renamed clip and the mapping stay, so a Revert can
    // still give the old name back.
    EXPECT_EQ(names(), (std::vector<std::string>{"001_a.mp4", "_rename_mapping.txt"}));
}

TEST_F(Duplicating, AFolderWithoutClipsIsRefused)
{
    touch("notes.txt");
    // A folder without mp4 files, a missing folder and an empty path lead to the same message.
    for (const fs::path& where : {folder(), root() / "missing", fs::path()}) {
        DuplicateJob request = job(1, 1);
        request.folder = where;
        try {
            run(request);
            FAIL() << "no error for " << where;
        } catch (const MediaError& error) {
            EXPECT_STREQ(error.what(), "No mp4 files found.");
        }
    }
    // The refusal comes before the mapping is written; otherwise _rename_mapping.txt would be
    // listed too.
    EXPECT_EQ(names(), std::vector<std::string>{"notes.txt"});
}

TEST_F(Duplicating, NumberingNeverWritesOverAFileThatHoldsANumberedName)
{
    // "!a.mp4" sorts first and would be numbered onto the other clip.
    clip("!a.mp4");
    clip("001_!a.mp4");
    try {
        run(job(1, 1));
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_STREQ(error.what(), "Cannot number !a.mp4: 001_!a.mp4 already exists.");
    }
    // No rename has happened and no mapping was left: the clash is found before the folder is
    // changed.
    EXPECT_EQ(names(), (std::vector<std::string>{"!a.mp4", "001_!a.mp4"}));
}

// Revert.
class Reverting : public Duplicating {
protected:
    RevertOutcome revert() { return revert_duplicate_speed_up(folder()); }
};

TEST_F(Reverting, RestoresTheNamesAndKeepsAnUnrelatedClip)
{
    clip("a.mp4");
    clip("b.mp4");
    // No rounds and one final: the run adds two crops and 005_final_001_a.mp4, the three files
    // that Revert has to remove.
    run(job(0, 1));
    // Put into the folder meanwhile by the user; the second has a generated
    // form but comes from no numbered clip.
    touch("holiday.mp4", "holiday");
    touch("050_dup1_holiday.mp4", "mine");
    touch("notes.txt");
    const RevertOutcome outcome = revert();
    EXPECT_EQ(outcome.message, "Revert complete.");
    EXPECT_EQ(names(),
              (std::vector<std::string>{"050_dup1_holiday.mp4", "a.mp4", "b.mp4", "holiday.mp4", "notes.txt"}));
    EXPECT_EQ(outcome.restored, (std::vector<fs::path>{folder() / "a.mp4", folder() / "b.mp4"}));
    EXPECT_EQ(outcome.removed.size(), 3u);
    EXPECT_EQ(test::read_text(folder() / "holiday.mp4"), "holiday");
    // A complete Revert deletes the mapping, so asking again reports that there is none instead of
    // throwing.
    EXPECT_EQ(revert().message, "No mapping file found.");
}

// A mapping line is acted on only if its second name is a number, an underscore and the first
// name, and both are plain mp4 names. The mapping is a text file that anyone can edit, so a path
// in it must not move files into or out of other folders.
TEST_F(Reverting, IgnoresMappingLinesThatDoNotNameANumberedClipOfTheFolder)
{
    fs::create_directories(folder() / "sub");
    test::write_text(root() / "outside.mp4", "outside");
    for (const char* name : {"001_a.mp4", "001_b.mp4", "002_c.mp4", "precious.mp4", "004_notes.txt", "005_..",
                             "006_x.mp4", "009_dup1_001_b.mp4", "008_dup1_001_a.mp4"}) {
        touch(name, name);
    }
    touch("sub/x.mp4", "sub");
    test::write_text(folder() / "_rename_mapping.txt",
                     "a.mp4|001_a.mp4\n"
                     "../escaped.mp4|001_b.mp4\n"  // leaves the folder
                         + (root() / "abs.mp4").string() +
                         "|002_c.mp4\n"               // absolute
                         "sub/x.mp4|003_sub/x.mp4\n"  // a separator
                         "other.mp4|precious.mp4\n"   // not the numbered form
                         "notes.txt|004_notes.txt\n"  // not a clip
                         "..|005_..\n"                // not a file name
                         "x.mp4|006_x.mp4|extra\n"    // more than two names
                         "_rename_mapping.txt|007__rename_mapping.txt\n"
                         "no bar in this line\n");
    const RevertOutcome outcome = revert();
    // Of the ten lines one is valid and eight are counted as ignored. The line without a bar is
    // neither counted nor kept in the rewritten mapping.
    EXPECT_EQ(outcome.ignored_lines, 8);
    EXPECT_EQ(outcome.message,
              "Revert complete. Ignored 8 mapping lines that did not name a numbered clip of this "
              "folder; the mapping keeps them.");
    // 008_dup1_001_a.mp4 is gone because its source 001_a.mp4 stands in the valid line.
    // 009_dup1_001_b.mp4 stays, as the line that names 001_b.mp4 was ignored.
    EXPECT_EQ(names(),
              (std::vector<std::string>{"001_b.mp4", "002_c.mp4", "004_notes.txt", "005_..", "006_x.mp4",
                                        "009_dup1_001_b.mp4", "_rename_mapping.txt", "a.mp4", "precious.mp4", "sub"}));
    EXPECT_EQ(test::read_text(root() / "outside.mp4"), "outside");
    EXPECT_FALSE(fs::exists(root() / "escaped.mp4"));
    EXPECT_FALSE(fs::exists(root() / "abs.mp4"));
    EXPECT_EQ(test::read_text(folder() / "sub" / "x.mp4"), "sub");
    EXPECT_EQ(test::read_text(folder() / "precious.mp4"), "precious.mp4");
    // What the lines name may still be numbered: they stay on record.
    EXPECT_EQ(test::read_text(folder() / "_rename_mapping.txt"), "../escaped.mp4|001_b.mp4\n" +
                                                                     (root() / "abs.mp4").string() +
                                                                     "|002_c.mp4\n"
                                                                     "sub/x.mp4|003_sub/x.mp4\n"
                                                                     "other.mp4|precious.mp4\n"
                                                                     "notes.txt|004_notes.txt\n"
                                                                     "..|005_..\n"
                                                                     "x.mp4|006_x.mp4|extra\n"
                                                                     "_rename_mapping.txt|007__rename_mapping.txt\n");
}

// The old name belongs to a newer file, which a rename would destroy. Revert skips that one clip,
// still restores 002_b.mp4 and names the skipped clip in its message.
TEST_F(Reverting, LeavesAClipNumberedWhenItsOldNameIsTakenAgain)
{
    touch("001_a.mp4", "numbered");
    touch("002_b.mp4", "numbered b");
    touch("a.mp4", "newer");
    test::write_text(folder() / "_rename_mapping.txt", "a.mp4|001_a.mp4\nb.mp4|002_b.mp4\n");
    const RevertOutcome outcome = revert();
    EXPECT_EQ(outcome.message, "Revert complete. Left numbered, as the old name is taken again: 001_a.mp4.");
    EXPECT_EQ(test::read_text(folder() / "a.mp4"), "newer");
    EXPECT_EQ(test::read_text(folder() / "001_a.mp4"), "numbered");
    EXPECT_EQ(test::read_text(folder() / "b.mp4"), "numbered b");
    // The line stays on record so that a later Revert can finish the job.
    EXPECT_EQ(test::read_text(folder() / "_rename_mapping.txt"), "a.mp4|001_a.mp4\n");
    // With the old name free again, the one line left in the mapping is enough to finish, and the
    // mapping then goes too.
    fs::rename(folder() / "a.mp4", folder() / "a newer.mp4");
    EXPECT_EQ(revert().message, "Revert complete.");
    EXPECT_EQ(test::read_text(folder() / "a.mp4"), "numbered");
    EXPECT_FALSE(fs::exists(folder() / "_rename_mapping.txt"));
}

// The question before Revert counts what Revert then does, and asking
// changes nothing.
TEST_F(Reverting, APreviewCountsWhatRevertThenDoes)
{
    fs::create_directories(folder());
    EXPECT_FALSE(preview_revert(folder()).mapping_found);
    // An empty path is answered like a folder without a mapping, not with an error.
    EXPECT_FALSE(preview_revert(fs::path()).mapping_found);
    for (const char* name : {"001_a.mp4", "002_b.mp4", "a.mp4", "003_crop_first_001_a.mp4", "004_dup1_002_b.mp4",
                             "050_dup1_holiday.mp4"}) {
        touch(name, name);
    }
    test::write_text(folder() / "_rename_mapping.txt", "a.mp4|001_a.mp4\nb.mp4|002_b.mp4\n");
    const std::vector<std::string> before = names();
    const RevertPreview preview = preview_revert(folder());
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(preview.mapping_found);
    // a.mp4 is taken again: 001_a.mp4 stays numbered. The file of the
    // generated form that no numbered clip made stays too.
    EXPECT_EQ(preview.to_remove,
              (std::vector<fs::path>{folder() / "003_crop_first_001_a.mp4", folder() / "004_dup1_002_b.mp4"}));
    // The preview lists clips under their present, numbered names, while the outcome lists the
    // names given back: 002_b.mp4 here, b.mp4 below.
    EXPECT_EQ(preview.to_restore, std::vector<fs::path>{folder() / "002_b.mp4"});
    const RevertOutcome outcome = revert();
    // The crop made from 001_a.mp4 is removed although that clip itself stays numbered: what
    // counts is that the mapping lists its source.
    EXPECT_EQ(outcome.removed, preview.to_remove);
    EXPECT_EQ(outcome.restored, std::vector<fs::path>{folder() / "b.mp4"});
    EXPECT_EQ(names(),
              (std::vector<std::string>{"001_a.mp4", "050_dup1_holiday.mp4", "_rename_mapping.txt", "a.mp4", "b.mp4"}));
}

TEST_F(Reverting, UndoesANumberingThatFailedHalfWay)
{
    clip("a.mp4");
    touch("b.mp4", "b");
    // Numbered, this name is longer than a file name may be: its rename
    // fails after a and b were renamed.
    const std::string long_name = std::string(251, 'z') + ".mp4";
    // The name has 251 + 4 = 255 bytes, the usual limit on Linux, so the file itself can be made;
    // the prefix 003_ takes it to 259. As it starts with z, it sorts after a and b.
    touch(long_name, "z");
    try {
        run(job(1, 1));
        FAIL() << "no error";
    } catch (const MediaError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Cannot number " + long_name + ": ", 0), 0u) << error.what();
    }
    EXPECT_TRUE(fs::exists(folder() / "001_a.mp4"));
    EXPECT_TRUE(fs::exists(folder() / "002_b.mp4"));
    // The mapping holds the third line although that rename failed, so it is written before the
    // renames. That order is what lets Revert undo a numbering broken off half way.
    EXPECT_EQ(test::read_text(folder() / "_rename_mapping.txt"),
              "a.mp4|001_a.mp4\nb.mp4|002_b.mp4\n" + long_name + "|003_" + long_name + "\n");

    // The third clip still has its old name and no numbered file exists for it; such a line counts
    // as done, not as an error.
    EXPECT_EQ(revert().message, "Revert complete.");
    EXPECT_EQ(names(), (std::vector<std::string>{"a.mp4", "b.mp4", long_name}));
    EXPECT_EQ(test::read_text(folder() / "b.mp4"), "b");
}

// Names that a line of text cannot hold as they are, and names with the
// mapping's own separator, go through a run and its Revert unchanged.
class OddNames : public Reverting, public ::testing::WithParamInterface<const char*> {};

TEST_P(OddNames, RoundTripThroughRunAndRevert)
{
    const std::string odd = GetParam();
    clip(odd);
    clip("b.mp4");
    ASSERT_EQ(run(job(0, 0)).numbered.size(), 2u);
    ASSERT_FALSE(fs::exists(folder() / odd));
    const RevertOutcome outcome = revert();
    EXPECT_EQ(outcome.message, "Revert complete.");
    EXPECT_EQ(outcome.ignored_lines, 0);
    std::vector<std::string> expected{odd, "b.mp4"};
    // The odd name may sort on either side of b.mp4, a|b.mp4 before it and |.mp4 after it, so the
    // expected list is sorted like names().
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
}

// Text such as %0A looks like an escaped line break but is part of the name here, so %0A.mp4 must
// not come back with a real line break in it.
INSTANTIATE_TEST_SUITE_P(Cases, OddNames,
                         ::testing::Values("a|b.mp4", "line\nfeed.mp4", "carriage\rreturn.mp4", "100%|0A.mp4",
                                           "%0A.mp4", "c:d\\e.mp4", "|.mp4"));

TEST_F(Reverting, ReadsAnOldMappingWhoseNamesHoldTheSeparator)
{
    touch("001_a|b.mp4", "a|b");
    touch("002_x|001_y.mp4", "x|001_y");
    // The right bar is the one whose right side is a number, an underscore and the left side. In
    // the second line the first bar would give x and 001_y.mp4|002_x|001_y.mp4, which does not
    // fit; the second gives x|001_y.mp4 and 002_x|001_y.mp4, which does.
    test::write_text(folder() / "_rename_mapping.txt", "a|b.mp4|001_a|b.mp4\nx|001_y.mp4|002_x|001_y.mp4\n");
    const RevertOutcome outcome = revert();
    EXPECT_EQ(outcome.message, "Revert complete.");
    EXPECT_EQ(names(), (std::vector<std::string>{"a|b.mp4", "x|001_y.mp4"}));
    EXPECT_EQ(test::read_text(folder() / "x|001_y.mp4"), "x|001_y");
}

TEST_F(Duplicating, ALeftoverMappingWithoutNumberedClipsIsNamed)
{
    clip("a.mp4");
    test::write_text(folder() / "_rename_mapping.txt", "a.mp4|001_a.mp4\n");
    try {
        run(job(1, 1));
        FAIL() << "no error";
    } catch (const MediaError& error) {
        // The mapping is the record of the old names, and a fresh numbering would replace it. So
        // the run refuses and leaves both files as they are.
        EXPECT_STREQ(error.what(),
                     "A previous run's mapping is here (_rename_mapping.txt) but no numbered clips: Revert first.");
    }
    EXPECT_EQ(names(), (std::vector<std::string>{"_rename_mapping.txt", "a.mp4"}));
}

TEST_F(Duplicating, ASecondRunOnTheSameFolderIsRefusedWhileTheFirstHoldsIt)
{
    clip("a.mp4");
    // Another run, here or in another program, holds the folder.
    const int held = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    // A flock belongs to the open file description, so this lock conflicts with one taken through
    // another open() even within the same process. LOCK_NB makes a busy folder fail at once
    // instead of hanging the test.
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    for (const bool reverting : {false, true}) {
        try {
            if (reverting) {
                // With a mapping present, even an empty one, the refusal cannot be confused with
                // the answer for a folder that has none.
                test::write_text(folder() / "_rename_mapping.txt", "");
                revert_duplicate_speed_up(folder());
            } else {
                run(job(1, 1));
            }
            FAIL() << "no error";
        } catch (const MediaError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Another Duplicate Speed Up run is working in " + folder().string() + ": wait for it to finish.");
        }
    }
    ::close(held);
    // The mapping has to go before the last run, because one without numbered clips is refused, as
    // in the test above.
    fs::remove(folder() / "_rename_mapping.txt");
    EXPECT_EQ(names(), std::vector<std::string>{"a.mp4"});
    // Closing the descriptor released the lock, so the same folder is accepted now.
    EXPECT_EQ(run(job(0, 0)).message, "Duplicate Speed Up complete.");
}

}  // namespace
}  // namespace qmr
