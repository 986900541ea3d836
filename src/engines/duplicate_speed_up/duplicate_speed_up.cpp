#include "engines/duplicate_speed_up/duplicate_speed_up.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/base/values.h"
#include "core/config/json_io.h"
#include "engines/media/process.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qmr {

namespace fs = std::filesystem;

namespace {

constexpr double FFMPEG_TIMEOUT_SECONDS = 1800;

std::string name_of(const fs::path& path) { return platform::utf8_of(path.filename()); }

// The length of the leading run of digits.
std::size_t digit_run(std::string_view name)
{
    std::size_t count = 0;
    while (count < name.size() && std::isdigit(static_cast<unsigned char>(name[count]))) {
        ++count;
    }
    return count;
}

// "007_x.mp4" and "1234_x.mp4": at least three digits and "_".
bool has_number_prefix(std::string_view name)
{
    const std::size_t digits = digit_run(name);
    return digits >= 3 && digits < name.size() && name[digits] == '_';
}

// The name a generated name was made from ("004_crop_first_001_a.mp4" gives
// "001_a.mp4"); empty when the name is not a generated one.
std::string generated_source(std::string_view name)
{
    const std::size_t digits = digit_run(name);
    if (digits < 3) {
        return {};
    }
    std::string_view rest = name.substr(digits);
    for (std::string_view prefix : {"_crop_first_", "_crop_last_", "_final_"}) {
        if (rest.substr(0, prefix.size()) == prefix) {
            return std::string(rest.substr(prefix.size()));
        }
    }
    if (rest.substr(0, 4) == "_dup") {
        const std::size_t round = digit_run(rest.substr(4));
        if (round > 0 && rest.size() > 4 + round && rest[4 + round] == '_') {
            return std::string(rest.substr(5 + round));
        }
    }
    return {};
}

bool is_mp4_name(std::string_view name) { return ends_with(lower_ascii(std::string(name)), ".mp4"); }

int held(long long value, int low, int high) { return static_cast<int>(std::clamp<long long>(value, low, high)); }

int whole_member(const Json& object, const char* key, int fallback)
{
    if (!object.is_object() || !object.contains(key)) {
        return fallback;
    }
    return held(whole_number_or(object[key], fallback), -1000000, 1000000);
}

std::string error_text(const std::error_code& error) { return error.message(); }

// Refuses a name that is already there: a stopped run removes what it
// entered, and must never take a file that was there before with it.
void claim(const fs::path& output)
{
    std::error_code error;
    if (fs::exists(fs::symlink_status(output, error))) {
        throw MediaError(name_of(output) + " already exists; Duplicate Speed Up does not write over it.");
    }
}

// Holds the working folder for one run or Revert: a second one on the same
// folder, from the tab or a headless command, is refused instead of
// numbering or removing what the first is working on. The lock goes with the
// process, also when it is killed. (Without flock, on Windows, runs are not
// kept apart.)
class FolderRunLock {
public:
    explicit FolderRunLock(const fs::path& folder)
    {
#ifndef _WIN32
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd_);
            fd_ = -1;
            if (busy) {
                throw MediaError("Another Duplicate Speed Up run is working in " + platform::display_path(folder) +
                                 ": wait for it to finish.");
            }
        }
#else
        (void)folder;
#endif
    }
    FolderRunLock(const FolderRunLock&) = delete;
    FolderRunLock& operator=(const FolderRunLock&) = delete;
    ~FolderRunLock()
    {
#ifndef _WIN32
        if (fd_ >= 0) {
            ::close(fd_);
        }
#endif
    }

private:
    int fd_ = -1;
};

// A mapping line. Names that a line cannot hold as they are (a line feed or
// carriage return in them) are written as "/" + both names with "%", line
// feed, carriage return and "|" as %25, %0A, %0D and %7C: no file name holds
// "/", so such a line never reads as an old "{old}|{numbered}" one.
std::string mapping_line(const std::string& old_name, const std::string& numbered_name)
{
    if (old_name.find_first_of("\n\r") == std::string::npos) {
        return old_name + "|" + numbered_name + "\n";
    }
    const auto escaped = [](const std::string& name) {
        std::string text;
        for (const char c : name) {
            switch (c) {
                case '%':
                    text += "%25";
                    break;
                case '\n':
                    text += "%0A";
                    break;
                case '\r':
                    text += "%0D";
                    break;
                case '|':
                    text += "%7C";
                    break;
                default:
                    text += c;
            }
        }
        return text;
    };
    return "/" + escaped(old_name) + "|" + escaped(numbered_name) + "\n";
}

