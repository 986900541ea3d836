#include "engines/organizer/organizer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <QCryptographicHash>
#include <QDir>
#include <QThread>

#include "core/base/files.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/config/json_io.h"
#include "core/config/paths.h"
#include "core/logs/debug.h"
#include "engines/base/qt_paths.h"
#include "engines/images/image_files.h"
#include "engines/jobs/worker_pool.h"
#include "engines/media/process.h"
#include "engines/organizer/case_fold.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// A probe file larger than this is treated like a broken one.
constexpr std::uintmax_t PROBE_FILE_MAX_BYTES = 64 * 1024 * 1024;

constexpr int MAX_LIST_WORKERS = 8;

std::string sha256_hex(std::string_view bytes)
{
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha256);
    return digest.toHex().toStdString();
}

// Absolute, with links and dot parts resolved as far as the path exists and
// without a trailing separator.
fs::path resolved_path(const fs::path& path)
{
    const fs::path expanded = expand_home(path);
    std::error_code error;
    fs::path absolute = fs::absolute(expanded, error);
    if (error) {
        absolute = expanded;
    }
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) {
        resolved = absolute.lexically_normal();
    }
    while (resolved.has_relative_path() && resolved.filename().empty()) {
        resolved = resolved.parent_path();
    }
    return resolved;
}

struct ProbeAnswer {
    std::string kind;
    std::optional<VideoFacts> video;
};

Json answer_json(const ProbeAnswer& answer)
{
    Json entry = Json::object();
    entry["kind"] = answer.kind;
    if (answer.video) {
        entry["width"] = answer.video->width;
        entry["height"] = answer.video->height;
        entry["fps"] = answer.video->fps;
        entry["duration"] = answer.video->duration;
    }
    return entry;
}

std::optional<ProbeAnswer> answer_of(const Json& entry)
{
    if (!entry.is_object() || !entry.contains("kind") || !entry["kind"].is_string()) {
        return std::nullopt;
    }
    const std::string kind = entry["kind"].get<std::string>();
    if (kind == KIND_FILE) {
        return ProbeAnswer{kind, std::nullopt};
    }
    if (kind != KIND_VIDEO) {
        return std::nullopt;
    }
    const auto number = [&entry](const char* name) -> std::optional<double> {
        if (!entry.contains(name) || !entry[name].is_number()) {
            return std::nullopt;
        }
        return entry[name].get<double>();
    };
    const auto width = number("width");
    const auto height = number("height");
    const auto fps = number("fps");
    const auto duration = number("duration");
    if (!width || !height || !fps || !duration) {
        return std::nullopt;
    }
    return ProbeAnswer{kind, VideoFacts{static_cast<int>(*width), static_cast<int>(*height), *fps, *duration}};
}

// The remembered answers of a folder; nothing for a missing or broken file,
// which the next listing writes anew.
std::unordered_map<std::string, ProbeAnswer> read_probe_file(const fs::path& path)
{
    std::unordered_map<std::string, ProbeAnswer> answers;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return answers;
    }
    try {
        const Json document = parse_json_text(read_file_bytes(path, PROBE_FILE_MAX_BYTES));
        if (!document.is_object()) {
            return answers;
        }
        for (const auto& [key, entry] : document.items()) {
            if (auto answer = answer_of(entry)) {
                answers.emplace(key, std::move(*answer));
            }
        }
    } catch (const std::exception&) {
        answers.clear();
    }
    return answers;
}

// Containers and streams ffprobe reads, by extension, beyond the shared
// video list: a file named so is probed whatever its first bytes.
constexpr std::array<std::string_view, 22> ORGANIZER_MEDIA_EXTENSIONS = {
    ".m4v", ".3gp", ".3g2", ".mpg",  ".mpeg", ".m2ts", ".mts",  ".ts",  ".flv", ".wmv",  ".asf",
    ".ogv", ".mp3", ".wav", ".flac", ".ogg",  ".oga",  ".opus", ".m4a", ".aac", ".aiff", ".mxf"};

bool media_signature_at(std::string_view head, std::size_t at, std::string_view signature)
{
    return head.size() >= at + signature.size() && head.substr(at, signature.size()) == signature;
}

