#include "engines/trim_clip/trim_clip.h"
#include "core/base/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "core/base/files.h"
#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/json_io.h"
#include "engines/media/process.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

constexpr double TRIM_TIMEOUT_SECONDS = 1800;
constexpr double EXPORT_TIMEOUT_SECONDS = 60;
// How far before the start the source is searched for the key frame the cut
// begins with.
constexpr double KEY_FRAME_SEARCH_SECONDS = 60;

fs::path beside(const fs::path& video, const std::string& suffix, const std::string& extension)
{
    const fs::path absolute = fs::absolute(video);
    const fs::path wanted =
        absolute.parent_path() / platform::path_of_utf8(platform::utf8_of(absolute.stem()) + suffix + extension);
    return next_free_name(wanted).value_or(wanted);
}

void require_video(const fs::path& video)
{
    std::error_code error;
    if (video.empty() || !fs::is_regular_file(video, error)) {
        throw MediaError("Select a valid video.");
    }
}

// Makes the output file before ffmpeg runs: the name is this run's from now
// on, and a folder that takes no new file is named with what to do instead
// of ffmpeg's exit code.
void claim_output(const fs::path& output)
{
#ifndef _WIN32
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    const std::error_code error(errno, std::generic_category());
#else
    std::error_code error;
    if (std::FILE* file = _wfopen(output.c_str(), L"wxb")) {
        std::fclose(file);
        return;
    }
    error = std::make_error_code(std::errc::permission_denied);
#endif
    if (error == std::errc::permission_denied || error == std::errc::read_only_file_system ||
        error == std::errc::operation_not_permitted) {
        throw MediaError("Cannot write " + platform::display_path(output.filename()) + ": the folder " +
                         platform::display_path(output.parent_path()) +
                         " is not writable. Copy the video to a folder you can write to.");
    }
    throw MediaError("Cannot write " + platform::display_path(output) + ": " + error.message() + ".");
}

// Runs one ffmpeg command that writes `output`; whatever stops it, a file
// it only began is removed.
void write_with(const std::vector<std::string>& args, const fs::path& output, double timeout, const JobContext& context)
{
    std::error_code error;
    // A link is there even when it leads nowhere: it is the user's, and a
    // failed write must not take it away.
    const bool existed = fs::exists(fs::symlink_status(output, error));
    if (!existed) {
        claim_output(output);
    }
    RunOptions options;
    options.log = context.log;
    options.cancel = &context.cancel;
    options.timeout_seconds = timeout;
    try {
        run_process(args, options);
    } catch (...) {
        if (!existed) {
            fs::remove(output, error);
        }
        throw;
    }
    if (!fs::is_regular_file(output, error) || fs::file_size(output, error) == 0) {
        if (!existed) {
            fs::remove(output, error);
        }
        throw MediaError("ffmpeg wrote no file to " + platform::display_path(output) + ".");
    }
}

std::optional<double> seconds_of(const Json& value)
{
    return value.is_null() ? std::nullopt : real_number_value(value);
}

// The video packets of `intervals` with their time, key-frame flag and a
// checksum of their data, and the container's start time.
Json probe_packets(const fs::path& path, const std::string& intervals)
{
    const std::vector<std::string> args{platform::utf8_of(tool_path("ffprobe")),
                                        "-v",
                                        "error",
                                        "-select_streams",
                                        "v:0",
                                        "-read_intervals",
                                        intervals,
                                        "-show_entries",
                                        "packet=pts_time,flags,data_hash:format=start_time",
                                        "-show_data_hash",
                                        "CRC32",
                                        "-of",
                                        "json",
                                        platform::utf8_of(path)};
    const ProcessResult result = run_process(args);
    try {
        const Json parsed = parse_json_text(result.stdout_text);
        return parsed.is_object() ? parsed : Json::object();
    } catch (const JsonError&) {
        throw MediaError("ffprobe returned invalid JSON for " + path.string());
    }
}

Json packets_of(const Json& probe)
{
    const auto found = probe.find("packets");
    return found != probe.end() && found->is_array() ? *found : Json::array();
}

}  // namespace

VideoInfo probe_trim_video(const fs::path& video)
{
    // Cover art rides in a video stream marked as an attached picture; it is
    // no picture to trim.
    const Json probe = ffprobe_json(video, "stream=codec_type:stream_disposition=attached_pic", "v");
    bool has_picture = false;
    if (const auto streams = probe.find("streams"); streams != probe.end() && streams->is_array()) {
        for (const Json& stream : *streams) {
            if (!stream.is_object() || stream.value("codec_type", Json("")) != Json("video")) {
                continue;
            }
            const Json disposition = stream.value("disposition", Json::object());
            const bool cover = disposition.is_object() && truthy(disposition.value("attached_pic", Json(0)));
            has_picture = has_picture || !cover;
        }
    }
    if (!has_picture) {
        throw MediaError("The file has no video stream.");
    }
    return get_video_info(video);
}

fs::path trimmed_target(const fs::path& video)
{
    return beside(video, "_trimmed", platform::utf8_of(fs::path(video).extension()));
}

