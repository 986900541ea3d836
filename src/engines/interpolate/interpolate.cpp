/*
 * Retimes one video or a folder of videos with ffmpeg, changing speed, frame rate and size, and
 * writes the copies to a separate output folder. A settings section becomes a job, and
 * run_pipeline turns that job into a list of sources, checks the speed and fixes one size for the
 * whole run. It then settles the folder and output names before workers start, because the workers
 * share those lists by index. Each worker probes its source, builds a command line, runs it and
 * checks the result. A failure removes the output being written and leaves the run as an
 * exception.
 */
#include "engines/interpolate/interpolate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/base/files.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/base/values.h"
#include "core/config/json_io.h"
#include "engines/interpolate/number_text.h"
#include "engines/jobs/worker_pool.h"
#include "engines/media/step_progress.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// An error while looking, such as a denied folder, counts as "not there" instead of throwing.
bool path_exists(const fs::path& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

// Decides every output name before any is written, as next_available would
// one after the other, so that videos retimed at once never share a name.
std::vector<fs::path> output_names(const std::vector<fs::path>& videos, const fs::path& folder)
{
    std::vector<fs::path> names;
    std::set<fs::path> taken;
    for (const fs::path& video : videos) {
        // Two sources can want one name: clip.mkv and clip.webm both ask for clip.mkv. Neither
        // copy is on disk yet, so the set of names already given out has to be consulted too; the
        // second becomes "clip (1).mkv".
        const fs::path wanted = folder / output_file_name(video);
        const fs::path chosen = next_free_name(wanted, {}, [&taken](const fs::path& path) {
                                    return taken.count(path) > 0;
                                }).value_or(wanted);
        taken.insert(chosen);
        names.push_back(chosen);
    }
    return names;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

// ffmpeg ends without an error when a filter gives no frame at all (a clip
// too short for the retiming), leaving a file with no video in it.
void check_retimed_output(const fs::path& source, const fs::path& output)
{
    const Json probe = ffprobe_json(output, "stream=codec_type,nb_frames:format=duration", "v:0");
    const Json streams = probe.is_object() ? probe.value("streams", Json::array()) : Json::array();
    // Stays false when the probe holds no usable stream, so an output that cannot be read fails
    // just like an empty one.
    bool has_frames = false;
    if (streams.is_array() && !streams.empty() && streams[0].is_object()) {
        // Matroska gives no frame count; its length then tells.
        const Json frames = streams[0].value("nb_frames", Json());
        const Json format = probe.value("format", Json::object());
        const Json duration = format.is_object() ? format.value("duration", Json()) : Json();
        // A frame count given as text decides alone, even if it is "0" and the duration is
        // positive. Text that is no number counts as 0.
        if (frames.is_string()) {
            has_frames = real_number_text(frames.get<std::string>()).value_or(0) > 0;
        } else if (duration.is_string()) {
            has_frames = real_number_text(duration.get<std::string>()).value_or(0) > 0;
        }
    }
    if (!has_frames) {
        throw MediaError("No video frames came out of " + platform::utf8_of(source.filename()) +
                         ": the clip is too short for this speed and frame rate.");
    }
}

}  // namespace

std::vector<fs::path> iter_videos(const fs::path& folder)
{
    // Pairing the lower-case name with the path settles ties: names that differ only in case are
    // ordered by path. The order matters to callers, since the first video is the tab's sample and
    // supplies a size left at 0.
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        // Kept apart from the loop's own error, so an entry whose type cannot be read is skipped
        // without ending the listing.
        std::error_code kind_error;
        if (it->is_regular_file(kind_error) && has_video_extension(it->path())) {
            found.emplace_back(lower_ascii(platform::utf8_of(it->path().filename())), it->path());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> videos;
    for (auto& entry : found) {
        videos.push_back(std::move(entry.second));
    }
    return videos;
}

std::vector<fs::path> videos_to_process(const std::string& mode, const fs::path& path)
{
    if (path.empty()) {
        return {};
    }
    std::error_code error;
    if (mode == MODE_FOLDER) {
        return fs::is_directory(path, error) ? iter_videos(path) : std::vector<fs::path>{};
    }
    return fs::is_regular_file(path, error) ? std::vector<fs::path>{path} : std::vector<fs::path>{};
}

std::optional<fs::path> sample_video(const std::string& mode, const fs::path& path)
{
    const std::vector<fs::path> videos = videos_to_process(mode, path);
    if (videos.empty()) {
        return std::nullopt;
    }
    return videos.front();
}

fs::path output_base_folder(const std::string& mode, const fs::path& path)
{
    return mode == MODE_FOLDER ? path : path.parent_path();
}

fs::path output_file_name(const fs::path& video)
{
    if (lower_ascii(platform::utf8_of(video.extension())) == ".webm") {
        return platform::path_of_utf8(platform::utf8_of(video.stem()) + ".mkv");
    }
    return video.filename();
}

fs::path next_available(const fs::path& path) { return next_free_name(path).value_or(path); }

fs::path next_available_folder(const fs::path& folder)
{
    // The number goes after the complete name, so a dot in a folder's name is not taken for the
    // start of an extension.
    FreeNameRule rule;
    rule.whole_name = true;
    return next_free_name(folder, rule).value_or(folder);
}

std::vector<std::string> build_ffmpeg_args(const fs::path& video, const fs::path& output, const VideoInfo& info,
                                           double speed_factor, double fps, long long width, long long height)
{
    const std::string rate = fixed_text(fps, 6);
    // Dividing the timestamps sets the pace: a factor of 0.5 moves a frame from 2 s to 4 s. This
    // comes first so that the frame rate step below works on the new timing.
    std::string steps = "setpts=PTS/" + fixed_text(speed_factor, 8) + ",";
    // Slowing down spreads the source frames apart, so in-between frames are synthesized even at
    // an unchanged rate: 30 fps at 0.5 leaves only 15 source frames per second. Otherwise the
    // plain fps filter drops or repeats frames, which is much cheaper.
    if (speed_factor < 1 || fps > info.fps) {
        steps += "minterpolate=fps=" + rate + ":mi_mode=mci:mc_mode=aobmc:me_mode=bidir";
    } else {
        steps += "fps=" + rate;
    }
    steps += ",scale=" + std::to_string(width) + ":" + std::to_string(height);

    std::vector<Arg> args{"-y", "-i", video, "-filter_complex", "[0:v]" + steps + "[v]", "-map", "[v]"};
    if (info.has_audio) {
        // The audio keeps its own timing; cutting it at the video's end only
        // makes sense when the video got shorter or stayed as long.
        args.insert(args.end(), {"-map", "0:a?", "-c:a", "copy"});
        // At factor 2 a 60 s clip gives 30 s of video, and the audio is cut there. At 0.5 the
        // video lasts 120 s, and this option would cut it at the 60 s where the audio ends.
        if (speed_factor >= 1) {
            args.push_back("-shortest");
        }
    } else {
        args.push_back("-an");
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags",
                             "+faststart", output});
    return ffmpeg_args(args);
}

InterpolateJob interpolate_job_from_section(const Json& section)
{
    // Gives null for an absent key, and for every key when the section is not an object, so the
    // reads below need no checks of their own.
    const auto value = [&section](const char* key) {
        return section.is_object() ? section.value(key, Json()) : Json();
    };
    InterpolateJob job;
    const std::string mode = text_value(value("mode"));
    job.mode = mode == MODE_FOLDER ? MODE_FOLDER : MODE_FILE;
    job.path = platform::path_of_utf8(text_value(value("path")));
    job.speed_percent = real_number_or(value("speed_percent"), 100.0);
    job.fps = real_number_or(value("fps"), 30.0);
    job.width = whole_number_or(value("width"), 0);
    job.height = whole_number_or(value("height"), 0);
    return job;
}

InterpolateResult run_pipeline(const InterpolateJob& job, const JobContext& context)
{
    std::vector<fs::path> videos = videos_to_process(job.mode, job.path);
    if (videos.empty()) {
        throw MediaError("Select a valid video or folder.");
    }
    // Absolute paths keep a file name that starts with "-" from reading as an
    // ffmpeg option.
    for (fs::path& video : videos) {
        // This must precede building the command lines, which take these paths as they are.
        video = fs::absolute(video);
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(job.speed_percent >= MIN_SPEED_PERCENT && job.speed_percent <= MAX_SPEED_PERCENT)) {
        throw MediaError("Speed must be between " + fmt_number(MIN_SPEED_PERCENT) + "% and " +
                         fmt_number(MAX_SPEED_PERCENT) + "%; " + fmt_number(job.speed_percent) + "% was given.");
    }
    const std::size_t count = videos.size();
    context.log("Found " + std::to_string(count) + " video file(s) to process.");

    const double speed = std::max(0.001, job.speed_percent / 100.0);
    // Rates below 1 become 1. The argument order matters: with 1.0 first, NaN also gives 1.0.
    const double fps = std::max(1.0, job.fps);
    long long width = job.width;
    long long height = job.height;
    // Each side left at 0 is filled in separately, without keeping proportions: width 1280 and
    // height 0 with a 1920x1080 first video give 1280x1080. The result applies to the whole
    // folder.
    if (width == 0 || height == 0) {
        const VideoInfo first = get_video_info(videos.front());
        width = width == 0 ? first.width : width;
        height = height == 0 ? first.height : height;
    }
    // H.264 in yuv420p needs even sides. An odd 1081 becomes 1082, and zero or negative sizes end
    // at 2.
    width = std::max(2LL, even(width));
    height = std::max(2LL, even(height));

    const fs::path folder = next_available_folder(output_base_folder(job.mode, fs::absolute(job.path)) /
                                                  platform::path_of_utf8(folder_token(speed * 100, fps)));
    // Must be asked before the folder is created; it later tells whether this run may remove the
    // folder.
    const bool made_folder = !path_exists(folder);
    fs::create_directories(folder);
    context.log("Output folder: " + platform::display_path(folder));

    const std::vector<fs::path> outputs = output_names(videos, folder);
    // Guards both the counter and the flags. The flags need it even though each worker sets its
    // own, because vector<bool> packs several into one byte.
    std::mutex progress_mutex;
    std::size_t finished = 0;
    std::vector<bool> done(count, false);
    CancelFlag stop;
    StepProgress step(context.progress, count, 0, 100);

    const auto retime = [&](std::size_t i, const CancelFlag& halt) {
        // Probed per video, since frame rate and audio can differ within a folder and both shape
        // the command line.
        const VideoInfo info = get_video_info(videos[i]);
        const std::vector<std::string> args = build_ffmpeg_args(videos[i], outputs[i], info, speed, fps, width, height);
        const std::string name = platform::utf8_of(videos[i].filename());
        context.log("Processing " + name + " -> " + platform::utf8_of(outputs[i].filename()));
        RunOptions options;
        options.log = context.log;
        options.cancel = &halt;
        options.timeout_seconds = INTERPOLATE_TIMEOUT_SECONDS;
        // The retimed video lasts the source's length over the speed.
        options.progress = step.part(i);
        options.progress_span = StepProgress::span(info.duration / speed, "Processing " + name);
        // The check sits inside the try so that an output without frames is deleted as well, not
        // just one from a failed ffmpeg run.
        try {
            run_process(args, options);
            check_retimed_output(videos[i], outputs[i]);
        } catch (...) {
            // A cut-off video plays nowhere; only whole outputs stay.
            remove_quietly(outputs[i]);
            throw;
        }
        std::lock_guard lock(progress_mutex);
        done[i] = true;
        ++finished;
        step.finish(i, "Processed " + std::to_string(finished) + "/" + std::to_string(count));
    };

    const int wanted = job.parallel > 0 ? job.parallel : machine_threads();
    const int lanes = job.mode == MODE_FOLDER ? wanted : 1;
    try {
        // Stopped between two videos: no ffmpeg run was there to report it.
        if (run_on_workers({count, lanes, "interp", &context.cancel, &stop}, retime) < count) {
            throw MediaError("Process cancelled.");
        }
    } catch (...) {
        if (made_folder && std::none_of(done.begin(), done.end(), [](bool d) { return d; })) {
            std::error_code ignored;
            fs::remove(folder, ignored);  // only when empty
        }
        throw;
    }
    return {"Interpolate complete.", folder, outputs};
}

}  // namespace qmr
