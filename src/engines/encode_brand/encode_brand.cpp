#include "engines/encode_brand/encode_brand.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/resources.h"
#include "core/config/settings.h"
#include "engines/encode_brand/working_files.h"
#include "engines/media/process.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

constexpr double INTRO_SECONDS = 4.0;

// Cuts toward zero, also below it: an offset of -2.5 becomes -2, not -3.
int truncated(double value) { return static_cast<int>(std::trunc(value)); }

// Scaled height for a scaled width: the product first, then a real division.
int scaled_height(int width, PixelSize size)
{
    // The product is taken in 64 bits so that a wide frame and a tall picture cannot overflow int.
    // An 800x300 logo scaled to 1440 wide gives 432000 / 800 = 540.
    return truncated(static_cast<double>(static_cast<long long>(width) * size.height) / size.width);
}

std::string n(int value) { return std::to_string(value); }

// One watermark input as a filter chain ending in the given label. The conversion to rgba comes
// first because geq needs an alpha plane, which a picture without transparency lacks; geq then
// keeps the colours and cuts alpha to a fifth, so 255 becomes 51 and clear pixels stay clear.
std::string faint(int input, int width, int height, const std::string& label)
{
    return "[" + n(input) + ":v]format=rgba,scale=" + n(width) + ":" + n(height) +
           ",geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='0.2*alpha(X,Y)'[" + label + "]";
}

}  // namespace

// In a 1920x1080 frame an 800x300 logo becomes 1440x540 at x 240, y 270. Only the width is
// bounded: a square logo becomes 1440x1440 at y -180, and overlay crops what lies outside the
// frame.
FilterGraph logo_filter(int W, int H, const fs::path& logo, PixelSize size, bool is_3d)
{
    if (!is_3d) {
        const int tw = truncated(W * 0.75);
        const int th = scaled_height(tw, size);
        const int x = truncated((W - tw) / 2.0);
        const int y = truncated((H - th) / 2.0);
        return {"[1:v]scale=" + n(tw) + ":" + n(th) + "[logo];[0:v][logo]overlay=" + n(x) + ":" + n(y) +
                    ":format=auto[outv]",
                {logo}};
    }
    // Each eye is laid out as a frame of its own, and the second offset adds the half width. For
    // 1920x1080 and an 800x300 logo: half 960, size 720x270, y 405, x 120 and 1080. The logo is
    // returned twice because the graph reads it as inputs 1 and 2.
    const int half = W / 2;
    const int tw = truncated(half * 0.75);
    const int th = scaled_height(tw, size);
    const int y = truncated((H - th) / 2.0);
    const int x1 = truncated((half - tw) / 2.0);
    const int x2 = truncated(half + (half - tw) / 2.0);
    const std::string scale = "scale=" + n(tw) + ":" + n(th);
    return {"[1:v]" + scale + "[l1];[2:v]" + scale + "[l2];[0:v][l1]overlay=" + n(x1) + ":" + n(y) +
                ":format=auto[tmp];[tmp][l2]overlay=" + n(x2) + ":" + n(y) + ":format=auto[outv]",
            {logo, logo}};
}

// Takes the size from the PNG header, so a logo that cannot be read throws here, before ffmpeg is
// started with it.
FilterGraph logo_filter(int width, int height, const fs::path& logo, bool is_3d)
{
    return logo_filter(width, height, logo, png_size(logo), is_3d);
}