// The text with its %XX escapes read back; nothing when one is malformed.
std::optional<std::string> unescaped_mapping_name(std::string_view text)
{
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            name += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        name += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    return name;
}

struct Run {
    Run(const DuplicateJob& job, const JobContext& context, fs::path folder)
        : job(job), context(context), folder(std::move(folder))
    {
    }

    const DuplicateJob& job;
    const JobContext& context;
    fs::path folder;
    double fps = 25.0;
    DuplicateOutcome outcome;
    // The file ffmpeg is writing, until it is complete.
    fs::path in_progress;

    void check_cancel() const
    {
        if (context.cancel.is_set()) {
            throw MediaError("Process cancelled.");
        }
    }

    fs::path numbered_output(const std::string& middle, const fs::path& clip) const
    {
        return folder / platform::path_of_utf8(three_digits(static_cast<long long>(mp4_files(folder).size()) + 1) +
                                               middle + name_of(clip));
    }

    void encode(const fs::path& input, const std::string& filter, const fs::path& output)
    {
        check_cancel();
        claim(output);
        outcome.written.push_back(output);
        in_progress = output;
        RunOptions options;
        options.log = context.log;
        options.cancel = &context.cancel;
        options.timeout_seconds = FFMPEG_TIMEOUT_SECONDS;
        run_process(ffmpeg_args({"-y", "-i", input, "-vf", filter, "-an", "-c:v", "libx264", "-preset", "veryfast",
                                 "-crf", "18", output}),
                    options);
        in_progress.clear();
    }

    void crop(const fs::path& input, const fs::path& output)
    {
        context.log("Cropping " + name_of(input));
        encode(input, crop_filter(job.crop, fps), output);
    }

    void speed(const fs::path& input, double factor, const fs::path& output)
    {
        context.log("Speed " + name_of(input) + " x" + fixed_text(factor, 3));
        encode(input, speed_filter(factor, fps), output);
    }

    std::vector<fs::path> number_clips(const std::vector<fs::path>& files)
    {
        // The whole plan first: a numbered name that some other entry of the
        // folder still holds when its turn comes would be written over.
        std::set<std::string> present;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            present.insert(name_of(entry.path()));
        }
        std::vector<std::pair<fs::path, fs::path>> plan;
        std::string mapping;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string old_name = name_of(files[i]);
            const std::string new_name = three_digits(static_cast<long long>(i) + 1) + "_" + old_name;
            present.erase(old_name);
            if (!present.insert(new_name).second) {
                throw MediaError("Cannot number " + old_name + ": " + new_name + " already exists.");
            }
            plan.emplace_back(files[i], folder / platform::path_of_utf8(new_name));
            mapping += mapping_line(old_name, new_name);
        }
        // Written whole before any rename, so every rename that follows is
        // on record for Revert whatever stops the numbering half way.
        try {
            write_file_atomic(folder / RENAME_MAPPING_NAME, mapping);
        } catch (const std::exception& failure) {
            throw MediaError(std::string("Cannot write ") + RENAME_MAPPING_NAME + ": " + failure.what());
        }
        std::vector<fs::path> series;
        for (const auto& [from, to] : plan) {
            if (fs::exists(fs::symlink_status(to, error))) {
                throw MediaError("Cannot number " + name_of(from) + ": " + name_of(to) +
                                 " already exists. Revert restores the names already changed.");
            }
            fs::rename(from, to, error);
            if (error) {
                throw MediaError("Cannot number " + name_of(from) + ": " + error_text(error) +
                                 ". Revert restores the names already changed.");
            }
            series.push_back(to);
            outcome.numbered.push_back(to);
        }
        platform::sync_folder(folder);
        return series;
    }

    void run()
    {
        const std::vector<fs::path> files = folder.empty() ? std::vector<fs::path>{} : mp4_files(folder);
        if (files.empty()) {
            throw MediaError("No mp4 files found.");
        }
        fps = get_video_info(files.front()).fps;
        check_cancel();

        std::vector<fs::path> series;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(folder / RENAME_MAPPING_NAME, error))) {
            series = number_clips(files);
        } else {
            for (const fs::path& file : files) {
                if (has_number_prefix(name_of(file))) {
                    series.push_back(file);
                }
            }
            // A mapping with no numbered clip beside it is left over from
            // an earlier run: going on would do nothing and call it done.
            if (series.empty()) {
                throw MediaError(std::string("A previous run's mapping is here (") + RENAME_MAPPING_NAME +
                                 ") but no numbered clips: Revert first.");
            }
        }

        if (!series.empty()) {
            const long long n = static_cast<long long>(series.size());
            const fs::path first = series.front();
            const fs::path last = series.back();
            const fs::path crop_first =
                folder / platform::path_of_utf8(three_digits(n + 1) + "_crop_first_" + name_of(first));
            crop(first, crop_first);
            series.push_back(crop_first);
            const fs::path crop_last =
                folder / platform::path_of_utf8(three_digits(n + 2) + "_crop_last_" + name_of(last));
            crop(last, crop_last);
            series.push_back(crop_last);
        }

        const int rounds = std::max(0, job.duplicates);
        const long long total = std::max<long long>(1, static_cast<long long>(rounds) * series.size());
        long long done = 0;
        for (int round = 1; round <= rounds; ++round) {
            const double factor = round_factor(job.speed_up, round);
            for (const fs::path& clip : series) {
                ++done;
                speed(clip, factor, numbered_output("_dup" + std::to_string(round) + "_", clip));
                context.progress(static_cast<int>(std::trunc(static_cast<double>(done) / total * 90.0)),
                                 "Duplicate " + std::to_string(done) + "/" + std::to_string(total));
            }
        }

        const std::size_t finals = static_cast<std::size_t>(std::max(0, job.final_count));
        for (std::size_t i = 0; i < std::min(finals, series.size()); ++i) {
            speed(series[i], final_factor(job.final_speed), numbered_output("_final_", series[i]));
        }
        outcome.message = "Duplicate Speed Up complete.";
    }
};

