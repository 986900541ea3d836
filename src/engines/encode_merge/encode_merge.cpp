#include "engines/encode_merge/encode_merge.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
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
#include "core/config/paths.h"
#include "core/config/resources.h"
#include "engines/encode_brand/brand_kits.h"
#include "engines/encode_brand/working_files.h"
#include "engines/encode_merge/merge_graphs.h"
#include "engines/jobs/worker_pool.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_TITLE_NAME_BYTES = 200;

constexpr double ENCODE_TIMEOUT = 1800;
constexpr double MERGE_TIMEOUT = 3600;
constexpr double AUDIO_TIMEOUT = 1800;
constexpr int MAX_H264_SIDE = 16384;
// A run's metadata is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t METADATA_MAX_BYTES = 64 * 1024 * 1024;

// The encoder settings every written video shares.
const std::vector<Arg> H264_OUTPUT{"-c:v",     "libx264", "-preset",   "medium",     "-crf", "18",
                                   "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-an"};

int saturated_int(long long value) { return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX)); }

int whole_or(const Json& section, const char* key, int fallback)
{
    return saturated_int(whole_number_or(section.value(key, Json()), fallback));
}

std::string text_or(const Json& section, const char* key, const std::string& fallback)
{
    return section.contains(key) ? text_value(section[key]) : fallback;
}

std::string name_of(const fs::path& path) { return platform::utf8_of(path.filename()); }

RunOptions run_options(const JobContext& context, double timeout, const CancelFlag* cancel = nullptr)
{
    RunOptions options;
    options.log = context.log;
    options.cancel = cancel ? cancel : &context.cancel;
    options.timeout_seconds = timeout;
    options.stall_seconds = MERGE_STALL_SECONDS;
    return options;
}

// The container is named: files are written under working names.
std::vector<std::string> h264_args(std::vector<Arg> args, const fs::path& output)
{
    args.insert(args.end(), H264_OUTPUT.begin(), H264_OUTPUT.end());
    args.insert(args.end(), {"-f", "mp4", output});
    return ffmpeg_args(args);
}

const std::vector<Arg> RESULT_TAG_ARGS{"-metadata", std::string("comment=") + MERGE_RESULT_TAG};

// The key by which a clip and a metadata path are compared: absolute and
// resolved, and in lower case where the file system ignores case.
std::string clip_key(const fs::path& path)
{
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) {
        resolved = fs::absolute(path, error).lexically_normal();
    }
    const std::string text = platform::utf8_of(resolved);
    return platform::IS_WINDOWS ? lower_ascii(text) : text;
}

bool name_less(const fs::path& a, const fs::path& b) { return lower_ascii(name_of(a)) < lower_ascii(name_of(b)); }

// The files of one run, each written under a working name and moved to its
// own name when the run ends without a stop; a stop removes the working
// files and leaves whatever had the final names before.
class StagedFiles {
public:
    // The working name to write `final` under.
    fs::path stage(const fs::path& final)
    {
        std::lock_guard lock(mutex_);
        files_.emplace_back(working_name(final), final);
        return files_.back().first;
    }
    // A file this run writes under its own name (made and removed within
    // the run), removed after a stop.
    void scratch(const fs::path& path)
    {
        std::lock_guard lock(mutex_);
        scratch_.push_back(path);
    }
    // Every finished working file to its own name; after a failure the
    // pieces done so far stay for a look, as files written before it.
    void promote_all(bool strict)
    {
        std::lock_guard lock(mutex_);
        for (const auto& [working, final] : files_) {
            std::error_code error;
            if (!fs::exists(working, error)) {
                continue;
            }
            if (strict) {
                move_into_place(working, final);
            } else {
                fs::rename(working, final, error);
            }
        }
        files_.clear();
    }
    void discard_all(const fs::path& folder)
    {
        std::lock_guard lock(mutex_);
        std::error_code ignored;
        for (const auto& entry : files_) {
            fs::remove(entry.first, ignored);
        }
        for (const fs::path& file : scratch_) {
            fs::remove(file, ignored);
        }
        files_.clear();
        // Succeeds only when nothing else is left in the folder.
        fs::remove(folder, ignored);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<fs::path, fs::path>> files_;
    std::vector<fs::path> scratch_;
};

// The normalising encodes. They are independent of each other, so up to
// `workers` of them run at once; each is the same command as in a run one
// after the other, so the encoded files are the same. A failure stops the
// others (their cut-short files are removed) and is raised once all ended.
void encode_clips(const std::vector<fs::path>& clips, const std::vector<fs::path>& outputs, const std::string& filter,
                  int workers, const JobContext& context)
{
    const std::size_t total = clips.size();
    std::mutex mutex;
    std::size_t done = 0;

    // Lines and progress from several encodes reach the job one at a time.
    const auto log = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        context.log(line);
    };
    const JobContext shared{context.cancel, log, context.progress};

