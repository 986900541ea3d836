// `trim_clip cut --video_path P --start_frame A --end_frame B` and
// `trim_clip export_frame --video_path P --frame N`: the tab's cut and frame
// export without the window.

#include <algorithm>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/commands/registry.h"
#include "engines/commands/headless_run.h"
#include "engines/media/process.h"
#include "engines/trim_clip/trim_clip.h"

namespace qmr {

namespace {

struct LoadedVideo {
    std::filesystem::path path;
    // Probed once in load_video; its frame rate goes on to the cut or the export.
    VideoInfo info;
    // The last frame the timeline reaches.
    long long last_frame = 1;
};

// Shared first step of both commands. An empty path, a missing file and a folder all end in the
// same CommandError, before anything is probed.
LoadedVideo load_video(const Json& parameters)
{
    LoadedVideo video;
    video.path = platform::path_of_utf8(trimmed_text(text_value(parameters.value("video_path", Json("")))));
    std::error_code error;
    if (video.path.empty() || !std::filesystem::is_regular_file(video.path, error)) {
        throw CommandError("Select a valid video.");
    }
    video.info = probe_trim_video(video.path);
    // Frames count from 0, so 250 frames give a last frame of 249. The result is never below 1,
    // even for a count of 0 or 1.
    video.last_frame = std::max(1LL, video.info.total_frames - 1);
    return video;
}

// Both bounds are allowed values, and a frame outside them is refused, not moved to the nearest
// one. A missing parameter reaches the number check as null.
long long frame_within(const Json& parameters, const char* name, long long low, long long high)
{
    const long long frame = require_whole_number(parameters.value(name, Json()), name);
    if (frame < low || frame > high) {
        throw CommandError(std::string(name) + " must be from " + std::to_string(low) + " to " + std::to_string(high) +
                           ", not " + std::to_string(frame) + ".");
    }
    return frame;
}

CommandResult cut_command(SettingsStore&, const std::string& action, const Json& parameters)
{
    // Installed before the probe, so that a stop during it is answered.
    HeadlessRun run;
    const LoadedVideo video = load_video(parameters);
    // The probe isn't given the cancel flag, so a stop that came during it takes effect here,
    // before any cutting starts.
    run.check_stop();
    // The limits depend on the probed video, so the frames can be checked only after loading. With
    // a last frame of 249, 0 and 249 pass and 250 is refused.
    const long long start = frame_within(parameters, "start_frame", 0, video.last_frame);
    const long long end = frame_within(parameters, "end_frame", 0, video.last_frame);
    const TrimOutcome outcome = trim_clip({video.path, video.info.fps, start, end}, run.context());
    CommandResult result = CommandResult::ok("trim_clip", action, trim_report(outcome));
    result.output_files = {platform::display_path(outcome.output)};
    result.data["output_path"] = platform::display_path(outcome.output);
    // Both start frames are taken from the outcome, not from the parameters.
    result.data["start_frame"] = outcome.start_frame;
    result.data["real_start_frame"] = outcome.real_start_frame;
    result.data["logs"] = run.lines();
    return result;
}

// Follows the same order as the cut: run, load, stop check, range check, then the work. The frame
// reported back is the one that passed the range check.
CommandResult export_frame_command(SettingsStore&, const std::string& action, const Json& parameters)
{
    // As in the cut, made before the probe so that a stop during it is caught by the check after
    // loading.
    HeadlessRun run;
    const LoadedVideo video = load_video(parameters);
    run.check_stop();
    const long long frame = frame_within(parameters, "frame", 0, video.last_frame);
    const auto output = export_frame(video.path, video.info.fps, frame, run.context());
    CommandResult result =
        CommandResult::ok("trim_clip", action, "Frame export complete: " + platform::display_path(output));
    result.output_files = {platform::display_path(output)};
    result.data["output_path"] = platform::display_path(output);
    result.data["frame"] = frame;
    result.data["logs"] = run.lines();
    return result;
}

const CommandRegistration CUT("trim_clip", "cut", cut_command);
const CommandRegistration EXPORT_FRAME("trim_clip", "export_frame", export_frame_command);

}  // namespace

}  // namespace qmr
