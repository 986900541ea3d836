// The video thumbnail cache: "<key>.jpg" files in the cache folder and the
// index that tells which folder each belongs to, so that a folder's stale
// thumbnails can be found when it is shown again.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/config/file_lock.h"
#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "engines/media/process.h"
#include "engines/organizer/case_fold.h"
#include "engines/organizer/organizer.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

constexpr double THUMBNAIL_TIMEOUT_SECONDS = 30.0;
constexpr const char* THUMBNAIL_FILTER = "scale=150:150:force_original_aspect_ratio=decrease";
// An index larger than this is treated like a broken one.
constexpr std::uintmax_t INDEX_MAX_BYTES = 64 * 1024 * 1024;
// How long a listing or a thumbnail waits for another program holding the
// index before it goes on with this program's own lock alone.
constexpr int INDEX_LOCK_WAIT_MS = 5000;

// The one lock of this program around every read-modify-write of the index.
std::mutex& index_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Holds the index for one read-modify-write: this program's lock, and a lock
// file for another Quillmore (a headless `organizer list` beside the window).
// A lock file that cannot be had in time leaves this program's lock alone:
// the index is only a help for tidying, never a reason to fail.
class IndexLock {
public:
    IndexLock() : guard_(index_mutex())
    {
        const fs::path folder = layout().ORGANIZER_CACHE_DIR;
        std::error_code error;
        fs::create_directories(folder, error);
        try {
            file_ = FileLock::acquire(folder / "index.json.lock", std::chrono::milliseconds(INDEX_LOCK_WAIT_MS));
        } catch (const std::exception&) {
        }
    }

private:
    std::lock_guard<std::mutex> guard_;
    FileLock file_;
};