    const auto encode = [&](std::size_t i, const CancelFlag& halt) {
        {
            std::lock_guard lock(mutex);
            context.log("Encoding " + name_of(clips[i]));
        }
        try {
            run_process(h264_args({"-y", "-i", clips[i], "-vf", filter}, outputs[i]),
                        run_options(shared, ENCODE_TIMEOUT, &halt));
        } catch (...) {
            // Cut short: not a result.
            std::error_code ignored;
            fs::remove(outputs[i], ignored);
            throw;
        }
        std::lock_guard lock(mutex);
        ++done;
        context.progress(static_cast<int>(done * 50 / total),
                         "Encoded " + std::to_string(done) + "/" + std::to_string(total));
    };
    run_on_workers({total, workers, "encode", &context.cancel}, encode);
    if (context.cancel.is_set()) {
        throw MediaError("Process cancelled.");
    }
}

// Whether ffprobe finds a sound stream in the file; a file it cannot read has
// none.
bool has_audio_stream(const fs::path& file)
{
    try {
        const Json probe = ffprobe_json(file, "stream=codec_type", "a");
        return probe.is_object() && probe.contains("streams") && probe["streams"].is_array() &&
               !probe["streams"].empty();
    } catch (const MediaError&) {
        return false;
    }
}

// A clip shorter than one frame at the output rate (a single frame at a
// higher rate, or no more than `truncate` frames) keeps no frame after
// normalising; ffmpeg then writes a file without video, which no join can
// take. Such clips are left out, each with a line saying so.
void keep_clips_with_frames(std::vector<fs::path>& clips, std::vector<fs::path>& encoded, std::vector<fs::path>& finals,
                            int fps, const LogFn& log)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const VideoInfo info = get_video_info(encoded[i]);
        if (info.width > 0 && info.duration > 0) {
            clips[kept] = clips[i];
            encoded[kept] = encoded[i];
            finals[kept] = finals[i];
            ++kept;
            continue;
        }
        log("Skipping " + name_of(clips[i]) + ": no frame of it is left at " + std::to_string(fps) + " FPS.");
        std::error_code ignored;
        fs::remove(encoded[i], ignored);
    }
    clips.resize(kept);
    encoded.resize(kept);
    finals.resize(kept);
    if (kept == 0) {
        throw MediaError("No frame is left of any clip at " + std::to_string(fps) + " FPS.");
    }
}

int encode_workers(int wanted)
{
    if (wanted > 0) {
        return wanted;
    }
    return machine_threads();
}

}  // namespace

MergeJob merge_job_from_section(const Json& section)
{
    const Json values = section.is_object() ? section : Json::object();
    MergeJob job;
    job.source_folder = platform::path_of_utf8(text_or(values, "source_folder", ""));
    job.title = text_or(values, "title", "");
    job.width = whole_or(values, "width", job.width);
    job.height = whole_or(values, "height", job.height);
    job.fps = whole_or(values, "fps", job.fps);
    job.cross_x = whole_or(values, "cross_x", job.cross_x);
    job.truncate = whole_or(values, "truncate", job.truncate);
    job.audio_path = text_or(values, "audio_path", "");
    job.brand = text_or(values, "brand", "larkmoor");
    job.brand_intro_mode = text_or(values, "brand_intro_mode", INTRO_OVERLAY_ON_FIRST);
    job.overlays_dir = ResourceLocator().overlays_dir();
    job.scenario_runs_dir = layout().SCENARIO_RUNS_DIR;
    return job;
}

fs::path encoded_folder(const fs::path& source_folder, const std::string& date, int width, int height, int fps)
{
    return source_folder / platform::path_of_utf8(date + "_" + std::to_string(width) + "_" + std::to_string(height) +
                                                  "_" + std::to_string(fps));
}

