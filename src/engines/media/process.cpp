/*
 * Runs ffmpeg and ffprobe as child processes and turns their output into progress reports, error
 * messages and video facts. run_process is the centre: it polls the child in a loop, cuts its
 * error stream into lines with LineSplitter and passes each line to FrameProgress and
 * TimeProgress, which both report through the same callback. When the child ends with a non-zero
 * code, failure_message picks the reason out of the collected error text. ffprobe_json builds on
 * run_process, and get_video_info reads its fields from that JSON. The splitter and both progress
 * objects keep state between lines, so each run gets its own.
 */
#include "engines/media/process.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <QProcess>
#include <QStringList>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/config/json_io.h"
#include "core/config/resources.h"

#ifdef _WIN32
#include <windows.h>
#endif
#ifdef __linux__
#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace qmr {

namespace fs = std::filesystem;

Arg::Arg(const fs::path& path) : text(platform::utf8_of(path)) {}

Arg::Arg(double number)
{
    // Shortest text that reads back as the same number; a whole number keeps
    // one decimal ("2.0"), as ffmpeg and people expect of a fraction.
    std::array<char, 64> buffer{};
    // to_chars ignores the locale, so the decimal sign is a point everywhere. 2 first comes out as
    // "2" and gets its ".0" below, while 1e+20 has an exponent and stays as it is, as do infinity
    // and NaN.
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number).ptr;
    text.assign(buffer.data(), end);
    if (std::isfinite(number) && text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
}

std::vector<std::string> ffmpeg_args(const std::vector<Arg>& values)
{
    // The program comes first and its arguments follow, the layout run_process expects.
    std::vector<std::string> args{platform::utf8_of(ResourceLocator().ffmpeg())};
    for (const Arg& value : values) {
        args.push_back(value.text);
    }
    return args;
}

std::vector<std::string> ffmpeg_args(std::initializer_list<Arg> values)
{
    return ffmpeg_args(std::vector<Arg>(values));
}

fs::path tool_path(const std::string& name)
{
    ResourceLocator locator;
    // Any name other than "ffprobe" yields the ffmpeg path.
    return name == "ffprobe" ? locator.ffprobe() : locator.ffmpeg();
}

// Text for the log line only: run_process hands the child its arguments as a list, so these quotes
// never reach it.
std::string command_text(const std::vector<std::string>& args)
{
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) {
            text += ' ';
        }
        text += args[i].find(' ') != std::string::npos ? "\"" + args[i] + "\"" : args[i];
    }
    return text;
}

// Reads the first run of digits after "frame=", so "frame=  240 fps= 25" gives 240. A number too
// large for long long gives none, as does a line without digits there.
std::optional<long long> frame_number(std::string_view line)
{
    const auto at = line.find("frame=");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t i = at + 6;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        ++i;
    }
    while (i < line.size() && !(line[i] >= '0' && line[i] <= '9')) {
        ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        ++i;
    }
    if (i == start) {
        return std::nullopt;
    }
    long long value = 0;
    const auto [ptr, error] = std::from_chars(line.data() + start, line.data() + i, value);
    if (error != std::errc()) {
        return std::nullopt;
    }
    return value;
}

// Returns the lines completed by these bytes and keeps the unfinished end in `pending_`. Both that
// and `after_cr_` outlast the call, so a line or a CR LF pair split between two reads still counts
// once: "a\r" returns "a", and a following "\nb" returns nothing and leaves "b" pending. A lone CR
// ends a line too, which is how ffmpeg separates its status updates.
std::vector<std::string> LineSplitter::feed(std::string_view bytes)
{
    std::vector<std::string> lines;
    for (char c : bytes) {
        if (c == '\n' && after_cr_) {
            after_cr_ = false;  // the LF of a CR LF pair
            continue;
        }
        after_cr_ = c == '\r';
        if (c == '\n' || c == '\r') {
            lines.push_back(std::move(pending_));
            // A moved-from string has an unspecified value, so it is emptied before the next line
            // is built.
            pending_.clear();
        } else {
            pending_ += c;
        }
    }
    return lines;
}

// Takes the text after the last line ending and leaves the splitter without a pending line.
std::string LineSplitter::rest() { return std::exchange(pending_, std::string()); }

FrameProgress::FrameProgress(long long total_frames, ProgressFn report)
    : total_(total_frames), report_(std::move(report))
{
}

