#pragma once

// The Organizer's model: the folders it browses, the files of one folder
// classified as image, video or other file, and the cache of video
// thumbnails with its index. The tab, the headless `organizer list` and the
// tests call these functions.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>

#include "core/base/cancel.h"
#include "core/base/json_fwd.h"

namespace qmr {

// The Organizer's image extensions, compared after case folding. Wider than
// the image tools' set: it adds ".webp" and ".avif".
inline constexpr std::array<std::string_view, 9> ORGANIZER_IMAGE_EXTENSIONS = {
    ".gif", ".tif", ".webp", ".tiff", ".bmp", ".png", ".jpeg", ".avif", ".jpg"};

inline constexpr const char* KIND_IMAGE = "image";
inline constexpr const char* KIND_VIDEO = "video";
inline constexpr const char* KIND_FILE = "file";
inline constexpr const char* KIND_FOLDER = "folder";

// One listed item: a file of a folder, or a folder chosen in the tree.
struct OrganizerFile {
    std::filesystem::path path;
    std::string kind;  // KIND_IMAGE, KIND_VIDEO, KIND_FILE or KIND_FOLDER

    bool is_image() const { return kind == KIND_IMAGE; }
    bool is_video() const { return kind == KIND_VIDEO; }
    bool operator==(const OrganizerFile&) const = default;
};

// The comparison form of a path: "~" expanded, absolute, symbolic links and
// "." and ".." resolved (as far as the path exists), and case folded where
// the file system ignores case (Windows), so that two texts compare equal
// exactly when they name one file.
std::string normalized_path(const std::filesystem::path& path);

// Path text as the file system compares it: case folded on Windows, as it
// is elsewhere.
std::string path_comparison_text(std::string text);

// The path with a leading "~" replaced by the home folder.
std::filesystem::path expand_home(const std::filesystem::path& path);

// The ComfyUI output folder as the one automatic root, when it exists.
std::vector<std::string> default_roots(const std::string& comfyui_root);

// The roots without blanks and without a second way of writing a folder
// already given; each as its absolute, resolved path, first form winning,
// order kept.
std::vector<std::string> unique_roots(const std::vector<std::string>& roots);

// Whether a file's extension is one of ORGANIZER_IMAGE_EXTENSIONS.
bool has_organizer_image_extension(const std::filesystem::path& path);

// What checking a picture file found: whether it is whole, why not, and its
// size in pixels.
struct ImageCheck {
    bool readable = false;
    std::string problem;  // for people, empty when readable
    int width = 0;
    int height = 0;
};

// Reads a picture's header and walks its structure without decoding pixels:
// a PNG's chunks up to IEND, a JPEG's end marker, a WebP's and a BMP's
// stated lengths, so that a file cut short is no picture.
ImageCheck check_image(const std::filesystem::path& path);

// check_image() reduced to whether the file is a whole picture.
bool verify_image(const std::filesystem::path& path);

// "image" for a file with an image extension whose header reads as an
// image, otherwise "video" when ffprobe can read it, else "file".
std::string classify_file(const std::filesystem::path& path);

// The regular files directly in a folder (not its sub-folders), sorted by
// case-folded name; empty for a path that is not a folder. Raises
// std::filesystem::filesystem_error when the folder cannot be read.
std::vector<std::filesystem::path> folder_files(const std::filesystem::path& folder);

// The folders directly in a folder, sorted by case-folded name; empty for a
// path that is not a folder. Raises std::filesystem::filesystem_error when
// the folder cannot be read.
std::vector<std::filesystem::path> sub_folders(const std::filesystem::path& folder);

// What the cache key of a file is made of.
struct FileStamp {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;  // since 1970-01-01 UTC
};

// Size and modification time; raises std::filesystem::filesystem_error when
// the file cannot be examined.
FileStamp file_stamp(const std::filesystem::path& path);

// What ffprobe said of a video.
struct VideoFacts {
    int width = 0;
    int height = 0;
    double fps = 0.0;
    double duration = 0.0;
    bool operator==(const VideoFacts&) const = default;
};

// A picture's size in pixels.
struct PictureFacts {
    int width = 0;
    int height = 0;
    bool operator==(const PictureFacts&) const = default;
};

// One file of a listing with what was learnt about it on the way.
struct ListedFile {
    OrganizerFile file;
    std::optional<FileStamp> stamp;                  // none when it could not be examined
    std::optional<VideoFacts> video;                 // for a video
    std::optional<PictureFacts> picture;             // for an image
    std::string problem;                             // why a file named as a picture is none
    std::optional<std::filesystem::path> thumbnail;  // a video's cached thumbnail
};

struct ListOptions {
    // Files examined at the same time; 0 chooses by the machine's cores.
    int workers = 0;
    // Reuse and keep the ffprobe answers in the folder's probe file.
    bool remember_probes = true;
    // Checked between files; when set the listing raises "Process cancelled.".
    const CancelFlag* cancel = nullptr;
    // Called as each file is known, one call at a time, from the listing's
    // threads, in no particular order.
    std::function<void(std::size_t index, const ListedFile& item)> on_item;
};

// Every regular file of the folder in folder_files() order, classified as
// classify_file() does. Unchanged files are not probed again when their
// answer is remembered. Unreadable or unrecognised files become "file"; a
// path that is not a folder gives an empty list.
std::vector<ListedFile> list_folder(const std::filesystem::path& folder, const ListOptions& options = {});

// list_folder() of files already read from the folder (folder_files()), so
// that a caller that shows the names first gets its kinds for the same files.
std::vector<ListedFile> list_files(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& paths,
                                   const ListOptions& options = {});

// list_folder() reduced to the items.
std::vector<OrganizerFile> list_folder_files(const std::filesystem::path& folder);

// The probe answers file of a folder in the cache folder.
std::filesystem::path probe_file_path(const std::filesystem::path& folder);

// SHA-256 of "normalized path|size|modification time ns" as 64 lower-case
// hexadecimal digits. Raises std::filesystem::filesystem_error when the file
// cannot be examined.
std::string cache_key(const std::filesystem::path& video);
std::string cache_key(const std::filesystem::path& video, const FileStamp& stamp);

// The thumbnail a video in its present state has in the cache folder.
std::filesystem::path thumbnail_path(const std::filesystem::path& video);

// The video's thumbnail when it is in the cache; none when it is not or the
// video cannot be examined.
std::optional<std::filesystem::path> cached_thumbnail(const std::filesystem::path& video);

// The cache folder's "index.json".
std::filesystem::path index_path();

// The index as it is on disk (a copy); an empty object for a missing one.
// A broken or foreign file is set aside as "index.json.broken" first.
Json read_index();

// "2.000" style text of the seek time of a video of that duration: half of
// it, at most one second, never negative.
std::string thumbnail_seek_text(double duration);

// How a thumbnail's frame is decoded: the key frame at or before the seek
// time alone (quick), or every frame up to the seek time (for a stream
// whose key frames are not marked, or an ffmpeg older than 5.1).
enum class ThumbnailDecode { KEY_FRAME, EVERY_FRAME };

// The ffmpeg arguments (after the program) that grab a video's thumbnail.
std::vector<std::string> thumbnail_args(const std::filesystem::path& video, double duration,
                                        const std::filesystem::path& output,
                                        ThumbnailDecode decode = ThumbnailDecode::KEY_FRAME);

// Makes the video's thumbnail (at most 150 x 150 JPEG) unless the cache holds
// it, records it in the index and returns its path. `duration` saves the
// probe when the caller knows it. Raises MediaError when the probe or ffmpeg
// fails or takes over 30 s, "Process cancelled." when stopped; what the run
// made is removed and the index is unchanged.
std::filesystem::path generate_video_thumbnail(const std::filesystem::path& video, const CancelFlag* cancel = nullptr,
                                               std::optional<double> duration = std::nullopt);

// Deletes the thumbnails of the folder's videos that are no longer listed as
// videos or have changed, with their index members, and records thumbnails
// of listed videos that the index lacks. Members of other folders are left
// alone.
void reconcile_folder_cache(const std::filesystem::path& folder, const std::vector<OrganizerFile>& files);

}  // namespace qmr