std::vector<fs::path> list_source_clips(const fs::path& folder)
{
    std::vector<fs::path> clips;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->is_regular_file(kind_error) && ends_with(lower_ascii(name_of(it->path())), ".mp4")) {
            clips.push_back(it->path());
        }
    }
    std::stable_sort(clips.begin(), clips.end(), name_less);
    return clips;
}

bool is_merge_result(const fs::path& file)
{
    try {
        const Json probe = ffprobe_json(file, "format_tags=comment");
        const Json format = probe.is_object() ? probe.value("format", Json::object()) : Json::object();
        const Json tags = format.is_object() ? format.value("tags", Json::object()) : Json::object();
        return tags.is_object() && tags.value("comment", Json()) == Json(MERGE_RESULT_TAG);
    } catch (const MediaError&) {
        return false;  // unreadable: a clip like any other, and its encode says why
    }
}

std::vector<fs::path> encoded_names(const std::vector<fs::path>& clips, const fs::path& folder)
{
    std::vector<fs::path> names;
    std::set<std::string> taken;
    for (const fs::path& clip : clips) {
        std::string name = name_of(clip);
        const std::string stem = platform::utf8_of(clip.stem());
        const std::string extension = platform::utf8_of(clip.extension());
        for (int n = 2; !taken.insert(lower_ascii(name)).second; ++n) {
            name = stem + " (" + std::to_string(n) + ")" + extension;
        }
        names.push_back(folder / platform::path_of_utf8(name));
    }
    return names;
}

fs::path branded_clip_path(const fs::path& folder, const std::string& brand, const fs::path& first_encoded)
{
    // The brand is part of a file name here: only what a name can hold.
    return folder / platform::path_of_utf8("_logo_title_" + safe_name(brand) + "_" + name_of(first_encoded));
}

std::vector<fs::path> scenario_preferred_files(const std::vector<fs::path>& clips, const fs::path& runs_dir,
                                               const LogFn& log)
{
    std::error_code error;
    if (clips.empty() || !fs::is_directory(runs_dir, error)) {
        return clips;
    }
    std::set<std::string> listed;
    for (const fs::path& clip : clips) {
        listed.insert(clip_key(clip));
    }
    std::set<std::string> represented;
    std::vector<std::pair<std::string, fs::path>> joined;
    std::set<std::string> joined_keys;
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(runs_dir, options, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->path().filename() != "metadata.json" || !it->is_regular_file(kind_error)) {
            continue;
        }
        Json document;
        try {
            document = parse_json_text(read_file_bytes(it->path(), METADATA_MAX_BYTES));
        } catch (const std::exception&) {
            continue;  // unreadable or not JSON: not a run's metadata
        }
        Json events = Json::array();
        if (document.is_object()) {
            const Json run = document.value("run", Json::object());
            events = run.is_object() ? run.value("events", Json::array()) : Json();
        }
        if (!events.is_array()) {
            continue;
        }
        for (const Json& event : events) {
            if (!event.is_object() || !truthy(event.value("represented_by_joined_output", Json()))) {
                continue;
            }
            const Json primary = event.value("primary_video_path", Json());
            const Json joined_path = event.value("joined_output_path", Json());
            if (!primary.is_string() || !joined_path.is_string() || joined_path.get<std::string>().empty()) {
                continue;
            }
            const fs::path joined_file = platform::path_of_utf8(joined_path.get<std::string>());
            std::error_code file_error;
            const std::string primary_key = clip_key(platform::path_of_utf8(primary.get<std::string>()));
            if (!fs::is_regular_file(joined_file, file_error) || !listed.count(primary_key)) {
                continue;
            }
            represented.insert(primary_key);
            const std::string key = clip_key(joined_file);
            if (joined_keys.insert(key).second) {
                joined.emplace_back(key, fs::absolute(joined_file, file_error));
            }
        }
    }
    if (represented.empty()) {
        return clips;
    }
    std::vector<fs::path> result;
    std::set<std::string> taken;
    for (const fs::path& clip : clips) {
        const std::string key = clip_key(clip);
        if (!represented.count(key)) {
            result.push_back(clip);
            taken.insert(key);
        }
    }
    for (const auto& [key, path] : joined) {
        if (taken.insert(key).second) {
            result.push_back(path);
        }
    }
    if (log) {
        log("Scenario metadata: preferred joined chain videos and skipped " + std::to_string(represented.size()) +
            " represented segment(s).");
    }
    std::stable_sort(result.begin(), result.end(), name_less);
    return result;
}

