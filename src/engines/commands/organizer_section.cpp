// `organizer list --folder F [--thumbnails]`: the Organizer's listing of one
// folder, with the cached video thumbnails (made first with --thumbnails,
// through the same cache and index as the tab).

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/base/platform.h"
#include "core/base/values.h"
#include "core/commands/execute.h"
#include "core/commands/registry.h"
#include "core/config/paths.h"
#include "engines/commands/headless_run.h"
#include "engines/jobs/worker_pool.h"
#include "engines/media/process.h"
#include "engines/organizer/organizer.h"

namespace qmr {

namespace {

namespace fs = std::filesystem;

// "2024-05-01T09:30:12.345Z": UTC with milliseconds.
std::string utc_text(std::int64_t nanoseconds)
{
    // Division truncates toward zero, so a negative remainder takes one more off to round down.
    // For -1 ns, 0 becomes -1 ms, the second becomes -1 and the rest 999, giving
    // "1969-12-31T23:59:59.999Z"; without this, times before 1970 would get a negative fraction.
    const std::int64_t milliseconds = nanoseconds / 1'000'000 - (nanoseconds % 1'000'000 < 0 ? 1 : 0);
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0));
    const int rest = static_cast<int>(milliseconds - static_cast<std::int64_t>(seconds) * 1000);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, rest);
    return text;
}

std::string shown(const fs::path& path) { return to_valid_utf8(platform::display_path(path)); }

// Without a stamp, size and both times are null but their keys stay. The video keys are left out
// entirely for other kinds and for a video whose details are unknown; a known video without a
// thumbnail has a null "thumbnail".
Json file_entry(const ListedFile& item)
{
    Json entry = Json::object();
    entry["path"] = shown(item.file.path);
    entry["kind"] = item.file.kind;
    entry["size"] = item.stamp ? Json(item.stamp->size) : Json();
    entry["modified"] = item.stamp ? Json(utc_text(item.stamp->modified_ns)) : Json();
    entry["modified_ns"] = item.stamp ? Json(item.stamp->modified_ns) : Json();
    if (item.file.is_video() && item.video) {
        entry["width"] = item.video->width;
        entry["height"] = item.video->height;
        entry["fps"] = item.video->fps;
        entry["duration"] = item.video->duration;
        entry["thumbnail"] = item.thumbnail ? Json(shown(*item.thumbnail)) : Json();
    }
    return entry;
}

// Problems end in different ways: a malformed flag or a stop throws, a folder that is not there
// returns a failure result, and a thumbnail that cannot be made only adds a warning to a
// successful listing.
CommandResult list_command(SettingsStore&, const std::string& action, const Json& parameters)
{
    HeadlessRun run;
    const fs::path folder = platform::path_of_utf8(parameter_text(parameters.value("folder", Json())));
    bool thumbnails = false;
    if (const auto given = parameters.find("thumbnails"); given != parameters.end()) {
        const auto flag = flag_value(*given);
        if (!flag) {
            throw std::invalid_argument("Not a yes/no value for thumbnails: " + parameter_text(*given));
        }
        thumbnails = *flag;
    }
    // With an error code, a folder that cannot be examined counts as not found instead of
    // throwing.
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return CommandResult::failure("organizer", action, "Folder not found: " + shown(folder));
    }

    if (thumbnails) {
        require_state_folder(layout().ORGANIZER_CACHE_DIR);
    }
    ListOptions options;
    // The options hold a pointer to the flag, so `run` has to outlive the listing.
    options.cancel = &run.cancel();
    std::vector<ListedFile> listed = list_folder(folder, options);

    std::vector<std::string> made;
    std::vector<std::string> warnings;
    if (thumbnails) {
        // The folder is shown as the tab shows it: stale thumbnails go first.
        std::vector<OrganizerFile> files;
        for (const ListedFile& item : listed) {
            files.push_back(item.file);
        }
        reconcile_folder_cache(folder, files);
        // Made as many at a time as the program has cores; what was made
        // and what failed are told in list order.
        std::vector<std::size_t> waiting;
        // Indices are kept so that workers write back into `listed`. If only entries 1 and 3 are
        // videos without a thumbnail, `waiting` is {1, 3}, and task 1 fills listed[3] and
        // failures[1].
        for (std::size_t i = 0; i < listed.size(); ++i) {
            if (listed[i].file.is_video() && !listed[i].thumbnail) {
                waiting.push_back(i);
            }
        }
        // Sized before the workers start, with one slot per task, so tasks write their messages
        // without a lock. An empty slot means no failure.
        std::vector<std::string> failures(waiting.size());
        std::mutex progress_mutex;
        std::size_t done = 0;
        run_on_workers({waiting.size(), machine_threads(), "organizer-thumbnails", &run.cancel()},
                       [&](std::size_t n, const CancelFlag& stop) {
                           ListedFile& item = listed[waiting[n]];
                           try {
                               const std::optional<double> duration =
                                   item.video ? std::optional<double>(item.video->duration) : std::nullopt;
                               item.thumbnail = generate_video_thumbnail(item.file.path, &stop, duration);
                           } catch (const std::exception& failure) {
                               // A stop can surface here as an ordinary exception; it must end the
                               // run, not be recorded as a failed thumbnail.
                               if (run.cancel().is_set()) {
                                   throw MediaError("Process cancelled.");
                               }
                               failures[n] = "No thumbnail for " + shown(item.file.path) + ": " + failure.what();
                           }
                           // The lock covers the report as well as the count, so progress never
                           // goes backwards. Failed videos count too: with three waiting, the
                           // percentages are 33, 66 and 100.
                           std::lock_guard lock(progress_mutex);
                           ++done;
                           run.context().progress(
                               static_cast<int>(done * 100 / waiting.size()),
                               "thumbnail " + std::to_string(done) + "/" + std::to_string(waiting.size()));
                       });
        // Checked again once the workers are finished, so a stop never yields a partial listing as
        // a success.
        if (run.cancel().is_set()) {
            throw MediaError("Process cancelled.");
        }
        // Walking the slots in order makes the result independent of which worker finished first.
        for (std::size_t n = 0; n < waiting.size(); ++n) {
            if (!failures[n].empty()) {
                warnings.push_back(failures[n]);
            } else if (listed[waiting[n]].thumbnail) {
                made.push_back(shown(*listed[waiting[n]].thumbnail));
            }
        }
    }

    Json files = Json::array();
    for (const ListedFile& item : listed) {
        files.push_back(file_entry(item));
    }
    CommandResult result = CommandResult::ok(
        "organizer", action, "Listed " + std::to_string(listed.size()) + (listed.size() == 1 ? " file." : " files."));
    result.output_files = made;
    result.warnings = warnings;
    // Normalising "clips/" keeps the trailing separator, which leaves an empty filename; the
    // parent path then drops it. A root such as "/" has no relative part and stays as it is.
    fs::path absolute = fs::absolute(folder).lexically_normal();
    if (absolute.has_relative_path() && absolute.filename().empty()) {
        absolute = absolute.parent_path();
    }
    result.data["folder"] = shown(absolute);
    result.data["files"] = std::move(files);
    return result;
}

const CommandRegistration LIST("organizer", "list", list_command);

}  // namespace

}  // namespace qmr
