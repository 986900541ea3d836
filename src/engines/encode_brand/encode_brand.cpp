/*
 * Builds an ffmpeg filter graph for a logo and for a faint watermark, and runs the encodes that
 * put them on a video. The two job builders turn stored values into a BrandJob, which
 * run_brand_pipeline carries through up to three ffmpeg calls: cut an intro, lay the logo on it,
 * then join it to the source and add the watermark. The graph builders and the pipeline share
 * input numbers and labels: the pipeline defines [base], the watermark graph reads it, and the
 * picture inputs must be passed in the order the graph lists them.
 */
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

// Throws on failure and on a stop, and returns the finished file otherwise. The result is encoded
// under a working name and moved into place as the last step that can fail, so an older result
// survives a run that breaks off earlier.
fs::path run_brand_pipeline(const BrandJob& job, const JobContext& context)
{
    // With an error code, a path that cannot be examined counts as missing and gives the message
    // below instead of a file system exception.
    std::error_code error;
    if (job.video.empty() || !fs::exists(job.video, error)) {
        throw MediaError("Select a valid video.");
    }
    // Absolute paths keep a file name that starts with "-" from reading as
    // an ffmpeg option.
    const fs::path video = fs::absolute(job.video);
    const VideoInfo info = get_video_info(video);
    if (info.width < 1 || info.height < 1) {
        throw MediaError("No video stream found in " + platform::display_path(video) + ".");
    }
    // H.264 in 4:2:0 colour takes only even sides: an odd side gets one more
    // pixel, the picture scaled to it.
    const int width = info.width + info.width % 2;
    const int height = info.height + info.height % 2;
    const bool resize = width != info.width || height != info.height;
    // concat refuses parts that differ in size or pixel shape. Scaling 1919x1079 to 1920x1080
    // would alter the pixel shape slightly, so setsar=1 gives the resized intro and the resized
    // source the same one.
    const std::string even_size = "scale=" + n(width) + ":" + n(height) + ",setsar=1";
    const BrandFiles files = brand_files_for_branding(job.brand, job.overlays_dir);
    // A wanted logo that is missing ends the run before anything is written, while a missing
    // watermark is only logged and left out.
    if (job.include_logo && !files.logo) {
        throw MediaError("No logo found for " + job.brand + " in " + job.overlays_dir.string() +
                         ". Add it from Settings.");
    }
    const bool use_logo = job.include_logo && files.logo;
    bool use_watermark = job.include_watermark;
    if (use_watermark && !files.watermark) {
        context.log("WARN: no watermark found for " + job.brand + "; continuing without watermark.");
        use_watermark = false;
    }

    const fs::path folder = branded_dir(video);
    fs::create_directories(folder);
    const fs::path intro_with_logo = folder / "00_intro_with_logo.mp4";
    const fs::path output = folder / platform::path_of_utf8(platform::utf8_of(video.stem()) + ".mp4");
    // Every file is written under a name of this run's own, so that two runs
    // in one folder never share one, a source named like a working file
    // keeps its result, and a finished file of an earlier run stays until
    // this run's replacement is whole.
    const fs::path intro_temp = working_name(folder / "intro_temp.mp4");
    const fs::path intro_work = working_name(intro_with_logo);
    const fs::path output_work = working_name(output);
    // Set once the logo encode has returned, so that clean_up never gives a half-written intro its
    // final name.
    bool intro_done = false;

    RunOptions options;
    options.log = context.log;
    options.cancel = &context.cancel;
    // Runs on both ways out. Errors are ignored so that, inside the catch block, a failed removal
    // cannot replace the exception being passed on. The intro is renamed before intro_work is
    // removed; the other order would delete it. After a good run output_work has already been
    // moved, and removing it does nothing.
    const auto clean_up = [&](bool keep_intro) {
        std::error_code ignored;
        fs::remove(intro_temp, ignored);
        fs::remove(output_work, ignored);
        if (keep_intro && intro_done && intro_with_logo != output) {
            fs::rename(intro_work, intro_with_logo, ignored);
        }
        fs::remove(intro_work, ignored);
    };
    try {
        std::vector<Arg> args;
        std::string graph;
        int audio_input = 0;
        double intro_seconds = 0;
        if (use_logo) {
            context.log("Extracting intro");
            options.timeout_seconds = 600;
            // Placed after the input, -t limits what is written. A source shorter than four
            // seconds simply gives a shorter intro.
            std::vector<Arg> intro_args{"-y", "-i", video, "-t", "4.0"};
            if (resize) {
                intro_args.insert(intro_args.end(), {"-vf", even_size});
            }
            intro_args.insert(intro_args.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "23", "-pix_fmt",
                                                 "yuv420p", "-an", "-f", "mp4", intro_temp});
            run_process(ffmpeg_args(intro_args), options);
            context.progress(25, "Intro extracted");

            const FilterGraph logo = logo_filter(width, height, *files.logo, job.is_3d);
            std::vector<Arg> logo_args{"-y", "-i", intro_temp};
            for (const fs::path& input : logo.inputs) {
                logo_args.insert(logo_args.end(), {"-i", input});
            }
            logo_args.insert(logo_args.end(),
                             {"-filter_complex", logo.graph, "-map", "[outv]", "-c:v", "libx264", "-preset", "medium",
                              "-crf", "18", "-pix_fmt", "yuv420p", "-an", "-f", "mp4", intro_work});
            context.log("Adding intro logo");
            run_process(ffmpeg_args(logo_args), options);
            intro_done = true;
            // Measured rather than taken as 4.0, since a short source or frame rounding changes
            // the length, and the sound is delayed by exactly this value.
            intro_seconds = get_video_info(intro_work).duration;
            context.progress(50, "Logo added");

            // Input 0 is the intro and input 1 the source. The intro already has the even size, so
            // only the source is scaled.
            graph = resize ? "[1:v]" + even_size + "[src];[0:v][src]concat=n=2:v=1:a=0[base]"
                           : "[0:v][1:v]concat=n=2:v=1:a=0[base]";
            args = {"-y", "-i", intro_work, "-i", video};
            audio_input = 1;
        } else {
            // The null filter changes nothing; it gives the source the [base] label that the
            // watermark graph and the mapping expect.
            graph = resize ? "[0:v]" + even_size + "[base]" : "[0:v]null[base]";
            args = {"-y", "-i", video};
            audio_input = 0;
        }
        std::string mapped = "[base]";
        if (use_watermark) {
            // Pictures are numbered after the videos: from 2 when intro and source come first,
            // from 1 when the source is alone.
            const FilterGraph watermark =
                watermark_filter(width, height, *files.watermark, use_logo ? 2 : 1, job.is_3d);
            // A still picture is one frame long; looping it keeps the
            // watermark on every frame of the video.
            for (const fs::path& input : watermark.inputs) {
                args.insert(args.end(), {"-loop", "1", "-i", input});
            }
            graph += ";" + watermark.graph;
            mapped = "[outv]";
        }
        std::vector<Arg> audio_args;
        if (info.has_audio && use_logo) {
            // The sound starts with the source's picture, after the intro:
            // silence under the intro.
            const long long delay_ms = std::llround(intro_seconds * 1000.0);
            // A 4.004 s intro gives a delay of 4004 ms, and all=1 applies it to every channel.
            // Filtered sound cannot be stream-copied, hence the AAC encode, which takes the first
            // sound stream.
            graph += ";[" + n(audio_input) + ":a:0]adelay=delays=" + std::to_string(delay_ms) + ":all=1[aout]";
            audio_args = {"-map", "[aout]", "-c:a", "aac", "-b:a", "192k"};
        } else if (info.has_audio) {
            // Without an intro nothing shifts, so the source's sound streams are copied untouched.
            audio_args = {"-map", std::to_string(audio_input) + ":a?", "-c:a", "copy"};
        } else {
            audio_args = {"-an"};
        }
        args.insert(args.end(), {"-filter_complex", graph, "-map", mapped});
        args.insert(args.end(), audio_args.begin(), audio_args.end());
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags",
                                 "+faststart", "-f", "mp4", output_work});
        context.log("Concatenating and watermarking");
        options.timeout_seconds = 1800;
        run_process(ffmpeg_args(args), options);
        // A stop that arrives as ffmpeg finishes still counts: the result is not moved, and
        // clean_up removes it.
        if (context.cancel.is_set()) {
            throw MediaError("Process cancelled.");
        }
        move_into_place(output_work, output);
        // A source named "00_intro_with_logo" gives result and intro the same path; the result
        // wins and clean_up drops the intro.
        if (intro_with_logo == output) {
            context.log("The intro is not kept as " + platform::utf8_of(intro_with_logo.filename()) +
                        ": the branded video has that name.");
        }
        context.progress(100, "Brand complete");
    } catch (...) {
        // After a failure a complete intro is kept under its own name; after a stop it is removed
        // too.
        clean_up(!context.cancel.is_set());
        throw;
    }
    clean_up(true);
    return output;
}

}  // namespace qmr