struct MappingLine {
    std::string old_name;
    std::string numbered_name;
    std::string text;
};

// A name that stays inside the folder: no separators, no drive, not "." or
// "..", and not the mapping itself.
bool is_plain_name(std::string_view name)
{
    if (name.empty() || name == "." || name == ".." || name == RENAME_MAPPING_NAME) {
        return false;
    }
#ifdef _WIN32
    return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
#else
    // Here only "/" parts a path: "a:b.mp4" and "a\\b.mp4" are names too.
    return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
#endif
}

// A line names a clip that numbering renamed only when both names are plain
// names of the folder, the clip is an ".mp4" and the numbered name is a
// number, "_" and the old name: anything else was not written by numbering.
bool is_numbering_line(const MappingLine& line)
{
    if (!is_plain_name(line.old_name) || !is_plain_name(line.numbered_name) || !is_mp4_name(line.old_name)) {
        return false;
    }
    const std::size_t digits = digit_run(line.numbered_name);
    return digits >= 3 && line.numbered_name.size() == digits + 1 + line.old_name.size() &&
           line.numbered_name[digits] == '_' &&
           line.numbered_name.compare(digits + 1, std::string::npos, line.old_name) == 0;
}

// A mapping line in either form. In the plain form a name may itself hold
// "|": the split is the one where the numbered name is a number, "_" and
// the old name.
std::optional<MappingLine> read_mapping_line(const std::string& raw)
{
    if (!raw.empty() && raw.front() == '/') {
        const std::size_t bar = raw.find('|');
        if (bar == std::string::npos) {
            return std::nullopt;
        }
        const auto old_name = unescaped_mapping_name(std::string_view(raw).substr(1, bar - 1));
        const auto numbered_name = unescaped_mapping_name(std::string_view(raw).substr(bar + 1));
        if (old_name && numbered_name) {
            MappingLine line{*old_name, *numbered_name, raw};
            if (is_numbering_line(line)) {
                return line;
            }
        }
        return std::nullopt;
    }
    for (std::size_t bar = raw.find('|'); bar != std::string::npos; bar = raw.find('|', bar + 1)) {
        MappingLine line{raw.substr(0, bar), raw.substr(bar + 1), raw};
        if (is_numbering_line(line)) {
            return line;
        }
    }
    return std::nullopt;
}

}  // namespace

DuplicateJob duplicate_job_from_section(const Json& section)
{
    DuplicateJob job;
    job.folder = platform::path_of_utf8(trim_blank(text_value(section.value("folder_path", Json("")))));
    job.duplicates = whole_member(section, "duplicates", 3);
    job.speed_up = whole_member(section, "speed_up", 12);
    job.final_count = whole_member(section, "final", 2);
    job.final_speed = whole_member(section, "final_speed", 70);
    const Json crop = section.value("crop", Json::object());
    job.crop = {whole_member(crop, "top", 0), whole_member(crop, "bottom", 0), whole_member(crop, "left", 0),
                whole_member(crop, "right", 0)};
    return job;
}