void FrameProgress::on_line(std::string_view line)
{
    if (!report_ || total_ <= 0 || line.find("frame=") == std::string_view::npos) {
        return;
    }
    const auto frame = frame_number(line);
    if (!frame) {
        return;
    }
    const double exact = static_cast<double>(*frame) / static_cast<double>(total_) * 100.0;
    // Truncation keeps 100 back until the total is reached: 239 of 240 frames is 99.58 and shows
    // as 99. The clamp holds the value at 100 when more frames arrive than were expected.
    const int percent = static_cast<int>(std::clamp(std::trunc(exact), 0.0, 100.0));
    // Many status lines fall on the same percent; the callback hears only of a change.
    if (percent != last_) {
        last_ = percent;
        report_(percent, "frame " + std::to_string(*frame) + "/" + std::to_string(total_));
    }
}

// Reads the position from a status line, in seconds. "time=00:01:30.50" goes through 0, 1 and 90
// as each field multiplies the sum so far by 60, and the fraction makes it 90.5. A value that does
// not start with a digit, such as "N/A", gives none.
std::optional<double> status_time(std::string_view line)
{
    std::size_t at = line.find("time=");
    // "time=" as a word of its own, not the end of "creation_time=".
    while (at != std::string_view::npos && at > 0 && line[at - 1] != ' ' && line[at - 1] != '\t') {
        at = line.find("time=", at + 1);
    }
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t i = at + 5;
    while (i < line.size() && line[i] == ' ') {
        ++i;
    }
    const bool negative = i < line.size() && line[i] == '-';
    i += negative ? 1 : 0;
    // Up to three fields "H:MM:SS", the last with a fraction; read digit by
    // digit, free of any locale.
    double seconds = 0.0;
    int fields = 0;
    for (;;) {
        const std::size_t start = i;
        double field = 0.0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            field = field * 10 + (line[i] - '0');
            ++i;
        }
        if (i == start) {
            return std::nullopt;
        }
        seconds = seconds * 60 + field;
        ++fields;
        // After a third field a further colon is not followed, and what was read so far is the
        // result.
        if (i < line.size() && line[i] == ':' && fields < 3) {
            ++i;
            continue;
        }
        if (i < line.size() && line[i] == '.') {
            double scale = 0.1;
            for (++i; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, scale /= 10) {
                seconds += (line[i] - '0') * scale;
            }
        }
        break;
    }
    // A negative position counts as the very start, but its digits must still be readable to get
    // here.
    return negative ? 0.0 : seconds;
}

int span_percent(const ProgressSpan& span, double seconds)
{
    // Written as a negation so that a NaN length takes this branch too, as zero and negative ones
    // do.
    if (!(span.seconds > 0)) {
        return span.from;
    }
    const double part = std::clamp(seconds / span.seconds, 0.0, 1.0);
    // With a span from 20 to 60 over 10 seconds, 2.5 seconds is a quarter of the way and gives 30.
    // Times outside the span are held at its ends.
    return span.from + static_cast<int>(std::trunc((span.to - span.from) * part));
}

// `shown_` begins at the start of the span, so that value itself is not reported.
TimeProgress::TimeProgress(ProgressSpan span, ProgressFn report)
    : span_(std::move(span)), report_(std::move(report)), shown_(span_.from)
{
}

// Reports one status line late: each line sends out the percent kept from the one before and
// stores its own. For 0 to 100 over 10 seconds, a line at 2 s stores 20 and reports nothing, and
// the next at 4 s reports 20 and stores 40. The percent of the last line therefore stays
// unreported.
void TimeProgress::on_line(std::string_view line)
{
    if (!report_ || !(span_.seconds > 0)) {
        return;
    }
    const std::optional<double> seconds = status_time(line);
    if (!seconds) {
        return;
    }
    // Strictly above `shown_`, so the display never goes back or repeats; strictly below `to`, so
    // the end of the span is not announced from here.
    if (waiting_ && *waiting_ > shown_ && *waiting_ < span_.to) {
        shown_ = *waiting_;
        report_(shown_, span_.text);
    }
    waiting_ = span_percent(span_, *seconds);
}

namespace {

// Chooses the lines worth logging: status lines, and those holding "error" in any letter case,
// even inside a longer word.
bool has_error_or_status(const std::string& line)
{
    if (line.find("frame=") != std::string::npos) {
        return true;
    }
    // Adding to `i` rather than subtracting from the size keeps lines shorter than five characters
    // from wrapping around.
    for (std::size_t i = 0; i + 5 <= line.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < 5 && match; ++k) {
            match = std::tolower(static_cast<unsigned char>(line[i + k])) == "error"[k];
        }
        if (match) {
            return true;
        }
    }
    return false;
}