// Whether a file may be something ffprobe reads: a media extension, or first
// bytes of a media container or stream. Text, documents and the like are
// known as "file" without a child process each.
bool organizer_may_be_media(const fs::path& path)
{
    if (has_video_extension(path)) {
        return true;
    }
    const std::string extension = case_fold(platform::utf8_of(path.extension()));
    if (std::find(ORGANIZER_MEDIA_EXTENSIONS.begin(), ORGANIZER_MEDIA_EXTENSIONS.end(), extension) !=
        ORGANIZER_MEDIA_EXTENSIONS.end()) {
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    char bytes[256] = {};
    in.read(bytes, sizeof bytes);
    const std::string_view head(bytes, static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
    const auto byte = [&head](std::size_t at) { return at < head.size() ? static_cast<unsigned char>(head[at]) : 0; };
    // Text may begin with "G" where a transport stream does; its packets
    // hold bytes that text never does.
    const bool has_binary =
        std::any_of(head.begin(), head.end(), [](char c) { return static_cast<unsigned char>(c) < 0x09; });
    return media_signature_at(head, 4, "ftyp") ||              // MP4, MOV, 3GP, M4A
           media_signature_at(head, 0, "\x1A\x45\xDF\xA3") ||  // Matroska, WebM
           media_signature_at(head, 0, "RIFF") ||              // AVI, WAV
           media_signature_at(head, 0, "OggS") || media_signature_at(head, 0, "fLaC") ||
           media_signature_at(head, 0, "FLV") || media_signature_at(head, 0, "ID3") ||
           media_signature_at(head, 0, "FORM") ||                                   // AIFF
           media_signature_at(head, 0, "\x30\x26\xB2\x75") ||                       // ASF, WMV
           media_signature_at(head, 0, std::string_view("\x00\x00\x01\xBA", 4)) ||  // MPEG program stream
           media_signature_at(head, 0, std::string_view("\x00\x00\x01\xB3", 4)) ||  // MPEG video
           media_signature_at(head, 0, std::string_view("\x00\x00\x00\x01", 4)) ||  // H.264/H.265 stream
           (byte(0) == 0x47 && byte(188) == 0x47 && has_binary) ||                  // MPEG transport stream
           (byte(0) == 0xFF && (byte(1) & 0xE0) == 0xE0);                           // MPEG audio, ADTS
}

// What ffprobe says of a file, and whether the answer belongs to the file
// (a missing ffprobe says nothing about it and is not remembered).
std::pair<ProbeAnswer, bool> probe_file(const fs::path& path)
{
    if (!organizer_may_be_media(path)) {
        return {ProbeAnswer{KIND_FILE, std::nullopt}, true};
    }
    try {
        const VideoInfo info = get_video_info(path);
        return {ProbeAnswer{KIND_VIDEO, VideoFacts{info.width, info.height, info.fps, info.duration}}, true};
    } catch (const ProcessStartError&) {
        return {ProbeAnswer{KIND_FILE, std::nullopt}, false};
    } catch (const std::exception&) {
        return {ProbeAnswer{KIND_FILE, std::nullopt}, true};
    }
}

int list_workers(int asked, std::size_t files)
{
    int workers = asked;
    if (workers <= 0) {
        workers = std::clamp(machine_threads(), 2, MAX_LIST_WORKERS);
    }
    return std::max(1, std::min<int>(workers, static_cast<int>(std::max<std::size_t>(files, 1))));
}

std::string folded_name(const fs::path& path) { return case_fold(platform::utf8_of(path.filename())); }

// The entries of an existing folder that pass `keep`, sorted by folded name
// in character order; names that fold alike keep one order from one listing
// to the next.
std::vector<fs::path> sorted_entries(const fs::path& folder, bool (*keep)(const fs::directory_entry&))
{
    std::vector<std::pair<std::string, fs::path>> named;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (keep(entry)) {
            named.emplace_back(folded_name(entry.path()), entry.path());
        }
    }
    std::sort(named.begin(), named.end());
    std::vector<fs::path> paths;
    paths.reserve(named.size());
    for (auto& [name, path] : named) {
        paths.push_back(std::move(path));
    }
    return paths;
}

using RememberedAnswers = std::unordered_map<std::string, ProbeAnswer>;

// What the listing keeps of one file for the probe file: its key, whether
// its answer is worth keeping, and whether it was probed just now.
struct ProbeRecord {
    std::string key;
    bool keep = false;
    bool fresh = false;
};

// A picture is checked, never probed.
void examine_picture(const fs::path& path, ListedFile& item)
{
    const ImageCheck check = check_image(path);
    item.file.kind = check.readable ? KIND_IMAGE : KIND_FILE;
    item.problem = check.problem;
    if (check.readable) {
        item.picture = PictureFacts{check.width, check.height};
    }
}

// Any other file: its remembered answer for its present state, else what
// ffprobe says now; a video's thumbnail when the cache holds it.
ProbeRecord examine_media(const fs::path& path, const RememberedAnswers& remembered, const fs::path& cache_dir,
                          ListedFile& item)
{
    ProbeRecord record;
    record.key = cache_key(path, *item.stamp);
    ProbeAnswer answer;
    if (const auto found = remembered.find(record.key); found != remembered.end()) {
        answer = found->second;
        record.keep = true;
    } else {
        auto [probed, belongs] = probe_file(path);
        answer = std::move(probed);
        record.keep = belongs;
        record.fresh = belongs;
    }
    item.file.kind = answer.kind;
    item.video = answer.video;
    if (item.file.is_video()) {
        std::error_code error;
        const fs::path thumbnail = cache_dir / (record.key + ".jpg");
        if (fs::is_regular_file(thumbnail, error)) {
            item.thumbnail = thumbnail;
        }
    }
    return record;
}

ProbeRecord examine_file(const fs::path& path, const RememberedAnswers& remembered, const fs::path& cache_dir,
                         ListedFile& item)
{
    item.file.path = path;
    try {
        item.stamp = file_stamp(path);
    } catch (const std::exception&) {
    }
    if (has_organizer_image_extension(path)) {
        examine_picture(path, item);
        return {};
    }
    if (!item.stamp) {
        // Gone or unreadable since the folder was read: nothing to probe.
        item.file.kind = KIND_FILE;
        return {};
    }
    return examine_media(path, remembered, cache_dir, item);
}

// Writes the answers of the files listed now, when they differ from what
// was remembered: those of files that changed or went are dropped with it.
void save_probe_file(const fs::path& probes, const std::vector<ListedFile>& listed,
                     const std::vector<ProbeRecord>& records, std::size_t remembered_count)
{
    bool changed = std::any_of(records.begin(), records.end(), [](const ProbeRecord& record) { return record.fresh; });
    Json document = Json::object();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (records[i].keep && !records[i].key.empty() && !document.contains(records[i].key)) {
            document[records[i].key] = answer_json(ProbeAnswer{listed[i].file.kind, listed[i].video});
            ++kept;
        }
    }
    if (!changed && kept == remembered_count) {
        return;
    }
    try {
        fs::create_directories(probes.parent_path());
        write_file_atomic(probes, to_json_text(document) + "\n");
    } catch (const std::exception&) {
        // Only a saving: the next listing probes again.
    }
}

}  // namespace