std::optional<fs::path> merge_logo(const std::string& brand, const fs::path& overlays_dir)
{
    return brand == BRAND_NONE ? std::nullopt : brand_files_for_branding(brand, overlays_dir).logo;
}

fs::path expected_merge_logo(const std::string& brand, const fs::path& overlays_dir)
{
    return overlays_dir /
           platform::path_of_utf8(brand == BUILT_IN_BRAND ? std::string("larkmoor.png") : brand + LOGO_SUFFIX);
}

std::optional<fs::path> prepare_first_clip(const std::vector<fs::path>& encoded, const fs::path& output, int width,
                                           int height, const std::string& brand, const std::string& title,
                                           const fs::path& overlays_dir, const JobContext& context)
{
    if (brand == BRAND_NONE) {
        context.log("Brand None selected: merging encoded clips as-is.");
        return std::nullopt;
    }
    const std::optional<fs::path> found = merge_logo(brand, overlays_dir);
    if (!found) {
        context.log("WARN: overlay not found for " + brand + ": " +
                    platform::display_path(expected_merge_logo(brand, overlays_dir)) +
                    ". Merging without intro overlay.");
        return std::nullopt;
    }
    const fs::path& logo = *found;
    const auto font = platform::serif_font_file();
    if (!font) {
        throw MediaError("No serif font found for the title. Install Liberation Serif or DejaVu Serif.");
    }
    const std::string graph = title_graph(title_layout(width, height, png_size(logo)), title, *font);
    context.log("Adding " + brand + " overlay/title to first clip");
    run_process(
        h264_args({"-y", "-i", encoded.front(), "-i", logo, "-filter_complex", graph, "-map", "[outv]"}, output),
        run_options(context, ENCODE_TIMEOUT));
    return output;
}

void merge_files(const std::vector<fs::path>& clips, const fs::path& output, int fps, int cross_x,
                 const std::string& brand, const JobContext& context)
{
    if (clips.size() == 1) {
        std::vector<Arg> args{"-y", "-i", clips.front(), "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2"};
        args.insert(args.end(), RESULT_TAG_ARGS.begin(), RESULT_TAG_ARGS.end());
        run_process(h264_args(args, output), run_options(context, MERGE_TIMEOUT));
        return;
    }
    const double fade = crossfade_seconds(cross_x, fps);
    std::vector<double> durations;
    std::vector<Arg> args{"-y"};
    for (const fs::path& clip : clips) {
        durations.push_back(get_video_info(clip).duration);
        args.insert(args.end(), {"-i", clip});
    }
    const CrossfadeGraph chain = crossfade_graph(durations, fade);
    args.insert(args.end(), {"-filter_complex", chain.graph, "-map", chain.output_label});
    args.insert(args.end(), RESULT_TAG_ARGS.begin(), RESULT_TAG_ARGS.end());
    for (const auto& [k, seconds] : chain.shortened) {
        context.log("Clip " + std::to_string(k + 1) + " (" + name_of(clips[k]) + ") is shorter than the " +
                    six_decimals(fade) + " s crossfade: fading over " + six_decimals(seconds) + " s instead.");
    }
    context.log("Merging " + std::to_string(clips.size()) + " encoded files (" + brand + ")");
    run_process(h264_args(args, output), run_options(context, MERGE_TIMEOUT));
}

void add_audio(const fs::path& video, const fs::path& audio, const fs::path& output, const JobContext& context)
{
    const double seconds = get_video_info(video).duration;
    context.log("Adding audio");
    run_process(ffmpeg_args({"-y",
                             "-i",
                             video,
                             "-i",
                             audio,
                             "-filter_complex",
                             audio_graph(seconds),
                             "-map",
                             "0:v:0",
                             "-map",
                             "[audio]",
                             "-c:v",
                             "copy",
                             "-c:a",
                             "aac",
                             "-b:a",
                             "192k",
                             "-shortest",
                             RESULT_TAG_ARGS[0],
                             RESULT_TAG_ARGS[1],
                             "-f",
                             "mp4",
                             output}),
                run_options(context, AUDIO_TIMEOUT));
}