// Only names of this shape are ever deleted from the cache folder, whatever
// an index file says.
bool is_thumbnail_name(const std::string& name)
{
    if (name.size() != 68 || name.compare(64, 4, ".jpg") != 0) {
        return false;
    }
    return std::all_of(name.begin(), name.begin() + 64,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The index member name of a path: its normalized form as valid UTF-8 text.
std::string member_name(const fs::path& path) { return to_valid_utf8(normalized_path(path)); }

// Moves a broken or foreign index out of the way so that it is rebuilt; it
// stays beside the new one for whoever wants to look at it.
void set_aside(const fs::path& path)
{
    fs::path aside = path;
    aside += ".broken";
    std::error_code error;
    platform::replace_file(path, aside, error);
    if (error) {
        fs::remove(path, error);
    }
}

// Under the lock: the index, or an empty one for a missing, broken or
// foreign file (which is set aside).
Json load_index_locked()
{
    const fs::path path = index_path();
    std::error_code error;
    if (!fs::exists(path, error) && !error) {
        return Json::object();
    }
    try {
        Json document = parse_json_text(read_file_bytes(path, INDEX_MAX_BYTES));
        if (document.is_object()) {
            return document;
        }
    } catch (const std::exception&) {
    }
    set_aside(path);
    return Json::object();
}

// Under the lock: members sorted by name, two-space indentation, \u escapes
// and a final line feed, replacing the file in one step.
void save_index_locked(const Json& index)
{
    std::vector<std::pair<std::string, const Json*>> members;
    for (const auto& [name, value] : index.items()) {
        members.emplace_back(name, &value);
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json sorted = Json::object();
    for (const auto& [name, value] : members) {
        sorted[name] = *value;
    }
    fs::create_directories(layout().ORGANIZER_CACHE_DIR);
    write_file_atomic(index_path(), to_json_text(sorted) + "\n");
}

// ffmpeg's image writer reads "%" in an output name as a frame number
// pattern; "%%" is a plain "%".
std::string image_output_text(const fs::path& output)
{
    std::string text;
    for (char c : platform::utf8_of(output)) {
        text += c;
        if (c == '%') {
            text += '%';
        }
    }
    return text;
}

// The folder key an older Quillmore wrote for this folder, which folded case
// on every system; empty when it is the key itself, or when it names another
// folder that exists (whose members are that folder's own).
std::string earlier_folder_key(const fs::path& folder, const std::string& folder_key)
{
    if (platform::IS_WINDOWS) {
        return {};
    }
    std::string folded = case_fold(folder_key);
    if (folded == folder_key) {
        return {};
    }
    std::error_code error;
    const fs::path twin = platform::path_of_utf8(folded);
    if (fs::exists(twin, error) && !fs::equivalent(twin, folder, error)) {
        return {};
    }
    return folded;
}

}  // namespace

fs::path index_path() { return layout().ORGANIZER_CACHE_DIR / "index.json"; }

Json read_index()
{
    IndexLock lock;
    return load_index_locked();
}

std::string thumbnail_seek_text(double duration)
{
    const double seconds = std::min(1.0, std::max(0.0, duration / 2.0));
    return fixed_text(seconds, 3);
}

std::vector<std::string> thumbnail_args(const fs::path& video, double duration, const fs::path& output,
                                        ThumbnailDecode decode)
{
    std::vector<std::string> args = {"-y"};
    if (decode == ThumbnailDecode::KEY_FRAME) {
        // One decoder thread for one frame (several thumbnails run at once),
        // only key frames decoded, and the key frame at or before the seek
        // time taken rather than every frame up to it decoded and dropped.
        args.insert(args.end(), {"-threads", "1", "-skip_frame", "nokey", "-noaccurate_seek"});
    }
    args.insert(args.end(), {"-ss", thumbnail_seek_text(duration), "-i", platform::utf8_of(video)});
    if (decode == ThumbnailDecode::KEY_FRAME) {
        // The key frame lies before the seek time: its time stamp is kept,
        // not taken for a frame to drop.
        args.insert(args.end(), {"-an", "-sn", "-dn", "-fps_mode", "passthrough"});
    }
    args.insert(args.end(), {"-frames:v", "1", "-vf", THUMBNAIL_FILTER, "-q:v", "3", image_output_text(output)});
    return args;
}

namespace {

// One ffmpeg run into `temporary`; false when it ended well but made no
// picture.
bool grab_thumbnail(const fs::path& video, double seconds, const fs::path& temporary, ThumbnailDecode decode,
                    const CancelFlag* cancel)
{
    std::vector<Arg> args;
    for (std::string& value : thumbnail_args(video, seconds, temporary, decode)) {
        args.emplace_back(std::move(value));
    }
    RunOptions options;
    options.cancel = cancel;
    options.timeout_seconds = THUMBNAIL_TIMEOUT_SECONDS;
    run_process(ffmpeg_args(args), options);
    std::error_code error;
    return fs::is_regular_file(temporary, error) && fs::file_size(temporary, error) > 0;
}

}  // namespace

fs::path generate_video_thumbnail(const fs::path& video, const CancelFlag* cancel, std::optional<double> duration)
{
    fs::create_directories(layout().ORGANIZER_CACHE_DIR);
    const fs::path target = thumbnail_path(video);
    std::error_code error;
    if (fs::exists(target, error)) {
        return target;
    }
    fs::path temporary = target;
    temporary.replace_extension(".tmp.jpg");

    // Whatever ends the run early, its half-made picture goes with it.
    struct RemoveTemporary {
        const fs::path& path;
        bool armed = true;
        ~RemoveTemporary()
        {
            if (armed) {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
        }
    } cleanup{temporary};

    const double seconds = duration ? *duration : get_video_info(video).duration;
    bool made = false;
    try {
        made = grab_thumbnail(video, seconds, temporary, ThumbnailDecode::KEY_FRAME, cancel);
    } catch (const MediaError&) {
        if (cancel && cancel->is_set()) {
            throw;
        }
    }
    // A stream whose key frames the decoder cannot pick out alone, or an
    // ffmpeg without these options, gets the whole decoding up to the seek
    // time.
    if (!made && !grab_thumbnail(video, seconds, temporary, ThumbnailDecode::EVERY_FRAME, cancel)) {
        throw MediaError("FFmpeg made no thumbnail of " + platform::display_path(video) + ".");
    }
    platform::replace_file(temporary, target, error);
    if (error) {
        throw std::runtime_error("Cannot store the thumbnail of " + platform::display_path(video) + ": " +
                                 error.message());
    }
    cleanup.armed = false;

    IndexLock lock;
    Json index = load_index_locked();
    Json member = Json::object();
    member["folder"] = member_name(video.parent_path());
    member["thumbnail"] = platform::utf8_of(target.filename());
    index[member_name(video)] = std::move(member);
    save_index_locked(index);
    return target;
}

void reconcile_folder_cache(const fs::path& folder, const std::vector<OrganizerFile>& files)
{
    const std::string folder_key = member_name(folder);
    // Members of an older index written for this folder under its folded
    // name: their thumbnails are named after that name and never current.
    const std::string earlier_key = earlier_folder_key(folder, folder_key);
    // Each listed video's present thumbnail name, none when it can no longer
    // be examined.
    std::map<std::string, std::optional<std::string>> expected;
    for (const OrganizerFile& file : files) {
        if (!file.is_video()) {
            continue;
        }
        std::optional<std::string> name;
        try {
            name = platform::utf8_of(thumbnail_path(file.path).filename());
        } catch (const std::exception&) {
        }
        expected[member_name(file.path)] = name;
    }

    const fs::path cache = layout().ORGANIZER_CACHE_DIR;
    IndexLock lock;
    Json index = load_index_locked();
    bool changed = false;
    std::vector<std::string> names;
    for (const auto& [name, value] : index.items()) {
        names.push_back(name);
    }
    for (const std::string& name : names) {
        const Json& value = index[name];
        if (!value.is_object()) {
            continue;
        }
        const Json folder_value = value.value("folder", Json());
        if (!folder_value.is_string()) {
            continue;
        }
        const std::string member_folder = folder_value.get<std::string>();
        if (member_folder != folder_key && (earlier_key.empty() || member_folder != earlier_key)) {
            continue;
        }
        const Json thumbnail_value = value.value("thumbnail", Json());
        const std::string cached = thumbnail_value.is_string() ? thumbnail_value.get<std::string>() : "";
        const auto listed = expected.find(name);
        const bool current = listed != expected.end() && listed->second && *listed->second == cached;
        if (cached.empty() || !current) {
            if (is_thumbnail_name(cached)) {
                std::error_code error;
                fs::remove(cache / cached, error);
            }
            index.erase(name);
            changed = true;
        }
    }
    // Thumbnails that the index lost (a broken index set aside, a write that
    // failed) are recorded again, so that they go when they go stale.
    for (const auto& [name, thumbnail] : expected) {
        if (!thumbnail || index.contains(name)) {
            continue;
        }
        std::error_code error;
        if (fs::is_regular_file(cache / *thumbnail, error)) {
            Json member = Json::object();
            member["folder"] = folder_key;
            member["thumbnail"] = *thumbnail;
            index[name] = std::move(member);
            changed = true;
        }
    }
    if (changed) {
        save_index_locked(index);
    }
}

}  // namespace qmr