fs::path expand_home(const fs::path& path)
{
    const std::string text = platform::utf8_of(path);
    if (text == "~" || text.rfind("~/", 0) == 0 || (platform::IS_WINDOWS && text.rfind("~\\", 0) == 0)) {
        const fs::path home = path_of(QDir::homePath());
        return text.size() <= 2 ? home : home / platform::path_of_utf8(text.substr(2));
    }
    return path;
}

std::string path_comparison_text(std::string text)
{
    // Case is folded only where the file system ignores it: elsewhere
    // "clip.mp4" and "CLIP.mp4" are two files with two answers.
    return platform::IS_WINDOWS ? case_fold(text) : text;
}

std::string normalized_path(const fs::path& path)
{
    return path_comparison_text(platform::utf8_of(resolved_path(path)));
}

std::vector<std::string> default_roots(const std::string& comfyui_root)
{
    if (trim_blank(comfyui_root).empty()) {
        return {};
    }
    const fs::path output = expand_home(platform::path_of_utf8(comfyui_root)) / "output";
    std::error_code error;
    if (!fs::is_directory(output, error)) {
        return {};
    }
    return {platform::utf8_of(output)};
}

std::vector<std::string> unique_roots(const std::vector<std::string>& roots)
{
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string& root : roots) {
        if (trim_blank(root).empty()) {
            continue;
        }
        const fs::path expanded = expand_home(platform::path_of_utf8(root));
        if (!seen.insert(normalized_path(expanded)).second) {
            continue;
        }
        unique.push_back(platform::utf8_of(resolved_path(expanded)));
    }
    return unique;
}