VerifiedVideo verify_final_output(const fs::path& path, int width, int height, int fps, bool audio_expected,
                                  const LogFn& log)
{
    std::error_code error;
    if (!fs::exists(path, error)) {
        throw MediaError("Final output was not created: " + platform::display_path(path));
    }
    if (fs::is_regular_file(path, error) && fs::file_size(path, error) == 0) {
        throw MediaError("Final output is empty: " + platform::display_path(path));
    }
    const VideoInfo info = get_video_info(path);
    std::vector<std::string> problems;
    if (info.width != width || info.height != height) {
        problems.push_back("expected " + std::to_string(width) + "x" + std::to_string(height) + ", found " +
                           std::to_string(info.width) + "x" + std::to_string(info.height));
    }
    if (std::abs(info.fps - fps) > 0.05) {
        problems.push_back("expected " + std::to_string(fps) + " FPS, found " + fixed_text(info.fps, 3) + " FPS");
    }
    if (info.duration <= 0) {
        problems.push_back("video duration is zero");
    }
    const auto audio_text = [](bool audio) { return audio ? "an audio stream" : "no audio stream"; };
    if (info.has_audio != audio_expected) {
        problems.push_back(std::string("expected ") + audio_text(audio_expected) + ", found " +
                           audio_text(info.has_audio));
    }
    if (!problems.empty()) {
        std::string joined;
        for (const std::string& problem : problems) {
            joined += (joined.empty() ? "" : "; ") + problem;
        }
        throw MediaError("Final output verification failed for " + name_of(path) + ": " + joined);
    }
    if (log) {
        log("Verified final output: " + name_of(path) + " (" + std::to_string(info.width) + "x" +
            std::to_string(info.height) + ", " + fixed_text(info.fps, 3) + " FPS, " + fixed_text(info.duration, 2) +
            "s, " + (info.has_audio ? "audio" : "no audio") + ")");
    }
    return {path, info.width, info.height, info.fps, info.duration, info.has_audio};
}

