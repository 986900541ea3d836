#pragma once

// What every tool means by an image or a video file and by a free name for
// a new file; one home, so the tools can never disagree.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qmr {

// The image and video files the tools take, by their last extension in lower
// case, dot included. The Organizer has a wider image set of its own.
inline constexpr std::array<std::string_view, 7> IMAGE_EXTENSIONS = {".gif", ".tif",  ".tiff", ".bmp",
                                                                     ".png", ".jpeg", ".jpg"};
inline constexpr std::array<std::string_view, 5> VIDEO_EXTENSIONS = {".mov", ".mkv", ".webm", ".avi", ".mp4"};

bool has_image_extension(const std::filesystem::path& path);
bool has_video_extension(const std::filesystem::path& path);

// Whether anything is at the path: a file, a folder, or a link (even one
// whose target is gone, since writing there would follow it).
bool name_taken(const std::filesystem::path& path);

// How the numbered names of next_free_name are written: the name's stem,
// `before`, the number (zero-padded to `digits`), `after`, the extension.
struct FreeNameRule {
    std::string before = " (";
    std::string after = ")";
    int digits = 0;
    int first = 1;
    int last = 9999;
    // For folders: the number follows the whole name, dots and all.
    bool whole_name = false;
};

// The path itself when nothing is there, else the first numbered name from
// `rule.first` to `rule.last` that is free: nothing on disk and not
// `also_taken` (names already promised to earlier outputs of the same run).
// None when every one is taken.
std::optional<std::filesystem::path> next_free_name(
    const std::filesystem::path& path, const FreeNameRule& rule = {},
    const std::function<bool(const std::filesystem::path&)>& also_taken = {});

}  // namespace qmr
