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
#include "engines/encode_merge/merge_graphs.h"
#include "engines/jobs/worker_pool.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

constexpr double ENCODE_TIMEOUT = 1800;
constexpr double MERGE_TIMEOUT = 3600;
constexpr double AUDIO_TIMEOUT = 1800;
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
    return options;
}

std::vector<std::string> h264_args(std::vector<Arg> args, const fs::path& output)
{
    args.insert(args.end(), H264_OUTPUT.begin(), H264_OUTPUT.end());
    args.emplace_back(output);
    return ffmpeg_args(args);
}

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

// Files a run has made or is about to make, for the clean-up after a stop.
class CreatedFiles {
public:
    void add(const fs::path& path)
    {
        std::lock_guard lock(mutex_);
        files_.push_back(path);
    }
    void remove_all(const fs::path& folder)
    {
        std::lock_guard lock(mutex_);
        std::error_code ignored;
        for (const fs::path& file : files_) {
            fs::remove(file, ignored);
        }
        // Succeeds only when nothing else is left in the folder.
        fs::remove(folder, ignored);
    }

private:
    std::mutex mutex_;
    std::vector<fs::path> files_;
};

// The normalising encodes. They are independent of each other, so up to
// `workers` of them run at once; each is the same command as in a run one
// after the other, so the encoded files are the same. A failure stops the
// others (their cut-short files are removed) and is raised once all ended.
void encode_clips(const std::vector<fs::path>& clips, const std::vector<fs::path>& outputs, const std::string& filter,
                  int workers, const JobContext& context, CreatedFiles& created)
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
            created.add(outputs[i]);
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

std::optional<fs::path> prepare_first_clip(const std::vector<fs::path>& encoded, const fs::path& folder, int width,
                                           int height, const std::string& brand, const std::string& title,
                                           const fs::path& overlays_dir, const JobContext& context)
{
    if (brand == BRAND_NONE) {
        context.log("Brand None selected: merging encoded clips as-is.");
        return std::nullopt;
    }
    // The built-in kit's logo, whatever the brand's name.
    const fs::path logo = overlays_dir / "larkmoor.png";
    std::error_code error;
    if (!fs::is_regular_file(logo, error)) {
        context.log("WARN: overlay not found for " + brand + ": " + platform::display_path(logo) +
                    ". Merging without intro overlay.");
        return std::nullopt;
    }
    const auto font = platform::serif_font_file();
    if (!font) {
        throw MediaError("No serif font found for the title. Install Liberation Serif or DejaVu Serif.");
    }
    // The brand is part of a file name here: only what a name can hold.
    const fs::path output =
        folder / platform::path_of_utf8("_logo_title_" + safe_name(brand) + "_" + name_of(encoded.front()));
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
        run_process(h264_args({"-y", "-i", clips.front(), "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2"}, output),
                    run_options(context, MERGE_TIMEOUT));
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
    context.log("Merging " + std::to_string(clips.size()) + " encoded files (" + brand + ")");
    run_process(h264_args(args, output), run_options(context, MERGE_TIMEOUT));
}

void add_audio(const fs::path& video, const fs::path& audio, const fs::path& output, const JobContext& context)
{
    const double seconds = get_video_info(video).duration;
    context.log("Adding audio");
    run_process(ffmpeg_args({"-y", "-i", video, "-i", audio, "-filter_complex", audio_graph(seconds), "-map", "0:v:0",
                             "-map", "[audio]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-shortest", output}),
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
    if (job.width < 1 || job.height < 1 || job.fps < 1) {
        throw MediaError("Width, height and FPS must be whole numbers above 0.");
    }
    const int cross_x = std::max(0, job.cross_x);
    const int truncate = std::max(0, job.truncate);

    const std::vector<fs::path> clips =
        scenario_preferred_files(list_source_clips(source), job.scenario_runs_dir, context.log);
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
    const bool branding = job.brand != BRAND_NONE && fs::is_regular_file(job.overlays_dir / "larkmoor.png", error);
    if (branding && !platform::serif_font_file()) {
        throw MediaError("No serif font found for the title. Install Liberation Serif or DejaVu Serif.");
    }

    const fs::path folder =
        encoded_folder(source, platform::local_time_text("%Y-%m-%d"), job.width, job.height, job.fps);
    CreatedFiles created;
    try {
        if (!fs::create_directory(folder, error) && error) {
            throw MediaError("Cannot create the folder " + platform::display_path(folder) + ": " + error.message());
        }
        std::vector<fs::path> encoded;
        for (const fs::path& clip : clips) {
            encoded.push_back(folder / clip.filename());
        }
        encode_clips(clips, encoded, encode_filter(job.width, job.height, job.fps, truncate),
                     encode_workers(job.parallel_encodes), context, created);

        const std::string& brand = job.brand;
        std::vector<fs::path> merge_list;
        std::optional<fs::path> branded;
        if (job.brand != BRAND_NONE) {
            // Named before the step so that a stop during it removes it.
            created.add(folder /
                        platform::path_of_utf8("_logo_title_" + safe_name(brand) + "_" + name_of(encoded.front())));
        }
        branded = prepare_first_clip(encoded, folder, job.width, job.height, brand, title, job.overlays_dir, context);
        if (branded) {
            merge_list.push_back(*branded);
            const bool duplicate = job.brand_intro_mode == INTRO_DUPLICATE_FIRST;
            merge_list.insert(merge_list.end(), encoded.begin() + (duplicate ? 0 : 1), encoded.end());
        } else {
            merge_list = encoded;
        }

        created.add(result);
        merge_files(merge_list, result, job.fps, cross_x, brand, context);
        if (!audio.empty()) {
            created.add(silent);
            fs::rename(result, silent);
            add_audio(silent, audio, result, context);
            fs::remove(silent);
        }
        context.progress(95, "Verifying final output");
        MergeResult merged{result,
                           verify_final_output(result, job.width, job.height, job.fps, !audio.empty(), context.log)};
        context.progress(100, "Merged " + brand);
        if (context.cancel.is_set()) {
            // A stop that came after the last step still means "stopped".
            throw MediaError("Process cancelled.");
        }
        return merged;
    } catch (...) {
        if (context.cancel.is_set()) {
            created.remove_all(folder);
        }
        throw;
    }
}

}  // namespace qmr