// The returned graph is a continuation: it reads [base], which the caller must have defined, and
// ends in [outv]. first is the ffmpeg input number of the first watermark picture; in 3D the next
// number is used as well.
FilterGraph watermark_filter(int W, int H, const fs::path& watermark, PixelSize size, int first, bool is_3d)
{
    if (!is_3d) {
        // A 400x100 watermark on 1920x1080 is cut to 288x72 and lands at x 1622, y 998; one 200
        // wide keeps its size.
        const int tw = std::min(size.width, truncated(W * 0.15));
        const int th = scaled_height(tw, size);
        const int x = W - tw - 10;
        const int y = H - th - 10;
        // The pipeline loops the picture without end, so shortest=1 is what ends the overlay
        // together with [base]; without it the encode would not finish by itself.
        return {faint(first, tw, th, "wm") + ";[base][wm]overlay=" + n(x) + ":" + n(y) + ":shortest=1[outv]",
                {watermark}};
    }
    // The 15 % limit applies to one eye: with 1920x1080 and a 400x100 picture, half is 960, the
    // size 144x36, y 1034, and x is 806 and 1766. The overlays are chained through [tmpwm], so the
    // second is drawn on the result of the first.
    const int half = W / 2;
    const int tw = std::min(size.width, truncated(half * 0.15));
    const int th = scaled_height(tw, size);
    const int y = H - th - 10;
    const int x1 = half - tw - 10;
    const int x2 = W - tw - 10;
    return {faint(first, tw, th, "w1") + ";" + faint(first + 1, tw, th, "w2") + ";[base][w1]overlay=" + n(x1) + ":" +
                n(y) + ":shortest=1[tmpwm];[tmpwm][w2]overlay=" + n(x2) + ":" + n(y) + ":shortest=1[outv]",
            {watermark, watermark}};
}

FilterGraph watermark_filter(int width, int height, const fs::path& watermark, int first_input, bool is_3d)
{
    return watermark_filter(width, height, watermark, png_size(watermark), first_input, is_3d);
}

// The 3D flag comes from the caller here, while brand_job_from_section reads it from the section.
BrandJob brand_job_from_settings(const SettingsStore& settings, bool is_3d)
{
    BrandJob job;
    job.video = platform::path_of_utf8(settings.get_string("encode_brand", "video_path", ""));
    job.brand = settings.get_string("encode_brand", "brand", BUILT_IN_BRAND);
    job.include_logo = settings.get_bool("encode_brand", "include_logo", true);
    job.include_watermark = settings.get_bool("encode_brand", "include_watermark", true);
    job.is_3d = is_3d;
    job.overlays_dir = ResourceLocator().overlays_dir();
    return job;
}

// Absent keys get the same defaults as in brand_job_from_settings, and is_3d is then false. The
// two builders need to stay in step when a default changes.
BrandJob brand_job_from_section(const Json& section)
{
    BrandJob job;
    job.video = platform::path_of_utf8(text_value(section.value("video_path", Json(""))));
    job.brand = text_value(section.value("brand", Json(BUILT_IN_BRAND)));
    job.include_logo = flag_or(section.value("include_logo", Json(true)), true);
    job.include_watermark = flag_or(section.value("include_watermark", Json(true)), true);
    job.is_3d = flag_or(section.value("is_3d", Json(false)), false);
    job.overlays_dir = ResourceLocator().overlays_dir();
    return job;
}

fs::path branded_dir(const fs::path& video) { return video.parent_path() / "Branded"; }

