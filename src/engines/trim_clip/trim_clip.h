#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "engines/jobs/jobs.h"
#include "engines/media/process.h"

namespace qmr {

// "{stem}_trimmed{ext}" and "{stem}_export_frame.jpg" beside the video, by
// the next-free-name rule ("clip_trimmed (1).mp4" when the first is taken).
std::filesystem::path trimmed_target(const std::filesystem::path& video);
std::filesystem::path export_frame_target(const std::filesystem::path& video);

// Seconds of a frame: frame / max(0.001, fps).
double frame_timestamp(long long frame, double fps);

// The stream-copy cut of `length` seconds from `start`.
std::vector<std::string> trim_args(const std::filesystem::path& video, double start, double length,
                                   const std::filesystem::path& output);

// One frame at `at` seconds as a JPEG.
std::vector<std::string> export_frame_args(const std::filesystem::path& video, double at,
                                           const std::filesystem::path& output);

struct TrimRequest {
    std::filesystem::path video;
    double fps = 25.0;
    long long start_frame = 0;
    long long end_frame = 1;
    // Where the cut goes; empty for the next free "{stem}_trimmed{ext}".
    std::filesystem::path output = {};
};

// Probes a video for trimming. Refuses a file without a picture stream (an
// audio file, also one that only carries cover art) with "The file has no
// video stream.", where a plain probe would make it a 0x0 video at 25 fps.
VideoInfo probe_trim_video(const std::filesystem::path& video);

struct TrimOutcome {
    std::filesystem::path output;
    long long start_frame = 0;
    // The frame the written file really starts at: stream copy begins at the
    // key frame at or before the start.
    long long real_start_frame = 0;
};

// Cuts start_frame up to (not including) end_frame by stream copy into the
// next free "{stem}_trimmed{ext}", then reads where the written file really
// starts. A failed or stopped cut leaves no file behind.
TrimOutcome trim_clip(const TrimRequest& request, const JobContext& context);

// The frame line after a cut: "Trim complete: {path}", and when the cut
// begins before the start handle "(starts at frame N, the keyframe before
// your start)".
std::string trim_report(const TrimOutcome& outcome);

// Exports the frame as `output`, or as "{stem}_export_frame.jpg" (next free
// name) when `output` is empty. A failed or stopped export leaves no file
// behind.
std::filesystem::path export_frame(const std::filesystem::path& video, double fps, long long frame,
                                   const JobContext& context, const std::filesystem::path& output = {});

// The frame a stream-copied cut starting at `start_seconds` really begins
// at. Its first packet is matched with the key frames of the source near
// the start; when no key frame matches, a lead-in that the container kept
// before time 0 is counted back from the start.
long long real_start_frame(const std::filesystem::path& source, const std::filesystem::path& written,
                           double start_seconds, double fps);

}  // namespace qmr