std::vector<fs::path> mp4_files(const fs::path& folder)
{
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code error;
    if (folder.empty() || !fs::is_directory(folder, error)) {
        return {};
    }
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::error_code kind;
        const std::string name = name_of(entry.path());
        if (is_mp4_name(name) && entry.is_regular_file(kind)) {
            found.emplace_back(lower_ascii(name), entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> files;
    for (auto& [key, path] : found) {
        files.push_back(std::move(path));
    }
    return files;
}

std::string three_digits(long long number)
{
    char text[32];
    std::snprintf(text, sizeof text, "%03lld", number);
    return text;
}

bool is_generated_name(std::string_view name) { return !generated_source(name).empty(); }

std::string crop_filter(const CropShares& crop, double fps)
{
    const double t = std::clamp(crop.top, 0, 100) / 100.0;
    const double b = std::clamp(crop.bottom, 0, 100) / 100.0;
    const double l = std::clamp(crop.left, 0, 100) / 100.0;
    const double r = std::clamp(crop.right, 0, 100) / 100.0;
    const double width = std::max(0.1, 1.0 - l - r);
    const double height = std::max(0.1, 1.0 - t - b);
    return "crop=iw*" + six_decimals(width) + ":ih*" + six_decimals(height) + ":iw*" + six_decimals(l) + ":ih*" +
           six_decimals(t) + ",fps=" + six_decimals(fps);
}

std::string speed_filter(double factor, double fps)
{
    return "setpts=PTS/" + six_decimals(factor) + ",fps=" + six_decimals(fps);
}

double round_factor(int speed_up, int round)
{
    return std::max(0.01, 1.0 + static_cast<double>(speed_up) * round / 100.0);
}

double final_factor(int final_speed) { return std::max(1, final_speed) / 100.0; }

DuplicateOutcome run_duplicate_speed_up(const DuplicateJob& job, const JobContext& context)
{
    Run run(job, context, job.folder.empty() ? fs::path() : fs::absolute(job.folder));
    std::optional<FolderRunLock> lock;
    std::error_code missing;
    if (!run.folder.empty() && fs::is_directory(run.folder, missing)) {
        lock.emplace(run.folder);
    }
    try {
        run.run();
    } catch (...) {
        // The file being written when the run ended is incomplete; a stop
        // takes everything this run wrote with it.
        std::error_code ignored;
        if (context.cancel.is_set()) {
            for (const fs::path& file : run.outcome.written) {
                fs::remove(file, ignored);
            }
        } else if (!run.in_progress.empty()) {
            fs::remove(run.in_progress, ignored);
        }
        throw;
    }
    return run.outcome;
}

namespace {

// What the mapping of a folder says, and what Revert would do with it now.
struct RevertScan {
    fs::path folder;
    fs::path mapping_file;
    std::vector<MappingLine> lines;
    // Lines that name no numbered clip of this folder, kept on record.
    std::string unread;
    int ignored_lines = 0;
    // Generated files that derive from the numbered clips.
    std::vector<fs::path> generated;
};

// Nothing when the folder has no mapping file.
std::optional<RevertScan> scan_for_revert(const fs::path& given_folder)
{
    std::error_code error;
    RevertScan scan;
    scan.folder = given_folder.empty() ? fs::path() : fs::absolute(given_folder);
    scan.mapping_file = scan.folder / RENAME_MAPPING_NAME;
    if (scan.folder.empty() || !fs::is_regular_file(scan.mapping_file, error)) {
        return std::nullopt;
    }
    std::string text;
    try {
        text = read_file_bytes(scan.mapping_file, 64ull * 1024 * 1024);
    } catch (const std::exception& failure) {
        throw MediaError(std::string("Cannot read ") + RENAME_MAPPING_NAME + ": " + failure.what());
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string raw = text.substr(start, end - start);
        start = end + 1;
        if (!raw.empty() && raw.back() == '\r') {
            raw.pop_back();
        }
        if (raw.find('|') == std::string::npos) {
            continue;
        }
        if (auto line = read_mapping_line(raw)) {
            scan.lines.push_back(std::move(*line));
        } else {
            ++scan.ignored_lines;
            // Kept on record: what it names may still be numbered.
            scan.unread += raw + "\n";
        }
    }

    std::set<std::string> numbered;
    for (const MappingLine& line : scan.lines) {
        numbered.insert(line.numbered_name);
    }
    // A generated file derives, through its chain of names, from a clip
    // that numbering renamed; files of the same form that do not were not
    // made here and stay.
    const auto derives_from_numbered = [&numbered](std::string name) {
        for (int depth = 0; depth < 64; ++depth) {
            std::string source = generated_source(name);
            if (source.empty()) {
                return false;
            }
            if (numbered.count(source)) {
                return true;
            }
            name = std::move(source);
        }
        return false;
    };
    for (const fs::path& file : mp4_files(scan.folder)) {
        const std::string name = name_of(file);
        if (!numbered.count(name) && derives_from_numbered(name)) {
            scan.generated.push_back(file);
        }
    }
    return scan;
}

// Whether a mapping line's clip is there, numbered, and can take its old
// name back.
bool can_restore(const RevertScan& scan, const MappingLine& line)
{
    std::error_code error;
    const fs::path from = scan.folder / platform::path_of_utf8(line.numbered_name);
    const fs::path to = scan.folder / platform::path_of_utf8(line.old_name);
    return fs::is_regular_file(fs::symlink_status(from, error)) && !fs::exists(fs::symlink_status(to, error));
}

}  // namespace

RevertPreview preview_revert(const fs::path& folder)
{
    RevertPreview preview;
    const std::optional<RevertScan> scan = scan_for_revert(folder);
    if (!scan) {
        return preview;
    }
    preview.mapping_found = true;
    preview.to_remove = scan->generated;
    for (const MappingLine& line : scan->lines) {
        if (can_restore(*scan, line)) {
            preview.to_restore.push_back(scan->folder / platform::path_of_utf8(line.numbered_name));
        }
    }
    return preview;
}

RevertOutcome revert_duplicate_speed_up(const fs::path& given_folder)
{
    RevertOutcome outcome;
    std::error_code error;
    const fs::path folder = given_folder.empty() ? fs::path() : fs::absolute(given_folder);
    if (folder.empty() || !fs::is_regular_file(folder / RENAME_MAPPING_NAME, error)) {
        outcome.message = "No mapping file found.";
        return outcome;
    }
    outcome.mapping_found = true;
    const FolderRunLock lock(folder);
    std::optional<RevertScan> scan = scan_for_revert(folder);
    if (!scan) {
        outcome.message = "No mapping file found.";
        return outcome;
    }
    const fs::path& mapping_file = scan->mapping_file;
    const std::vector<MappingLine>& lines = scan->lines;
    const std::string& unread = scan->unread;
    outcome.ignored_lines = scan->ignored_lines;
    for (const fs::path& file : scan->generated) {
        if (fs::remove(file, error)) {
            outcome.removed.push_back(file);
        }
    }

    std::string remaining = unread;
    std::vector<std::string> kept_names;
    std::vector<std::string> failed_names;
    for (const MappingLine& line : lines) {
        const fs::path from = folder / platform::path_of_utf8(line.numbered_name);
        const fs::path to = folder / platform::path_of_utf8(line.old_name);
        if (!fs::is_regular_file(fs::symlink_status(from, error))) {
            continue;
        }
        if (fs::exists(fs::symlink_status(to, error))) {
            outcome.kept_numbered.push_back(from);
            kept_names.push_back(line.numbered_name);
            remaining += line.text + "\n";
            continue;
        }
        fs::rename(from, to, error);
        if (error) {
            outcome.kept_numbered.push_back(from);
            failed_names.push_back(line.numbered_name + " (" + error_text(error) + ")");
            remaining += line.text + "\n";
            continue;
        }
        outcome.restored.push_back(to);
    }
    platform::sync_folder(folder);

    // The lines of clips still numbered stay on record so that a later
    // Revert can finish them.
    if (remaining.empty()) {
        fs::remove(mapping_file, error);
    } else {
        write_file_atomic(mapping_file, remaining);
    }
    const auto joined = [](const std::vector<std::string>& names) {
        std::string text;
        for (const std::string& name : names) {
            text += (text.empty() ? "" : ", ") + name;
        }
        return text;
    };
    outcome.message = "Revert complete.";
    if (!kept_names.empty()) {
        outcome.message += " Left numbered, as the old name is taken again: " + joined(kept_names) + ".";
    }
    if (!failed_names.empty()) {
        outcome.message += " Could not restore: " + joined(failed_names) + ".";
    }
    if (outcome.ignored_lines > 0) {
        outcome.message += " Ignored " + std::to_string(outcome.ignored_lines) +
                           (outcome.ignored_lines == 1 ? " mapping line" : " mapping lines") +
                           " that did not name a numbered clip of this folder; the mapping keeps " +
                           (outcome.ignored_lines == 1 ? "it." : "them.");
    }
    return outcome;
}

}  // namespace qmr