std::string trim_right(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

// Every line ending, a lone CR included, becomes a LF.
std::string normalise_endings(std::string_view bytes)
{
    // The text after the last ending is added without a LF, so "a\r\nb" becomes "a\nb" and not
    // "a\nb\n".
    LineSplitter splitter;
    std::string text;
    for (const std::string& line : splitter.feed(bytes)) {
        text += line + "\n";
    }
    return text + splitter.rest();
}

std::string seconds_text(double seconds)
{
    // A whole number of seconds reads as one ("600"), otherwise shortest form.
    if (seconds == std::floor(seconds) && std::abs(seconds) < 1e15) {
        // The bound of 1e15 above keeps this cast within the range of long long.
        return std::to_string(static_cast<long long>(seconds));
    }
    return Arg(seconds).text;
}

// Returns only once the child has ended. A gentle end asks first and allows three seconds to
// finish; after that, or at once when not gentle, the child is killed and waited for without
// limit.
void end_child(QProcess& process, bool gently)
{
    if (gently) {
        process.terminate();
        if (process.waitForFinished(3000)) {
            return;
        }
    }
    process.kill();
    process.waitForFinished(-1);
}

// A child dies with its parent: a killed program leaves no ffmpeg behind
// that keeps running and writing. (On Windows the same would take a job
// object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; there a killed program's
// child still runs to its end.)
void tie_child_to_parent(QProcess& process)
{
#ifdef __linux__
    // Taken before the fork: a child whose parent has already died would only see the id of its
    // new parent.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec, where only async-signal-safe calls are allowed;
    // nothing here may allocate, lock or log.
    process.setChildProcessModifier([parent] {
        // A headless start holds stop signals back until its run listens;
        // the child must not inherit that and ignore a stop.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the call took effect.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    });
#else
    (void)process;
#endif
}

}  // namespace

namespace {

// ffmpeg's closing lines after a failure: they say only that it failed, and
// the line before them says why.
constexpr std::array<std::string_view, 4> SUMMARY_LINES{
    "Conversion failed!", "Invalid argument", "Error initializing complex filters.", "Error reinitializing filters!"};
// Compared as beginnings, unlike the whole lines above, because the text after them may vary.
constexpr std::array<std::string_view, 5> SUMMARY_STARTS{
    "Error while processing the decoded data for stream", "Failed to inject frame into filter network",
    "Error while filtering", "Error while decoding stream", "Exiting normally"};

// A line without the "[AVFilterGraph @ 0x55d1c0] " its sender puts first:
// the address means nothing to a user.
std::string_view without_sender(std::string_view line)
{
    // "[AVFilterGraph @ 0x55d1c0] No such filter" becomes "No such filter". The address must stand
    // before the first "] ", so a line that mentions one only later in its text stays whole.
    const std::size_t at = line.find(" @ 0x");
    const std::size_t close = line.find("] ");
    if (line.empty() || line.front() != '[' || at == std::string_view::npos || close == std::string_view::npos ||
        at > close) {
        return line;
    }
    return line.substr(close + 2);
}

// Expects a line already trimmed and without its sender, as failure_message prepares it; otherwise
// the exact comparisons below would miss.
bool says_why(std::string_view line)
{
    if (line.empty() || line.find("frame=") != std::string_view::npos || line.rfind("size=", 0) == 0) {
        return false;
    }
    for (std::string_view summary : SUMMARY_LINES) {
        if (line == summary) {
            return false;
        }
    }
    for (std::string_view start : SUMMARY_STARTS) {
        if (line.rfind(start, 0) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Walks the error text backwards line by line until says_why accepts one. For "No such
// filter\nConversion failed!\n" it passes the empty end and the closing line and settles on "No
// such filter". When no line qualifies, the message holds the exit code alone.
std::string failure_message(int exit_code, const std::string& error_text)
{
    std::string message = "Command failed with exit code " + std::to_string(exit_code) + ".";
    // The last line that says what went wrong: not a status line, not one of
    // the closing lines that follow every failure.
    std::string reason;
    std::size_t end = error_text.size();
    while (end > 0 && reason.empty()) {
        const std::size_t start = error_text.rfind('\n', end - 1);
        const std::size_t from = start == std::string::npos ? 0 : start + 1;
        std::string line = trim_right(error_text.substr(from, end - from));
        const std::size_t first = line.find_first_not_of(" \t");
        line = first == std::string::npos ? std::string() : std::string(without_sender(line.substr(first)));
        if (says_why(line)) {
            reason = line;
        }
        if (start == std::string::npos) {
            break;
        }
        // Ends the next, earlier line just before this LF.
        end = start;
    }
    if (!reason.empty()) {
        message += " " + utf8_tail(reason, 300);
    }
    return message;
}

// Blocks until the child has ended. Cancelling, either time limit and a non-zero exit all throw
// MediaError, and a program that does not start throws ProcessStartError, so a returned result has
// exit code 0.
ProcessResult run_process(const std::vector<std::string>& args, const RunOptions& options)
{
    if (args.empty()) {
        throw ProcessStartError("No program to run.");
    }
    if (options.log) {
        options.log("Running: " + command_text(args));
    }
    QProcess process;
    QStringList arguments;
    for (std::size_t i = 1; i < args.size(); ++i) {
        arguments << QString::fromStdString(args[i]);
    }
    process.setProgram(QString::fromStdString(args[0]));
    process.setArguments(arguments);
#ifdef _WIN32
    process.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments* created) { created->flags |= CREATE_NO_WINDOW; });
#endif
    // Must come before start(), as the modifier takes effect when the child is created.
    tie_child_to_parent(process);
    // Makes waitForReadyRead below wake for the error stream, where the status lines arrive;
    // standard output is read by its own call.
    process.setReadChannel(QProcess::StandardError);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(-1)) {
        throw ProcessStartError("Cannot start " + args[0] + ": " + process.errorString().toStdString());
    }
    const auto started = std::chrono::steady_clock::now();

    LineSplitter splitter;
    // Both see every line, and each stays silent unless its own total or span is positive.
    FrameProgress progress(options.progress_total_frames, options.progress);
    TimeProgress timed(options.progress_span, options.progress);
    auto last_advance = started;
    // Below any real count, so a first "frame=0" counts as progress.
    long long frames_seen = -1;
    std::string out_bytes;
    std::string err_text;
    for (;;) {
        // Checked first, so a stop wins over a time limit that runs out in the same pass. Only
        // this case ends the child gently; the two limits kill it at once.
        if (options.cancel && options.cancel->is_set()) {
            end_child(process, true);
            throw MediaError("Process cancelled.");
        }
        if (options.timeout_seconds) {
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
            if (elapsed.count() > *options.timeout_seconds) {
                end_child(process, false);
                throw MediaError("Process timed out after " + seconds_text(*options.timeout_seconds) + " seconds.");
            }
        }
        if (options.stall_seconds) {
            const std::chrono::duration<double> quiet = std::chrono::steady_clock::now() - last_advance;
            if (quiet.count() > *options.stall_seconds) {
                end_child(process, false);
                throw MediaError("Process made no progress for " + seconds_text(*options.stall_seconds) + " seconds.");
            }
        }
        // The output stream is drained on every pass so that a chatty child
        // never blocks on a full pipe.
        out_bytes += process.readAllStandardOutput().toStdString();
        const std::vector<std::string> lines = splitter.feed(process.readAllStandardError().toStdString());
        for (const std::string& raw : lines) {
            // Applied to whole lines, so a multi-byte character split between two reads has been
            // joined again by now.
            const std::string line = to_valid_utf8(raw);
            err_text += line + "\n";
            if (options.log && has_error_or_status(line)) {
                options.log(trim_right(line));
            }
            progress.on_line(line);
            timed.on_line(line);
            // A status line counts only when its frame count grew; any other
            // line is news of its own.
            const std::optional<long long> frame =
                line.find("frame=") == std::string::npos ? std::nullopt : frame_number(line);
            // With frame counts 120, 120 and 121 the second line leaves the stall clock running
            // and the third restarts it. A child that repeats its status without advancing
            // therefore still runs into the limit.
            if (!frame || *frame > frames_seen) {
                frames_seen = frame ? *frame : frames_seen;
                last_advance = std::chrono::steady_clock::now();
            }
        }
        // Output may have arrived between the reads above and the end of the child, so both
        // streams are read once more. What the error stream yields here joins the error text, and
        // so can still supply the failure reason, but is neither logged nor counted as progress.
        if (process.state() == QProcess::NotRunning) {
            out_bytes += process.readAllStandardOutput().toStdString();
            err_text +=
                normalise_endings(to_valid_utf8(splitter.rest() + process.readAllStandardError().toStdString()));
            break;
        }
        // A pass that brought lines loops again at once, so a busy child is read without a pause.
        if (lines.empty()) {
            // Wakes early when the error stream has more; a silent child
            // costs at most this long before the checks run again.
            process.waitForReadyRead(50);
        }
    }

    ProcessResult result;
    result.args = args;
    // A crash always ends up negative, so it cannot pass for success: a code of 9 becomes -9, and
    // 0 becomes -1.
    result.exit_code = process.exitStatus() == QProcess::CrashExit
                           ? -std::abs(process.exitCode() ? process.exitCode() : 1)
                           : process.exitCode();
    result.stdout_text = normalise_endings(to_valid_utf8(out_bytes));
    result.stderr_text = std::move(err_text);
    if (result.exit_code != 0) {
        if (options.log) {
            options.log(utf8_tail(result.stderr_text, 4000));
        }
        throw MediaError(failure_message(result.exit_code, result.stderr_text));
    }
    return result;
}

Json ffprobe_json(const fs::path& path, const std::string& entries, const std::optional<std::string>& select_streams)
{
    std::vector<std::string> args{platform::utf8_of(tool_path("ffprobe")), "-v", "error"};
    if (select_streams) {
        args.push_back("-select_streams");
        args.push_back(*select_streams);
    }
    args.insert(args.end(), {"-show_entries", entries, "-of", "json", platform::utf8_of(path)});
    const ProcessResult result = run_process(args);
    const std::string& text = result.stdout_text;
    // Blank output is an empty object rather than an error, so callers must check that a key
    // exists.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return Json::object();
    }
    try {
        return parse_json_text(text);
    } catch (const JsonError&) {
        // Turns the parser's exception into the type run_process uses for failed runs and names
        // the file.
        throw MediaError("ffprobe returned invalid JSON for " + path.string());
    }
}

// Accepts a fraction or a plain number: "30000/1001" gives about 29.97, "25" gives 25. A zero
// denominator, as in "0/0", gives the fallback, but a zero numerator over a valid denominator
// gives 0.
double parse_fps(std::string_view text, double fallback)
{
    if (text.empty()) {
        return fallback;
    }
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto numerator = real_number_text(text.substr(0, slash));
        const auto denominator = real_number_text(text.substr(slash + 1));
        if (!numerator || !denominator || *denominator == 0.0) {
            return fallback;
        }
        return *numerator / *denominator;
    }
    return real_number_text(text).value_or(fallback);
}

// Collects size, rate, length and the presence of sound in one ffprobe call. Fields absent from
// the answer keep the defaults of VideoInfo, while a duration text that is not a number throws
// std::invalid_argument. The frame count is length times rate, so 10 s at 29.97 gives 300, and it
// is at least 1 even for a length of zero.
VideoInfo get_video_info(const fs::path& path)
{
    const Json probe = ffprobe_json(path, "stream=width,height,r_frame_rate,codec_type:format=duration");
    VideoInfo info;
    info.path = path;
    // `video` will point into this local array, so it has to live until the dimensions are read.
    const Json streams = probe.is_object() && probe.contains("streams") && probe["streams"].is_array()
                             ? probe["streams"]
                             : Json::array();
    const Json* video = nullptr;
    for (const Json& stream : streams) {
        const std::string type = stream.is_object() ? stream.value("codec_type", "") : "";
        // The first video stream wins; later ones are ignored.
        if (type == "video" && !video) {
            video = &stream;
        }
        if (type == "audio") {
            info.has_audio = true;
        }
    }
    if (probe.is_object() && probe.contains("format") && probe["format"].is_object()) {
        const Json& duration = probe["format"].value("duration", Json());
        if (duration.is_number()) {
            info.duration = duration.get<double>();
        } else if (duration.is_string() && !duration.get_ref<const std::string&>().empty()) {
            const auto value = real_number_text(duration.get_ref<const std::string&>());
            if (!value) {
                throw std::invalid_argument("Cannot read the duration \"" + duration.get<std::string>() + "\" of " +
                                            path.string() + ".");
            }
            info.duration = *value;
        }
    }
    if (video) {
        // A missing or unreadable rate counts as 25 frames per second.
        info.fps = parse_fps(video->value("r_frame_rate", ""), 25.0);
        const auto dimension = [video](const char* name) {
            const Json value = video->value(name, Json());
            // A dimension that is missing or not an integer reads as 0.
            return value.is_number_integer() ? value.get<int>() : 0;
        };
        info.width = dimension("width");
        info.height = dimension("height");
    }
    // Round half to even, as the default rounding mode does.
    info.total_frames = std::max(1LL, static_cast<long long>(std::nearbyint(info.duration * info.fps)));
    return info;
}

}  // namespace qmr