fs::path export_frame_target(const fs::path& video) { return beside(video, "_export_frame", ".jpg"); }

double frame_timestamp(long long frame, double fps) { return static_cast<double>(frame) / std::max(0.001, fps); }

std::vector<std::string> trim_args(const fs::path& video, double start, double length, const fs::path& output)
{
    return ffmpeg_args(
        {"-y", "-ss", six_decimals(start), "-i", video, "-t", six_decimals(length), "-c", "copy", output});
}

std::vector<std::string> export_frame_args(const fs::path& video, double at, const fs::path& output)
{
    // "-update 1" writes the one picture under its name as given: without
    // it a name such as "clip%03d_export_frame.jpg" reads as a pattern.
    return ffmpeg_args(
        {"-y", "-ss", six_decimals(at), "-i", video, "-vframes", "1", "-q:v", "4", "-update", "1", output});
}

TrimOutcome trim_clip(const TrimRequest& request, const JobContext& context)
{
    require_video(request.video);
    const double start = frame_timestamp(request.start_frame, request.fps);
    const double end = frame_timestamp(request.end_frame, request.fps);
    if (end <= start) {
        throw MediaError("End handle must be after start handle.");
    }
    if (request.video.extension().empty()) {
        // The cut is written in the format its extension names.
        throw MediaError(
            "The video's name has no extension, so the cut has no format to be written in: "
            "rename it with one (for example .mp4).");
    }
    // Absolute paths keep a name that starts with "-" from reading as an
    // option.
    const fs::path video = fs::absolute(request.video);
    TrimOutcome outcome;
    outcome.output = request.output.empty() ? trimmed_target(video) : fs::absolute(request.output);
    outcome.start_frame = request.start_frame;
    outcome.real_start_frame = request.start_frame;
    write_with(trim_args(video, start, end - start, outcome.output), outcome.output, TRIM_TIMEOUT_SECONDS, context);
    try {
        outcome.real_start_frame = real_start_frame(video, outcome.output, start, request.fps);
    } catch (const std::exception& failure) {
        // The cut itself is done; only the note about its start is missing.
        context.log(std::string("Could not read where the cut starts: ") + failure.what());
    }
    return outcome;
}

std::string trim_report(const TrimOutcome& outcome)
{
    std::string text = "Trim complete: " + platform::display_path(outcome.output);
    if (outcome.real_start_frame < outcome.start_frame) {
        text += " (starts at frame " + std::to_string(outcome.real_start_frame) + ", the keyframe before your start)";
    }
    return text;
}

fs::path export_frame(const fs::path& given, double fps, long long frame, const JobContext& context,
                      const fs::path& chosen)
{
    require_video(given);
    const fs::path video = fs::absolute(given);
    const fs::path output = chosen.empty() ? export_frame_target(video) : fs::absolute(chosen);
    write_with(export_frame_args(video, frame_timestamp(frame, fps), output), output, EXPORT_TIMEOUT_SECONDS, context);
    return output;
}

long long real_start_frame(const fs::path& source, const fs::path& written, double start_seconds, double fps)
{
    fps = std::max(0.001, fps);
    const Json first_packets = packets_of(probe_packets(written, "%+#1"));
    if (first_packets.empty() || !first_packets[0].is_object()) {
        throw MediaError("The cut holds no video packets.");
    }
    const Json& first = first_packets[0];
    const std::string hash = text_value(first.value("data_hash", Json("")));

    const double from = start_seconds - KEY_FRAME_SEARCH_SECONDS;
    const std::string intervals =
        (from > 0 ? six_decimals(from) : std::string()) + "%" + six_decimals(start_seconds + 1.0);
    const Json source_probe = probe_packets(source, intervals);
    double origin = 0.0;
    if (const auto format = source_probe.find("format"); format != source_probe.end() && format->is_object()) {
        origin = seconds_of(format->value("start_time", Json())).value_or(0.0);
    }
    // ffmpeg seeks to the last key frame at or before the start; among the
    // key frames that carry the cut's first packet, that is the one.
    std::optional<double> key_frame;
    const double latest = origin + start_seconds + 0.5 / fps;
    for (const Json& packet : packets_of(source_probe)) {
        if (!packet.is_object() || text_value(packet.value("flags", Json(""))).find('K') == std::string::npos ||
            hash.empty() || text_value(packet.value("data_hash", Json(""))) != hash) {
            continue;
        }
        const auto at = seconds_of(packet.value("pts_time", Json()));
        if (at && *at <= latest) {
            key_frame = *at;
        }
    }
    if (key_frame) {
        return std::max(0LL, std::llround((*key_frame - origin) * fps));
    }
    // A container that keeps the lead-in before time 0 (MP4 and MOV do, with
    // an edit list) tells how much earlier the cut begins.
    const double lead = std::max(0.0, -seconds_of(first.value("pts_time", Json())).value_or(0.0));
    return std::max(0LL, std::llround((start_seconds - lead) * fps));
}

}  // namespace qmr