MergeResult run_encode_merge(const MergeJob& job, const JobContext& context)
{
    std::error_code error;
    if (job.source_folder.empty() || !fs::is_directory(job.source_folder, error)) {
        throw MediaError("Select a valid source folder.");
    }
    // Absolute paths keep a file name that starts with "-" from reading as
    // an ffmpeg option.
    const fs::path source = fs::absolute(job.source_folder).lexically_normal();
    const std::string title = trim_whitespace(job.title);
    if (character_count(title) < 3) {
        throw MediaError("Title must be at least 3 characters.");
    }
    // The result is named after the title, and a file name holds at most 255
    // bytes; the working names add a few more.
    if (safe_name(title).size() > MAX_TITLE_NAME_BYTES) {
        throw MediaError("Title is too long for a file name: shorten it to at most " +
                         std::to_string(MAX_TITLE_NAME_BYTES) + " letters (fewer for letters beyond A to Z).");
    }
    if (job.width < 1 || job.height < 1 || job.fps < 1) {
        throw MediaError("Width, height and FPS must be whole numbers above 0.");
    }
    // Checked before any work: x264 takes no odd side in 4:2:0 colour and no
    // side above 16384, and would fail only after every clip was encoded.
    for (const auto& [side, value] : {std::pair<const char*, int>{"width", job.width}, {"height", job.height}}) {
        if (value % 2 != 0) {
            throw MediaError(std::string("The ") + side + " " + std::to_string(value) +
                             " is odd: H.264 video in 4:2:0 colour needs an even width and height.");
        }
        if (value > MAX_H264_SIDE) {
            throw MediaError(std::string("The ") + side + " " + std::to_string(value) +
                             " is too large: H.264 video takes at most " + std::to_string(MAX_H264_SIDE) +
                             " pixels a side.");
        }
    }
    const int cross_x = std::max(0, job.cross_x);
    const int truncate = std::max(0, job.truncate);

    // Results of earlier runs lie in the folder too; merged again they would
    // repeat the whole video.
    std::vector<fs::path> listed;
    for (const fs::path& clip : list_source_clips(source)) {
        if (is_merge_result(clip)) {
            context.log("Skipping " + name_of(clip) + ": it is the result of an earlier merge.");
        } else {
            listed.push_back(clip);
        }
    }
    std::vector<fs::path> clips = scenario_preferred_files(listed, job.scenario_runs_dir, context.log);
    if (clips.empty()) {
        throw MediaError("No mp4 files found in source folder.");
    }
    context.log("Source: " + platform::display_path(source));
    context.log("Found " + std::to_string(clips.size()) + " mp4 file(s).");

    const std::string audio_text = trim_whitespace(job.audio_path);
    const fs::path audio = audio_text.empty() ? fs::path() : fs::absolute(platform::path_of_utf8(audio_text));
    if (!audio_text.empty() && (!fs::is_regular_file(audio, error) || !has_audio_stream(audio))) {
        throw MediaError("Select a valid audio file or clear the Audio file field.");
    }

    const std::string name = safe_name(title);
    const fs::path result = source / platform::path_of_utf8(name + ".mp4");
    const fs::path silent = source / platform::path_of_utf8(name + ".noaudio.mp4");
    // The result and the silent merge are written over whatever has their
    // names: never over a clip this run reads.
    for (const fs::path& clip : clips) {
        const bool is_result = fs::equivalent(clip, result, error);
        const bool is_silent = !audio.empty() && fs::equivalent(clip, silent, error);
        if (is_result || is_silent) {
            throw MediaError("The title \"" + title + "\" would overwrite the source clip " + name_of(clip) +
                             ". Choose another title.");
        }
    }
    const bool branding = job.brand != BRAND_NONE && merge_logo(job.brand, job.overlays_dir).has_value();
    if (branding && !platform::serif_font_file()) {
        throw MediaError("No serif font found for the title. Install Liberation Serif or DejaVu Serif.");
    }

    const fs::path folder =
        encoded_folder(source, platform::local_time_text("%Y-%m-%d"), job.width, job.height, job.fps);
    StagedFiles staged;
    try {
        if (!fs::create_directory(folder, error) && error) {
            throw MediaError("Cannot create the folder " + platform::display_path(folder) + ": " + error.message());
        }
        std::vector<fs::path> finals = encoded_names(clips, folder);
        std::vector<fs::path> encoded;
        for (const fs::path& final : finals) {
            encoded.push_back(staged.stage(final));
        }
        encode_clips(clips, encoded, encode_filter(job.width, job.height, job.fps, truncate),
                     encode_workers(job.parallel_encodes), context);
        keep_clips_with_frames(clips, encoded, finals, job.fps, context.log);

        const std::string& brand = job.brand;
        std::vector<fs::path> merge_list;
        const fs::path branded_work =
            brand == BRAND_NONE ? fs::path() : staged.stage(branded_clip_path(folder, brand, finals.front()));
        const std::optional<fs::path> branded =
            prepare_first_clip(encoded, branded_work, job.width, job.height, brand, title, job.overlays_dir, context);
        if (branded) {
            merge_list.push_back(*branded);
            const bool duplicate = job.brand_intro_mode == INTRO_DUPLICATE_FIRST;
            merge_list.insert(merge_list.end(), encoded.begin() + (duplicate ? 0 : 1), encoded.end());
        } else {
            merge_list = encoded;
        }

        const fs::path result_work = staged.stage(result);
        if (audio.empty()) {
            merge_files(merge_list, result_work, job.fps, cross_x, brand, context);
        } else {
            staged.scratch(silent);
            merge_files(merge_list, silent, job.fps, cross_x, brand, context);
            add_audio(silent, audio, result_work, context);
            fs::remove(silent);
        }
        if (context.cancel.is_set()) {
            // A stop that came after the last step still means "stopped".
            throw MediaError("Process cancelled.");
        }
        staged.promote_all(true);
        context.progress(95, "Verifying final output");
        MergeResult merged{result,
                           verify_final_output(result, job.width, job.height, job.fps, !audio.empty(), context.log)};
        context.progress(100, "Merged " + brand);
        return merged;
    } catch (...) {
        if (context.cancel.is_set()) {
            staged.discard_all(folder);
        } else {
            staged.promote_all(false);
        }
        throw;
    }
}

}  // namespace qmr
