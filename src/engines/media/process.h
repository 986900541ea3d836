#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/json_fwd.h"
#include "engines/jobs/job_context.h"

namespace qmr {

// The error kind of the media layer: one user-facing message.
class MediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A tool that could not be started at all (missing program, no rights).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProcessResult {
    std::vector<std::string> args;
    int exit_code = 0;
    std::string stdout_text;
    std::string stderr_text;
};

struct VideoInfo {
    std::filesystem::path path;
    double duration = 0.0;
    double fps = 25.0;
    int width = 0;
    int height = 0;
    long long total_frames = 1;
    bool has_audio = false;
};

// One argument of an ffmpeg command line.
struct Arg {
    Arg(const char* text) : text(text) {}
    Arg(std::string text) : text(std::move(text)) {}
    Arg(std::string_view text) : text(text) {}
    Arg(const std::filesystem::path& path);
    Arg(int number) : text(std::to_string(number)) {}
    Arg(long number) : text(std::to_string(number)) {}
    Arg(long long number) : text(std::to_string(number)) {}
    Arg(double number);
    std::string text;
};

// The ffmpeg tool path followed by every value as text; no options added.
std::vector<std::string> ffmpeg_args(std::initializer_list<Arg> values);
std::vector<std::string> ffmpeg_args(const std::vector<Arg>& values);

// The tool for args[0]: "ffprobe" means the ffprobe tool, anything else ffmpeg.
std::filesystem::path tool_path(const std::string& name);

// Where one run sits on the progress bar: at `from` when it starts, at `to`
// when its output has reached `seconds`, with `text` beside every value.
struct ProgressSpan {
    double seconds = 0.0;
    int from = 0;
    int to = 100;
    std::string text;
};

struct RunOptions {
    LogFn log;
    const CancelFlag* cancel = nullptr;
    std::optional<double> timeout_seconds;
    // Ends a child whose frame count has not grown, and which has written no
    // other line, for this long: a stuck filter graph keeps repeating the
    // same status line and would otherwise run until the time limit.
    std::optional<double> stall_seconds;
    ProgressFn progress;
    long long progress_total_frames = 0;
    // With a length, the output time of ffmpeg's status lines moves the bar
    // through the span (see TimeProgress).
    ProgressSpan progress_span;
};

// Runs args[0] with the other entries as its arguments, reading its error
// stream line by line for logging and frame progress. Throws MediaError on
// cancel ("Process cancelled."), time-out, a stall ("Process made no progress
// for N seconds.") and non-zero exit, and
// ProcessStartError when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options = {});

// "Command failed with exit code N." and, when the child said why, the last
// line of its error stream that does ("... : Permission denied", "No such
// filter: 'blur2'"): ffmpeg's closing lines that only say it failed
// ("Conversion failed!", "Invalid argument", ...) are passed over, and a
// sender's "[AVFilterGraph @ 0x...] " is left off.
std::string failure_message(int exit_code, const std::string& error_text);

// Runs ffprobe with "-show_entries" and "-of json" and parses what it prints.
Json ffprobe_json(const std::filesystem::path& path, const std::string& entries,
                  const std::optional<std::string>& select_streams = std::nullopt);

// "30000/1001", "24", "" ...; `fallback` for anything that is not a rate.
double parse_fps(std::string_view text, double fallback = 25.0);

// Probes duration, frame rate, size and audio of a video.
VideoInfo get_video_info(const std::filesystem::path& path);

// The frame count of an ffmpeg status line ("frame=  120 fps=30" gives 120).
std::optional<long long> frame_number(std::string_view line);

// The output time of an ffmpeg status line in seconds ("time=00:01:02.50"
// gives 62.5); none without one or for "N/A". A time before the start
// ("-00:00:00.04") counts as 0.
std::optional<double> status_time(std::string_view line);

// The bar's value once the output has reached `seconds`: whole percents
// from the span's `from` to its `to`, held at both ends.
int span_percent(const ProgressSpan& span, double seconds);

// "Running: " line text: arguments joined by blanks, those with a blank quoted.
std::string command_text(const std::vector<std::string>& args);

// Splits a growing byte stream into lines ended by LF, CR or CR LF.
class LineSplitter {
public:
    // Adds bytes and returns the lines they complete, without their endings.
    std::vector<std::string> feed(std::string_view bytes);
    // What is left after the last ending.
    std::string rest();

private:
    std::string pending_;
    bool after_cr_ = false;
};

// Follows frame progress and reports only changes of the whole percent.
class FrameProgress {
public:
    FrameProgress(long long total_frames, ProgressFn report);
    void on_line(std::string_view line);

private:
    long long total_;
    ProgressFn report_;
    int last_ = -1;
};

// Follows a run's output time through its span and reports the values
// strictly between the span's ends, each only when the whole percent has
// grown. A value is shown when the next status line comes: ffmpeg's closing
// status line falls short of the length by the encoder's delay, and the step
// reports its own end.
class TimeProgress {
public:
    TimeProgress(ProgressSpan span, ProgressFn report);
    void on_line(std::string_view line);

private:
    ProgressSpan span_;
    ProgressFn report_;
    int shown_;
    std::optional<int> waiting_;
};

}  // namespace qmr
