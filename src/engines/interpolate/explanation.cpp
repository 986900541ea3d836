/*
 * Turns the typed retiming fields and one sample video's facts into the text that tells the user
 * what a run will make. One pass works out speed, rate, duration and frame counts, and the later
 * sentences are picked from those same numbers. The result is plain text with line breaks; nothing
 * is written or started here.
 */
#include "engines/interpolate/explanation.h"

#include <algorithm>
#include <cstdlib>

#include "engines/interpolate/number_text.h"

namespace qmr {

std::string explain_retiming(const std::optional<VideoInfo>& sample, const RetimeFields& fields)
{
    // Must come before the dereference below, which needs a sample to be present.
    if (!sample) {
        return "Select a valid video. For Folder mode, the first video is used as the example.";
    }
    const VideoInfo& info = *sample;
    // Held at the same least factor as the run itself, so that the account
    // matches what a run makes (folder name included) for any typed speed.
    const double speed = std::max(0.001, to_float(fields.speed, 100) / 100);
    const double fps = std::max(1.0, to_float(fields.fps, info.fps));
    // A 10 s video at 50% gives a factor of 0.5 and so 20 s; at 60 fps that is 1200 output frames.
    const double duration = info.duration / speed;
    const long long source_frames = info.total_frames;
    const long long output_frames = std::max(1LL, round_half_even(duration * fps));
    // Measured against the stored frame count, not duration times rate, so unchanged settings can
    // still show a small difference: 10.02 s at 30 fps gives 301 frames against a stored 300.
    const long long delta = output_frames - source_frames;
    const long long width = to_int(fields.width, info.width);
    const long long height = to_int(fields.height, info.height);

    const std::string size_note = width == info.width && height == info.height ? " (same as original)" : "";
    const std::string pace = speed < 1 ? "slower" : speed > 1 ? "faster" : "at the same speed";
    std::string frames;
    if (delta > 0) {
        frames = "This will add about " + std::to_string(delta) + " interpolated frames.";
    } else if (delta < 0) {
        const long long removed = -delta;
        // Going from 300 frames to 200 removes 100, so one out of every 3.
        const long long every =
            std::max(1LL, round_half_even(static_cast<double>(source_frames) / std::max(1LL, removed)));
        frames = "This will remove about " + std::to_string(removed) + " frames, roughly one out of every " +
                 std::to_string(every) + " frames.";
    } else {
        frames = "This keeps approximately the same total frame count.";
    }
    std::string notes = info.has_audio ? "Audio will be copied back unchanged. If the video duration changes, the "
                                         "original audio may no longer fit the new timing."
                                       : "No audio stream was detected.";
    // Each added note opens with its own line break, because the audio sentence always comes
    // first.
    if (fields.folder_mode) {
        notes +=
            "\nFolder mode: every video in the folder will use this one output size. If other videos have different "
            "dimensions, they will be resized to match these settings.";
    }
    // One larger side is enough: 1920x1080 to 1280x1200 gets this note although the width shrinks.
    if (width > info.width || height > info.height) {
        notes +=
            "\nLarger output dimensions are a simple resize. This is not AI upscaling and will not invent new "
            "detail.";
    }
    // Speed and rate are shown after their lower bounds are applied, so a factor held at 0.001
    // reads as 0.1%.
    return "This will play the video " + pace + " at " + fmt_number(speed * 100) + "% speed.\n" +
           "New duration: " + format_duration(duration) + ". Output FPS: " + fmt_number(fps) +
           ". Output size: " + std::to_string(width) + "x" + std::to_string(height) + size_note + ".\n" +
           "Source frames: " + std::to_string(source_frames) +
           ". Estimated output frames: " + std::to_string(output_frames) + ". " + frames + "\n" + notes + "\n" +
           "Output files will be written inside a subfolder named " + folder_token(speed * 100, fps) +
           ". If that folder already exists, (1), (2), etc. will be added to the folder name.";
}

}  // namespace qmr