namespace {

// What a branding run has decided before any media work: the source as
// probed, the even frame size, the kit files it uses, the files it writes
// and the working names it writes them under.
struct BrandPlan {
    fs::path video;
    VideoInfo info;
    int width = 0;
    int height = 0;
    bool is_3d = false;
    std::optional<fs::path> logo;       // when the intro is made
    std::optional<fs::path> watermark;  // when it is used
    fs::path intro_with_logo;
    fs::path output;
    fs::path intro_temp;  // working names
    fs::path intro_work;
    fs::path output_work;
};

// Checks the job, probes the video and resolves the kit; writes nothing.
BrandPlan plan_branding(const BrandJob& job, const LogFn& log)
{
    std::error_code error;
    if (job.video.empty() || !fs::exists(job.video, error)) {
        throw MediaError("Select a valid video.");
    }
    BrandPlan plan;
    // Absolute paths keep a file name that starts with "-" from reading as
    // an ffmpeg option.
    plan.video = fs::absolute(job.video);
    plan.info = get_video_info(plan.video);
    if (plan.info.width < 1 || plan.info.height < 1) {
        throw MediaError("No video stream found in " + platform::display_path(plan.video) + ".");
    }
    // H.264 in 4:2:0 colour takes only even sides: an odd side gets one more
    // pixel, the picture scaled to it.
    plan.width = plan.info.width + plan.info.width % 2;
    plan.height = plan.info.height + plan.info.height % 2;
    plan.is_3d = job.is_3d;
    const BrandFiles files = brand_files_for_branding(job.brand, job.overlays_dir);
    if (job.include_logo && !files.logo) {
        throw MediaError("No logo found for " + job.brand + " in " + job.overlays_dir.string() +
                         ". Add it from Settings.");
    }
    if (job.include_logo) {
        plan.logo = files.logo;
    }
    if (job.include_watermark && !files.watermark) {
        log("WARN: no watermark found for " + job.brand + "; continuing without watermark.");
    } else if (job.include_watermark) {
        plan.watermark = files.watermark;
    }

    const fs::path folder = branded_dir(plan.video);
    plan.intro_with_logo = folder / "00_intro_with_logo.mp4";
    plan.output = folder / platform::path_of_utf8(platform::utf8_of(plan.video.stem()) + ".mp4");
    // Every file is written under a name of this run's own, so that two runs
    // in one folder never share one, a source named like a working file
    // keeps its result, and a finished file of an earlier run stays until
    // this run's replacement is whole.
    plan.intro_temp = working_name(folder / "intro_temp.mp4");
    plan.intro_work = working_name(plan.intro_with_logo);
    plan.output_work = working_name(plan.output);
    return plan;
}

bool resized(const BrandPlan& plan) { return plan.width != plan.info.width || plan.height != plan.info.height; }

std::string even_size(const BrandPlan& plan) { return "scale=" + n(plan.width) + ":" + n(plan.height) + ",setsar=1"; }

// The intro covers the source's first 4 seconds, or all of a shorter one.
double intro_length(const VideoInfo& info)
{
    return info.duration > 0 ? std::min(INTRO_SECONDS, info.duration) : INTRO_SECONDS;
}

// The steps of a run, in order; the intro steps only with a logo. Each
// logs its line and runs one ffmpeg command, which moves the bar through
// the step's share: 0-25, 25-50, then 50-100, or 0-100 without an intro.
RunOptions brand_run(const JobContext& context, double timeout, ProgressSpan span)
{
    RunOptions options;
    options.log = context.log;
    options.cancel = &context.cancel;
    options.timeout_seconds = timeout;
    options.progress = context.progress;
    options.progress_span = std::move(span);
    return options;
}

void extract_intro(const BrandPlan& plan, const JobContext& context)
{
    context.log("Extracting intro");
    std::vector<Arg> args{"-y", "-i", plan.video, "-t", "4.0"};
    if (resized(plan)) {
        args.insert(args.end(), {"-vf", even_size(plan)});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "23", "-pix_fmt", "yuv420p", "-an", "-f",
                             "mp4", plan.intro_temp});
    run_process(ffmpeg_args(args), brand_run(context, 600, {intro_length(plan.info), 0, 25, "Extracting intro"}));
    context.progress(25, "Intro extracted");
}

void add_intro_logo(const BrandPlan& plan, const JobContext& context)
{
    const FilterGraph logo = logo_filter(plan.width, plan.height, *plan.logo, plan.is_3d);
    std::vector<Arg> args{"-y", "-i", plan.intro_temp};
    for (const fs::path& input : logo.inputs) {
        args.insert(args.end(), {"-i", input});
    }
    args.insert(args.end(), {"-filter_complex", logo.graph, "-map", "[outv]", "-c:v", "libx264", "-preset", "medium",
                             "-crf", "18", "-pix_fmt", "yuv420p", "-an", "-f", "mp4", plan.intro_work});
    context.log("Adding intro logo");
    run_process(ffmpeg_args(args), brand_run(context, 600, {intro_length(plan.info), 25, 50, "Adding intro logo"}));
}

