// The tab's plain-language explanation, from the fields and a probed sample.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engines/interpolate/explanation.h"

namespace qmr {
namespace {

// Ten seconds at 24 fps give the 240 source frames the expected texts count from, and 1280x720 is
// the size that "same as original" is judged against.
VideoInfo ten_seconds_at_24(bool audio)
{
    VideoInfo info;
    info.duration = 10;
    info.fps = 24;
    info.width = 1280;
    info.height = 720;
    info.total_frames = 240;
    info.has_audio = audio;
    return info;
}

// This text has no leading line break, while the folder and upscale notes below bring their own. A
// case can therefore append them straight after the audio sentence and must add a break itself
// before the subfolder sentence.
const std::string AUDIO =
    "Audio will be copied back unchanged. If the video duration changes, the original audio may no longer fit the "
    "new timing.";
const std::string FOLDER =
    "\nFolder mode: every video in the folder will use this one output size. If other videos have different "
    "dimensions, they will be resized to match these settings.";
const std::string UPSCALE =
    "\nLarger output dimensions are a simple resize. This is not AI upscaling and will not invent new detail.";

// The token is the speed and rate as the folder name spells them, such as 80_30fps, or 0p1_30fps
// where a point becomes p.
std::string subfolder(const std::string& token)
{
    return "Output files will be written inside a subfolder named " + token +
           ". If that folder already exists, (1), (2), etc. will be added to the folder name.";
}

struct ExplanationCase {
    const char* name;
    bool audio;
    RetimeFields fields;
    std::string expected;
};

// GoogleTest finds this overload through the type's namespace and prints the case name on failure
// instead of the struct's raw bytes.
void PrintTo(const ExplanationCase& c, std::ostream* os) { *os << c.name; }

class Explanations : public ::testing::TestWithParam<ExplanationCase> {};

TEST_P(Explanations, DescribeTheRun)
{
    EXPECT_EQ(explain_retiming(ten_seconds_at_24(GetParam().audio), GetParam().fields), GetParam().expected);
}

// At 80% ten seconds become 10 / 0.8 = 12.5 s, shown as 00:12 because ties go to the even second,
// and 12.5 * 30 = 375 frames, 135 more than 240. At 200% there are 5 * 30 = 150, so 90 go, and 240
// / 90 is about one in 3. Text that cannot be read falls back to 100% speed and the sample's own
// rate and size. A speed of 0 is described as 0.1%, which gives 10000 s, or 2:46:40.
INSTANTIATE_TEST_SUITE_P(
    Cases, Explanations,
    ::testing::Values(
        ExplanationCase{"slower_adds_frames",
                        true,
                        {"80", "30", "1280", "720", false},
                        "This will play the video slower at 80% speed.\n"
                        "New duration: 00:12. Output FPS: 30. Output size: 1280x720 (same as original).\n"
                        "Source frames: 240. Estimated output frames: 375. This will add about 135 interpolated "
                        "frames.\n" +
                            AUDIO + "\n" + subfolder("80_30fps")},
        ExplanationCase{"faster_removes_frames",
                        false,
                        {"200%", "30", "640", "360", false},
                        "This will play the video faster at 200% speed.\n"
                        "New duration: 00:05. Output FPS: 30. Output size: 640x360.\n"
                        "Source frames: 240. Estimated output frames: 150. This will remove about 90 frames, roughly "
                        "one out of every 3 frames.\n"
                        "No audio stream was detected.\n" +
                            subfolder("200_30fps")},
        ExplanationCase{"unreadable_fields_fall_back_to_the_sample",
                        true,
                        {"fast", "", "", "wide", true},
                        "This will play the video at the same speed at 100% speed.\n"
                        "New duration: 00:10. Output FPS: 24. Output size: 1280x720 (same as original).\n"
                        "Source frames: 240. Estimated output frames: 240. This keeps approximately the same total "
                        "frame count.\n" +
                            AUDIO + FOLDER + "\n" + subfolder("100_24fps")},
        ExplanationCase{"larger_size_and_least_speed",
                        false,
                        {"0", "30", "1920", "1080", true},
                        "This will play the video slower at 0.1% speed.\n"
                        "New duration: 2:46:40. Output FPS: 30. Output size: 1920x1080.\n"
                        "Source frames: 240. Estimated output frames: 300000. This will add about 299760 "
                        "interpolated frames.\n"
                        "No audio stream was detected." +
                            FOLDER + UPSCALE + "\n" + subfolder("0p1_30fps")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Explanation, AsksForASampleWithoutOne)
{
    // Readable speed and rate fields make no difference here: with no sample there is no duration
    // or size to work from, so the prompt is the whole answer.
    EXPECT_EQ(explain_retiming(std::nullopt, {"80", "30", "", "", true}),
              "Select a valid video. For Folder mode, the first video is used as the example.");
}

}  // namespace
}  // namespace qmr