bool has_organizer_image_extension(const fs::path& path)
{
    const std::string extension = case_fold(platform::utf8_of(path.extension()));
    return std::find(ORGANIZER_IMAGE_EXTENSIONS.begin(), ORGANIZER_IMAGE_EXTENSIONS.end(), extension) !=
           ORGANIZER_IMAGE_EXTENSIONS.end();
}

bool verify_image(const fs::path& path) { return check_image(path).readable; }

std::string classify_file(const fs::path& path)
{
    if (has_organizer_image_extension(path)) {
        return verify_image(path) ? KIND_IMAGE : KIND_FILE;
    }
    return probe_file(path).first.kind;
}

std::vector<fs::path> folder_files(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return {};
    }
    fs::path base = fs::absolute(folder).lexically_normal();
    if (base.has_relative_path() && base.filename().empty()) {
        base = base.parent_path();
    }
    return sorted_entries(base, [](const fs::directory_entry& entry) {
        std::error_code error;
        return entry.is_regular_file(error);
    });
}

std::vector<fs::path> sub_folders(const fs::path& folder)
{
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return {};
    }
    return sorted_entries(folder, [](const fs::directory_entry& entry) {
        std::error_code error;
        return entry.is_directory(error);
    });
}

FileStamp file_stamp(const fs::path& path)
{
    FileStamp stamp;
    stamp.size = fs::file_size(path);
    const auto written = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    stamp.modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
    return stamp;
}

fs::path probe_file_path(const fs::path& folder)
{
    return layout().ORGANIZER_CACHE_DIR / (sha256_hex(normalized_path(folder)) + ".probes.json");
}

std::string cache_key(const fs::path& video, const FileStamp& stamp)
{
    return sha256_hex(normalized_path(video) + "|" + std::to_string(stamp.size) + "|" +
                      std::to_string(stamp.modified_ns));
}

std::string cache_key(const fs::path& video) { return cache_key(video, file_stamp(video)); }

fs::path thumbnail_path(const fs::path& video) { return layout().ORGANIZER_CACHE_DIR / (cache_key(video) + ".jpg"); }

std::optional<fs::path> cached_thumbnail(const fs::path& video)
{
    fs::path path;
    try {
        path = thumbnail_path(video);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        return path;
    }
    return std::nullopt;
}

std::vector<ListedFile> list_folder(const fs::path& folder, const ListOptions& options)
{
    return list_files(folder, folder_files(folder), options);
}

std::vector<ListedFile> list_files(const fs::path& folder, const std::vector<fs::path>& paths,
                                   const ListOptions& options)
{
    std::vector<ListedFile> listed(paths.size());
    if (paths.empty()) {
        return listed;
    }
    const fs::path probes = probe_file_path(folder);
    const RememberedAnswers remembered = options.remember_probes ? read_probe_file(probes) : RememberedAnswers();
    const fs::path cache_dir = layout().ORGANIZER_CACHE_DIR;
    std::vector<ProbeRecord> records(paths.size());
    std::mutex deliver_mutex;
    const auto work = [&](std::size_t index, const CancelFlag&) {
        records[index] = examine_file(paths[index], remembered, cache_dir, listed[index]);
        if (options.on_item) {
            std::lock_guard lock(deliver_mutex);
            options.on_item(index, listed[index]);
        }
    };

    // Qt takes the first thread that touches it for the main thread and
    // moves the image plugins it loads there. Without an application object
    // (a headless run) that must be this thread, not a helper that ends
    // before the program does and leaves the plugins behind it.
    QThread::currentThread();
    run_on_workers({paths.size(), list_workers(options.workers, paths.size()), "organizer-list", options.cancel}, work);
    if (options.cancel && options.cancel->is_set()) {
        throw MediaError("Process cancelled.");
    }
    if (options.remember_probes) {
        save_probe_file(probes, listed, records, remembered.size());
    }
    return listed;
}

std::vector<OrganizerFile> list_folder_files(const fs::path& folder)
{
    std::vector<OrganizerFile> files;
    for (ListedFile& item : list_folder(folder)) {
        files.push_back(std::move(item.file));
    }
    return files;
}

}  // namespace qmr