// The last command's arguments (after the tool): the intro with the logo,
// if any, then the source, with the watermark and the sound.
std::vector<Arg> final_brand_args(const BrandPlan& plan, double intro_seconds)
{
    const bool use_logo = plan.logo.has_value();
    std::string graph;
    std::vector<Arg> args;
    int audio_input = 0;
    if (use_logo) {
        graph = resized(plan) ? "[1:v]" + even_size(plan) + "[src];[0:v][src]concat=n=2:v=1:a=0[base]"
                              : "[0:v][1:v]concat=n=2:v=1:a=0[base]";
        args = {"-y", "-i", plan.intro_work, "-i", plan.video};
        audio_input = 1;
    } else {
        graph = resized(plan) ? "[0:v]" + even_size(plan) + "[base]" : "[0:v]null[base]";
        args = {"-y", "-i", plan.video};
    }
    std::string mapped = "[base]";
    if (plan.watermark) {
        const FilterGraph watermark =
            watermark_filter(plan.width, plan.height, *plan.watermark, use_logo ? 2 : 1, plan.is_3d);
        // A still picture is one frame long; looping it keeps the
        // watermark on every frame of the video.
        for (const fs::path& input : watermark.inputs) {
            args.insert(args.end(), {"-loop", "1", "-i", input});
        }
        graph += ";" + watermark.graph;
        mapped = "[outv]";
    }
    std::vector<Arg> audio_args;
    if (plan.info.has_audio && use_logo) {
        // The sound starts with the source's picture, after the intro:
        // silence under the intro.
        const long long delay_ms = std::llround(intro_seconds * 1000.0);
        graph += ";[" + n(audio_input) + ":a:0]adelay=delays=" + std::to_string(delay_ms) + ":all=1[aout]";
        audio_args = {"-map", "[aout]", "-c:a", "aac", "-b:a", "192k"};
    } else if (plan.info.has_audio) {
        audio_args = {"-map", std::to_string(audio_input) + ":a?", "-c:a", "copy"};
    } else {
        audio_args = {"-an"};
    }
    args.insert(args.end(), {"-filter_complex", graph, "-map", mapped});
    args.insert(args.end(), audio_args.begin(), audio_args.end());
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags",
                             "+faststart", "-f", "mp4", plan.output_work});
    return args;
}

void concatenate_and_watermark(const BrandPlan& plan, double intro_seconds, const JobContext& context)
{
    context.log("Concatenating and watermarking");
    const int from = plan.logo ? 50 : 0;
    run_process(
        ffmpeg_args(final_brand_args(plan, intro_seconds)),
        brand_run(context, 1800, {intro_seconds + plan.info.duration, from, 100, "Concatenating and watermarking"}));
    if (context.cancel.is_set()) {
        throw MediaError("Process cancelled.");
    }
    move_into_place(plan.output_work, plan.output);
    if (plan.intro_with_logo == plan.output) {
        context.log("The intro is not kept as " + platform::utf8_of(plan.intro_with_logo.filename()) +
                    ": the branded video has that name.");
    }
    context.progress(100, "Brand complete");
}

// The intro's temporary file always goes; the intro with the logo is kept
// unless the run was stopped (or the branded video took its name).
void remove_working_files(const BrandPlan& plan, bool intro_done, bool keep_intro)
{
    std::error_code ignored;
    fs::remove(plan.intro_temp, ignored);
    fs::remove(plan.output_work, ignored);
    if (keep_intro && intro_done && plan.intro_with_logo != plan.output) {
        fs::rename(plan.intro_work, plan.intro_with_logo, ignored);
    }
    fs::remove(plan.intro_work, ignored);
}

}  // namespace

fs::path run_brand_pipeline(const BrandJob& job, const JobContext& context)
{
    const BrandPlan plan = plan_branding(job, context.log);
    fs::create_directories(plan.output.parent_path());
    bool intro_done = false;
    try {
        double intro_seconds = 0;
        if (plan.logo) {
            extract_intro(plan, context);
            add_intro_logo(plan, context);
            intro_done = true;
            intro_seconds = get_video_info(plan.intro_work).duration;
            context.progress(50, "Logo added");
        }
        concatenate_and_watermark(plan, intro_seconds, context);
    } catch (...) {
        remove_working_files(plan, intro_done, !context.cancel.is_set());
        throw;
    }
    remove_working_files(plan, intro_done, true);
    return plan.output;
}

}  // namespace qmr
