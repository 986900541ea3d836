#include "engines/encode_merge/encode_merge.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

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
#include "engines/media/mp4_boxes.h"
#include "engines/media/step_progress.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// With ".mp4" added, 200 bytes of title leave 51 of the 255 for the working suffix.
constexpr std::size_t MAX_TITLE_NAME_BYTES = 200;

// Limits in seconds, each for a single ffmpeg call and not for the run as a whole.
constexpr double ENCODE_TIMEOUT = 1800;
constexpr double MERGE_TIMEOUT = 3600;
constexpr double AUDIO_TIMEOUT = 1800;
constexpr int MAX_H264_SIDE = 16384;
// A run's metadata is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t METADATA_MAX_BYTES = 64 * 1024 * 1024;

// The encoder settings every written video shares.
const std::vector<Arg> H264_OUTPUT{"-c:v",     "libx264", "-preset",   "medium",     "-crf", "18",
                                   "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-an"};

// Clamps instead of wrapping: a stored width of 3000000000 becomes 2147483647, which the job
// checks refuse, where a wrapped number might pass for a real size.
int saturated_int(long long value) { return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX)); }

int whole_or(const Json& section, const char* key, int fallback)
{
    return saturated_int(whole_number_or(section.value(key, Json()), fallback));
}

// The fallback stands in only for a missing key; a value that is present goes through text_value,
// whatever its type.
std::string text_or(const Json& section, const char* key, const std::string& fallback)
{
    return section.contains(key) ? text_value(section[key]) : fallback;
}

std::string name_of(const fs::path& path) { return platform::utf8_of(path.filename()); }

// Without a flag of its own a call listens to the job's stop flag; encode_clips passes the pool's
// flag, so that one failing encode also halts the others. Only the address is stored, so the flag
// must outlive the process run.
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

// Exactly two arguments, an option and its value: add_audio takes them by index. is_merge_result
// looks for the same comment text, so writing and reading must change together.
const std::vector<Arg> RESULT_TAG_ARGS{"-metadata", std::string("comment=") + MERGE_RESULT_TAG};

// The key by which a clip and a metadata path are compared: absolute and
// resolved, and in lower case where the file system ignores case.
std::string clip_key(const fs::path& path)
{
    // Links and ".." are resolved, so two spellings of one file give one key. If resolving fails,
    // the absolute path is tidied as text only, and a link then keeps its own key.
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) {
        resolved = fs::absolute(path, error).lexically_normal();
    }
    const std::string text = platform::utf8_of(resolved);
    return platform::IS_WINDOWS ? lower_ascii(text) : text;
}

// Names that differ only in case compare as equal, so the callers use a stable sort to keep their
// order.
bool name_less(const fs::path& a, const fs::path& b) { return lower_ascii(name_of(a)) < lower_ascii(name_of(b)); }

