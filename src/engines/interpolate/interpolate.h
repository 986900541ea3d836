#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json_fwd.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"

namespace qmr {

class SettingsStore;

// The source types, in the order the tab lists them.
inline constexpr const char* MODE_FILE = "File";
inline constexpr const char* MODE_FOLDER = "Folder";
inline constexpr const char* INTERPOLATE_MODES[] = {MODE_FILE, MODE_FOLDER};

// Per video, and for ffmpeg the longest a single retiming may take.
inline constexpr double INTERPOLATE_TIMEOUT_SECONDS = 3600;

// The speeds a run takes, in percent: slower than a hundredth makes hours of
// interpolation from seconds of video, faster than ten times leaves most
// clips without a frame.
inline constexpr double MIN_SPEED_PERCENT = 1;
inline constexpr double MAX_SPEED_PERCENT = 1000;

// What one retiming run works from: the tab's source choice and the saved
// numbers.
struct InterpolateJob {
    std::string mode = MODE_FILE;
    std::filesystem::path path;
    double speed_percent = 100;
    double fps = 30;
    // 0 takes the first video's size.
    long long width = 0;
    long long height = 0;
    // How many videos of a folder are retimed at once; 0 means one per core.
    // Each runs the same command line into the same file as one at a time.
    int parallel = 0;
};

struct InterpolateResult {
    std::string message;
    std::filesystem::path folder;
    // In the order of the videos taken.
    std::vector<std::filesystem::path> outputs;
};

// The regular files directly in a folder with a video extension (any case),
// sorted by file name in lower case.
std::vector<std::filesystem::path> iter_videos(const std::filesystem::path& folder);

// File mode: the path if it is an existing file; Folder mode: iter_videos of
// the path if it is a folder; otherwise (and for an empty path) none.
std::vector<std::filesystem::path> videos_to_process(const std::string& mode, const std::filesystem::path& path);

// The first video taken, which stands for all of them in the tab.
std::optional<std::filesystem::path> sample_video(const std::string& mode, const std::filesystem::path& path);

// Folder mode: the folder itself; File mode: the folder holding the file.
std::filesystem::path output_base_folder(const std::string& mode, const std::filesystem::path& path);

// The name of a video's retimed copy: the source's own name, except that a
// WebM source gets ".mkv": WebM cannot hold the H.264 video every copy is
// encoded to, and Matroska (which WebM is a subset of) holds it along with
// the copied Opus or Vorbis audio.
std::filesystem::path output_file_name(const std::filesystem::path& video);

// The path, or the first free "{stem} ({n}){extension}" for n = 1..9999; the
// path itself when all are taken.
std::filesystem::path next_available(const std::filesystem::path& path);

// The folder, or the first free "{name} ({n})" for n = 1..9999; the folder
// itself when all are taken.
std::filesystem::path next_available_folder(const std::filesystem::path& folder);

// The ffmpeg command line that retimes one video by the speed factor into
// the frame rate and size given; the audio, if any, is copied unchanged.
std::vector<std::string> build_ffmpeg_args(const std::filesystem::path& video, const std::filesystem::path& output,
                                           const VideoInfo& info, double speed_factor, double fps, long long width,
                                           long long height);

// The saved `interpolate` section (or one with a headless run's values laid
// over it) as a job; an unknown mode reads as File, as in the tab.
InterpolateJob interpolate_job_from_section(const Json& section);

// Retimes every video taken into a new "{speed}_{fps}fps" folder beside
// them. A speed outside MIN_SPEED_PERCENT..MAX_SPEED_PERCENT is refused
// before any work, and every output is checked to hold video frames before
// the run counts it done. A stop or failure ends the run; the video being
// written then is removed (finished ones stay), and so is the folder if
// nothing was finished.
InterpolateResult run_pipeline(const InterpolateJob& job, const JobContext& context);

}  // namespace qmr