// The files of one run, each written under a working name and moved to its
// own name when the run ends without a stop; a stop removes the working
// files and leaves whatever had the final names before.
class StagedFiles {
public:
    // The working name to write `final` under.
    fs::path stage(const fs::path& final)
    {
        // The pair is recorded before the file exists, so promote_all and discard_all both have to
        // cope with names that were never written.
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
        // Goes through the files in the order they were staged. Missing working files are passed
        // over: their encode failed, was dropped or never ran. A strict call throws at the first
        // refused move and leaves the list as it is, so a second, lenient call can still move the
        // rest; those already moved no longer exist under their working names and are skipped.
        // Scratch files are not touched.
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
        // After a successful promote_all the list is empty, so a stop that comes later removes no
        // finished file.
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

// One clip on its way through the run: the source, the working and the
// final name of its normalised copy, the length the copy should have (for
// the bar) and the length it has once written (0: no frame of it is left).
struct MergeClip {
    fs::path source;
    fs::path work;
    fs::path final;
    double expected_seconds = 0;
    double seconds = 0;
};

// The length of a normalised copy, or 0 when it holds no video: a clip
// shorter than one frame at the output rate (a single frame at a higher
// rate, or no more than `truncate` frames) keeps no frame, and ffmpeg then
// writes a file without video, which no join can take.
double encoded_length(const fs::path& file)
{
    // The clips this run writes are MP4 files whose header says this; ffprobe
    // is asked only about one that is not the usual kind.
    if (const auto movie = read_mp4_movie(file)) {
        const Mp4Track* video = movie->first_track("vide");
        if (video && video->width > 0 && video->samples > 0) {
            return movie->duration;
        }
    }
    const VideoInfo info = get_video_info(file);
    return info.width > 0 && info.duration > 0 ? info.duration : 0.0;
}

// What the encodes and the work that follows them share: the clips written
// so far, and whether the encodes have ended.
class EncodedSoFar {
public:
    explicit EncodedSoFar(std::size_t count) : written_(count, false) {}

    void written(std::size_t i)
    {
        std::lock_guard lock(mutex_);
        written_[i] = true;
        changed_.notify_all();
    }
    void ended()
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // Waits until clip i is written (true) or will not be (false).
    bool wait_for(std::size_t i, const CancelFlag& stop)
    {
        std::unique_lock lock(mutex_);
        while (!written_[i] && !ended_ && !stop.is_set()) {
            changed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return written_[i];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> written_;
    bool ended_ = false;
};

// The normalising encodes. They are independent of each other, so up to
// `workers` of them run at once; each is the same command as in a run one
// after the other, so the encoded files are the same. A failure stops the
// others (their cut-short files are removed). The bar moves through 0-50
// as the clips are written.
void encode_clips(const std::vector<MergeClip>& clips, const std::string& filter, int workers, EncodedSoFar& so_far,
                  const CancelFlag& outer, const JobContext& context)
{
    const std::size_t total = clips.size();
    StepProgress bar(context.progress, total, 0, 50);
    std::mutex mutex;
    std::size_t done = 0;
    const auto encode = [&](std::size_t i, const CancelFlag& halt) {
        const std::string name = name_of(clips[i].source);
        context.log("Encoding " + name);
        RunOptions options = run_options(context, ENCODE_TIMEOUT, &halt);
        options.progress = bar.part(i);
        options.progress_span = StepProgress::span(clips[i].expected_seconds, "Encoding " + name);
        try {
            run_process(h264_args({"-y", "-i", clips[i].source, "-vf", filter}, clips[i].work), options);
        } catch (...) {
            // Cut short: not a result.
            std::error_code ignored;
            fs::remove(clips[i].work, ignored);
            throw;
        }
        so_far.written(i);
        std::lock_guard lock(mutex);
        ++done;
        bar.finish(i, "Encoded " + std::to_string(done) + "/" + std::to_string(total));
    };
    run_on_workers({total, workers, "encode", &outer}, encode);
}

// What follows each written clip, in the clips' order, beside the encodes
// still running: its length, a line for each clip left out, and the title
// on the first clip that has a frame, so that the join can start as soon as
// the last clip is written.
void follow_encodes(std::vector<MergeClip>& clips, int fps, EncodedSoFar& so_far, const CancelFlag& stop,
                    const std::function<void(const MergeClip&, const JobContext&)>& first_kept,
                    const JobContext& context)
{
    bool first = true;
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (!so_far.wait_for(i, stop)) {
            return;  // the encodes ended early; they raise why
        }
        clips[i].seconds = encoded_length(clips[i].work);
        if (clips[i].seconds <= 0) {
            context.log("Skipping " + name_of(clips[i].source) + ": no frame of it is left at " + std::to_string(fps) +
                        " FPS.");
            std::error_code ignored;
            fs::remove(clips[i].work, ignored);
        } else if (std::exchange(first, false) && first_kept) {
            first_kept(clips[i], JobContext{stop, context.log, {}});
        }
    }
}

// The encodes and what follows them, side by side; then the clips left out
// are dropped. Raises the first failure once both sides ended.
void encode_and_follow(std::vector<MergeClip>& clips, const std::string& filter, int workers, int fps,
                       const std::function<void(const MergeClip&, const JobContext&)>& first_kept,
                       const JobContext& context)
{
    // Lines from several threads reach the job one at a time.
    std::mutex mutex;
    const JobContext shared{context.cancel,
                            [&](const std::string& line) {
                                std::lock_guard lock(mutex);
                                context.log(line);
                            },
                            [&](int value, const std::string& text) {
                                std::lock_guard lock(mutex);
                                context.progress(value, text);
                            }};
    EncodedSoFar so_far(clips.size());
    // Without a second thread the encodes run first and the rest after them.
    run_on_workers({2, 2, "merge", &context.cancel}, [&](std::size_t side, const CancelFlag& stop) {
        if (side == 1) {
            follow_encodes(clips, fps, so_far, stop, first_kept, shared);
            return;
        }
        try {
            encode_clips(clips, filter, workers, so_far, stop, shared);
        } catch (...) {
            so_far.ended();
            throw;
        }
        so_far.ended();
    });
    if (context.cancel.is_set()) {
        throw MediaError("Process cancelled.");
    }
    clips.erase(std::remove_if(clips.begin(), clips.end(), [](const MergeClip& clip) { return clip.seconds <= 0; }),
                clips.end());
    if (clips.empty()) {
        throw MediaError("No frame is left of any clip at " + std::to_string(fps) + " FPS.");
    }
}

// Whether ffprobe finds a sound stream in the file; a file it cannot read has
// none.
bool has_audio_stream(const fs::path& file)
{
    // The selector "a" limits the probe to sound streams, so an empty list means there are none.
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
    // Zero or a negative number means one worker for each thread that machine_threads reports.
    if (wanted > 0) {
        return wanted;
    }
    return machine_threads();
}

}  // namespace

MergeJob merge_job_from_section(const Json& section)
{
    // Anything but an object is treated as an empty section, so the job keeps its defaults. The
    // sizes are not checked here; run_encode_merge does that.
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

// A 1920x1080 job at 30 FPS gives "{date}_1920_1080_30", so runs with the same date, size and rate
// share a folder.
fs::path encoded_folder(const fs::path& source_folder, const std::string& date, int width, int height, int fps)
{
    return source_folder / platform::path_of_utf8(date + "_" + std::to_string(width) + "_" + std::to_string(height) +
                                                  "_" + std::to_string(fps));
}

std::vector<fs::path> list_source_clips(const fs::path& folder)
{
    // Looks at the folder itself, not below it. A folder that cannot be opened gives an empty
    // list, and an error on the way ends the listing with the clips found so far. Each entry has
    // its own error code, so one unreadable entry is skipped without ending the loop.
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

// Joined videos can come from other folders, so two clips may share a name. Names are compared in
// lower case: "a.mp4" followed by "A.mp4" gives "a.mp4" and "A (2).mp4", and a third would get
// "(3)". Each result stands at the index of its clip.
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

namespace {

// The events of a scenario run's metadata file; none when it cannot be
// read or is not a run's metadata.
Json run_events(const fs::path& metadata)
{
    Json document;
    try {
        document = parse_json_text(read_file_bytes(metadata, METADATA_MAX_BYTES));
    } catch (const std::exception&) {
        return Json::array();
    }
    const Json run = document.is_object() ? document.value("run", Json::object()) : Json();
    const Json events = run.is_object() ? run.value("events", Json::array()) : Json();
    return events.is_array() ? events : Json::array();
}

// What the scenario runs say of the listed clips: the clips (by key) that a
// joined chain video stands for, and those joined videos (by key, once
// each, in the order met).
struct JoinedChains {
    std::set<std::string> represented;
    std::vector<std::pair<std::string, fs::path>> joined;
};

void add_joined_chain(const Json& event, const std::set<std::string>& listed, JoinedChains& chains,
                      std::set<std::string>& joined_keys)
{
    if (!event.is_object() || !truthy(event.value("represented_by_joined_output", Json()))) {
        return;
    }
    const Json primary = event.value("primary_video_path", Json());
    const Json joined_path = event.value("joined_output_path", Json());
    if (!primary.is_string() || !joined_path.is_string() || joined_path.get<std::string>().empty()) {
        return;
    }
    const fs::path joined_file = platform::path_of_utf8(joined_path.get<std::string>());
    std::error_code file_error;
    const std::string primary_key = clip_key(platform::path_of_utf8(primary.get<std::string>()));
    if (!fs::is_regular_file(joined_file, file_error) || !listed.count(primary_key)) {
        return;
    }
    chains.represented.insert(primary_key);
    const std::string key = clip_key(joined_file);
    if (joined_keys.insert(key).second) {
        chains.joined.emplace_back(key, fs::absolute(joined_file, file_error));
    }
}

JoinedChains joined_chains(const std::vector<fs::path>& clips, const fs::path& runs_dir)
{
    std::set<std::string> listed;
    for (const fs::path& clip : clips) {
        listed.insert(clip_key(clip));
    }
    JoinedChains chains;
    std::set<std::string> joined_keys;
    std::error_code error;
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(runs_dir, options, error), end; !error && it != end; it.increment(error)) {
        std::error_code kind_error;
        if (it->path().filename() != "metadata.json" || !it->is_regular_file(kind_error)) {
            continue;
        }
        for (const Json& event : run_events(it->path())) {
            add_joined_chain(event, listed, chains, joined_keys);
        }
    }
    return chains;
}

}  // namespace

std::vector<fs::path> scenario_preferred_files(const std::vector<fs::path>& clips, const fs::path& runs_dir,
                                               const LogFn& log)
{
    std::error_code error;
    if (clips.empty() || !fs::is_directory(runs_dir, error)) {
        return clips;
    }
    const JoinedChains chains = joined_chains(clips, runs_dir);
    if (chains.represented.empty()) {
        return clips;
    }
    std::vector<fs::path> result;
    std::set<std::string> taken;
    for (const fs::path& clip : clips) {
        const std::string key = clip_key(clip);
        if (!chains.represented.count(key)) {
            result.push_back(clip);
            taken.insert(key);
        }
    }
    for (const auto& [key, path] : chains.joined) {
        if (taken.insert(key).second) {
            result.push_back(path);
        }
    }
    if (log) {
        log("Scenario metadata: preferred joined chain videos and skipped " +
            std::to_string(chains.represented.size()) + " represented segment(s).");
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

std::optional<fs::path> prepare_first_clip(const fs::path& first_encoded, const fs::path& output, int width, int height,
                                           const std::string& brand, const std::string& title,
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
    run_process(h264_args({"-y", "-i", first_encoded, "-i", logo, "-filter_complex", graph, "-map", "[outv]"}, output),
                run_options(context, ENCODE_TIMEOUT));
    return output;
}

void merge_files(const std::vector<fs::path>& clips, const std::vector<double>& seconds, const fs::path& output,
                 int fps, int cross_x, const std::string& brand, int from, int to, const JobContext& context)
{
    RunOptions options = run_options(context, MERGE_TIMEOUT);
    options.progress = context.progress;
    if (clips.size() == 1) {
        std::vector<Arg> args{"-y", "-i", clips.front(), "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2"};
        args.insert(args.end(), RESULT_TAG_ARGS.begin(), RESULT_TAG_ARGS.end());
        options.progress_span = {seconds.front(), from, to, "Writing the video"};
        run_process(h264_args(args, output), options);
        return;
    }
    const double fade = crossfade_seconds(cross_x, fps);
    std::vector<Arg> args{"-y"};
    for (const fs::path& clip : clips) {
        args.insert(args.end(), {"-i", clip});
    }
    const CrossfadeGraph chain = crossfade_graph(seconds, fade);
    args.insert(args.end(), {"-filter_complex", chain.graph, "-map", chain.output_label});
    args.insert(args.end(), RESULT_TAG_ARGS.begin(), RESULT_TAG_ARGS.end());
    for (const auto& [k, shortened] : chain.shortened) {
        context.log("Clip " + std::to_string(k + 1) + " (" + name_of(clips[k]) + ") is shorter than the " +
                    six_decimals(fade) + " s crossfade: fading over " + six_decimals(shortened) + " s instead.");
    }
    const std::string merging = "Merging " + std::to_string(clips.size()) + " encoded files";
    context.log(merging + " (" + brand + ")");
    options.progress_span = {chain.duration, from, to, merging};
    run_process(h264_args(args, output), options);
}

void add_audio(const fs::path& video, const fs::path& audio, const fs::path& output, int from, int to,
               const JobContext& context)
{
    const auto movie = read_mp4_movie(video);
    const double seconds = movie ? movie->duration : get_video_info(video).duration;
    context.log("Adding audio");
    RunOptions options = run_options(context, AUDIO_TIMEOUT);
    options.progress = context.progress;
    options.progress_span = {seconds, from, to, "Adding audio"};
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
                options);
}

// A missing or empty file fails at once. Differences in size, rate, length and sound are collected
// first, so a single message names them together.
VerifiedVideo verify_final_output(const fs::path& path, int width, int height, int fps, bool audio_expected,
                                  const LogFn& log)
{
    std::error_code error;
    if (!fs::exists(path, error)) {
        throw MediaError("Final output was not created: " + platform::display_path(path));
    }
    // If the size cannot be read, file_size returns its largest value, not 0, and the check goes
    // on to the probe.
    if (fs::is_regular_file(path, error) && fs::file_size(path, error) == 0) {
        throw MediaError("Final output is empty: " + platform::display_path(path));
    }
    const VideoInfo info = get_video_info(path);
    std::vector<std::string> problems;
    if (info.width != width || info.height != height) {
        problems.push_back("expected " + std::to_string(width) + "x" + std::to_string(height) + ", found " +
                           std::to_string(info.width) + "x" + std::to_string(info.height));
    }
    // The tolerance accepts 29.97 for 30 (off by 0.03) but not 59.94 for 60 (off by 0.06).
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

namespace {

// The job's values once checked: what the run works with.
struct CheckedJob {
    fs::path source;
    std::string title;
    int cross_x = 0;
    int truncate = 0;
    fs::path audio;
};

// Every check that needs no clip, before any work: the folder, the title,
// the format x264 can write.
CheckedJob check_job(const MergeJob& job)
{
    std::error_code error;
    if (job.source_folder.empty() || !fs::is_directory(job.source_folder, error)) {
        throw MediaError("Select a valid source folder.");
    }
    CheckedJob checked;
    // Absolute paths keep a file name that starts with "-" from reading as
    // an ffmpeg option.
    checked.source = fs::absolute(job.source_folder).lexically_normal();
    checked.title = trim_whitespace(job.title);
    if (character_count(checked.title) < 3) {
        throw MediaError("Title must be at least 3 characters.");
    }
    // The result is named after the title, and a file name holds at most 255
    // bytes; the working names add a few more.
    if (safe_name(checked.title).size() > MAX_TITLE_NAME_BYTES) {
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
    checked.cross_x = std::max(0, job.cross_x);
    checked.truncate = std::max(0, job.truncate);
    return checked;
}

// A source clip as probed once: whether it is an earlier result, and its
// length (0 when unknown).
struct SourceFacts {
    bool is_result = false;
    double seconds = 0;
};

// What a source's header says: an MP4 whose header does not hold the
// result's tag anywhere is no result, and the header gives its length. None
// when ffprobe must be asked.
std::optional<SourceFacts> facts_from_header(const fs::path& file)
{
    if (const auto movie = read_mp4_movie(file); movie && !movie->mentions(MERGE_RESULT_TAG)) {
        return SourceFacts{false, movie->duration};
    }
    return std::nullopt;
}

SourceFacts probed_facts(const fs::path& file)
{
    try {
        const Json probe = ffprobe_json(file, "format=duration:format_tags=comment");
        const Json format = probe.is_object() ? probe.value("format", Json::object()) : Json::object();
        const Json tags = format.is_object() ? format.value("tags", Json::object()) : Json::object();
        SourceFacts facts;
        facts.is_result = tags.is_object() && tags.value("comment", Json()) == Json(MERGE_RESULT_TAG);
        const Json duration = format.is_object() ? format.value("duration", Json()) : Json();
        facts.seconds = duration.is_string() ? real_number_text(duration.get<std::string>()).value_or(0.0) : 0.0;
        return facts;
    } catch (const MediaError&) {
        return {};  // unreadable: a clip like any other, and its encode says why
    }
}

// The music file the job names, absolute; empty for none.
fs::path audio_file(const MergeJob& job)
{
    const std::string text = trim_whitespace(job.audio_path);
    return text.empty() ? fs::path() : fs::absolute(platform::path_of_utf8(text));
}

// The clips to merge, each with the length its normalised copy should have:
// the folder's clips (results of earlier runs left out: merged again they
// would repeat the whole video), with scenario segments replaced by their
// joined videos. The clips, and the music file when there is one (whether
// it holds sound goes to `audio_has_sound`), are probed side by side.
std::vector<MergeClip> source_clips(const fs::path& source, const MergeJob& job, int truncate, const fs::path& audio,
                                    bool& audio_has_sound, const JobContext& context)
{
    const std::vector<fs::path> listed = list_source_clips(source);
    // The headers first, on this thread (a few small reads each); ffprobe,
    // side by side, only for the files whose header does not tell.
    std::vector<SourceFacts> facts(listed.size());
    std::vector<std::size_t> unknown;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (const auto known = facts_from_header(listed[i])) {
            facts[i] = *known;
        } else {
            unknown.push_back(i);
        }
    }
    const auto music = audio.empty() ? std::nullopt : read_mp4_movie(audio);
    audio_has_sound = music && music->first_track("soun");
    const bool probe_audio = !audio.empty() && !audio_has_sound;
    const std::size_t probes = unknown.size() + (probe_audio ? 1 : 0);
    if (probes > 0) {
        run_on_workers({probes, machine_threads(), "probe", &context.cancel}, [&](std::size_t i, const CancelFlag&) {
            if (i < unknown.size()) {
                facts[unknown[i]] = probed_facts(listed[unknown[i]]);
                return;
            }
            std::error_code error;
            audio_has_sound = fs::is_regular_file(audio, error) && has_audio_stream(audio);
        });
    }
    if (context.cancel.is_set()) {
        throw MediaError("Process cancelled.");  // some files were never probed
    }
    std::vector<fs::path> kept;
    std::map<fs::path, double> seconds;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (facts[i].is_result) {
            context.log("Skipping " + name_of(listed[i]) + ": it is the result of an earlier merge.");
        } else {
            kept.push_back(listed[i]);
            seconds[listed[i]] = facts[i].seconds;
        }
    }
    const std::vector<fs::path> preferred = scenario_preferred_files(kept, job.scenario_runs_dir, context.log);
    if (preferred.empty()) {
        throw MediaError("No mp4 files found in source folder.");
    }
    std::vector<MergeClip> clips;
    for (const fs::path& clip : preferred) {
        const auto known = seconds.find(clip);
        const double length = known == seconds.end() ? 0.0 : known->second;
        clips.push_back({clip, {}, {}, std::max(0.0, length - static_cast<double>(truncate) / job.fps), 0.0});
    }
    return clips;
}

// The result and the silent merge are written over whatever has their
// names: never over a clip this run reads.
void refuse_overwriting_a_clip(const std::vector<MergeClip>& clips, const fs::path& result, const fs::path& silent,
                               const CheckedJob& checked)
{
    std::error_code error;
    for (const MergeClip& clip : clips) {
        const bool is_result = fs::equivalent(clip.source, result, error);
        const bool is_silent = !checked.audio.empty() && fs::equivalent(clip.source, silent, error);
        if (is_result || is_silent) {
            throw MediaError("The title \"" + checked.title + "\" would overwrite the source clip " +
                             name_of(clip.source) + ". Choose another title.");
        }
    }
}

// The join's inputs: the branded first clip (when there is one) in front of
// the encoded clips, or in place of the first.
std::pair<std::vector<fs::path>, std::vector<double>> merge_inputs(const std::vector<MergeClip>& clips,
                                                                   const std::optional<MergeClip>& branded,
                                                                   const std::string& intro_mode)
{
    std::vector<fs::path> files;
    std::vector<double> seconds;
    if (branded) {
        files.push_back(branded->work);
        seconds.push_back(branded->seconds);
    }
    const bool skip_first = branded && intro_mode != INTRO_DUPLICATE_FIRST;
    for (std::size_t i = skip_first ? 1 : 0; i < clips.size(); ++i) {
        files.push_back(clips[i].work);
        seconds.push_back(clips[i].seconds);
    }
    return {files, seconds};
}

// Normalises the clips, brands the first one kept and joins them into the
// result's working name (through the silent merge when music is laid
// under it).
void encode_brand_and_join(std::vector<MergeClip>& clips, const MergeJob& job, const CheckedJob& checked,
                           const fs::path& folder, const fs::path& silent, StagedFiles& staged,
                           const fs::path& result_work, const JobContext& context)
{
    const std::vector<fs::path> finals = encoded_names(
        [&] {
            std::vector<fs::path> sources;
            for (const MergeClip& clip : clips) {
                sources.push_back(clip.source);
            }
            return sources;
        }(),
        folder);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        clips[i].final = finals[i];
        clips[i].work = staged.stage(finals[i]);
    }
    std::optional<MergeClip> branded;
    const auto brand_first = [&](const MergeClip& first, const JobContext& step) {
        const fs::path work =
            job.brand == BRAND_NONE ? fs::path() : staged.stage(branded_clip_path(folder, job.brand, first.final));
        const std::optional<fs::path> written = prepare_first_clip(first.work, work, job.width, job.height, job.brand,
                                                                   checked.title, job.overlays_dir, step);
        if (written) {
            branded = MergeClip{first.source, *written, {}, first.seconds, encoded_length(*written)};
        }
    };
    encode_and_follow(clips, encode_filter(job.width, job.height, job.fps, checked.truncate),
                      encode_workers(job.parallel_encodes), job.fps, brand_first, context);

    const auto [inputs, seconds] = merge_inputs(clips, branded, job.brand_intro_mode);
    if (checked.audio.empty()) {
        merge_files(inputs, seconds, result_work, job.fps, checked.cross_x, job.brand, 50, 95, context);
        return;
    }
    staged.scratch(silent);
    merge_files(inputs, seconds, silent, job.fps, checked.cross_x, job.brand, 50, 85, context);
    add_audio(silent, checked.audio, result_work, 85, 95, context);
    fs::remove(silent);
}

}  // namespace

MergeResult run_encode_merge(const MergeJob& job, const JobContext& context)
{
    CheckedJob checked = check_job(job);
    const fs::path audio = audio_file(job);
    bool audio_has_sound = false;
    std::vector<MergeClip> clips = source_clips(checked.source, job, checked.truncate, audio, audio_has_sound, context);
    context.log("Source: " + platform::display_path(checked.source));
    context.log("Found " + std::to_string(clips.size()) + " mp4 file(s).");
    if (!audio.empty() && !audio_has_sound) {
        throw MediaError("Select a valid audio file or clear the Audio file field.");
    }
    checked.audio = audio;

    const std::string name = safe_name(checked.title);
    const fs::path result = checked.source / platform::path_of_utf8(name + ".mp4");
    const fs::path silent = checked.source / platform::path_of_utf8(name + ".noaudio.mp4");
    refuse_overwriting_a_clip(clips, result, silent, checked);
    std::error_code error;
    const bool branding = job.brand != BRAND_NONE && merge_logo(job.brand, job.overlays_dir).has_value();
    if (branding && !platform::serif_font_file()) {
        throw MediaError("No serif font found for the title. Install Liberation Serif or DejaVu Serif.");
    }

    const fs::path folder =
        encoded_folder(checked.source, platform::local_time_text("%Y-%m-%d"), job.width, job.height, job.fps);
    StagedFiles staged;
    try {
        if (!fs::create_directory(folder, error) && error) {
            throw MediaError("Cannot create the folder " + platform::display_path(folder) + ": " + error.message());
        }
        encode_brand_and_join(clips, job, checked, folder, silent, staged, staged.stage(result), context);
        if (context.cancel.is_set()) {
            // A stop that came after the last step still means "stopped".
            throw MediaError("Process cancelled.");
        }
        staged.promote_all(true);
        context.progress(95, "Verifying final output");
        MergeResult merged{
            result, verify_final_output(result, job.width, job.height, job.fps, !checked.audio.empty(), context.log)};
        context.progress(100, "Merged " + job.brand);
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
