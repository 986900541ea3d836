#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qmr {

// The built-in kit: its logo is "larkmoor.png" and it never has a watermark.
inline constexpr const char* BUILT_IN_BRAND = "larkmoor";
inline constexpr const char* LOGO_SUFFIX = "_overlogo.png";
inline constexpr const char* WATERMARK_SUFFIX = "_watermark.png";

struct BrandFiles {
    std::optional<std::filesystem::path> logo;
    std::optional<std::filesystem::path> watermark;
};

// Every kit in the overlays folder: the built-in one (whether or not its file
// exists) and each name before "_overlogo.png" or "_watermark.png", once,
// sorted by code point.
std::vector<std::string> brand_names(const std::filesystem::path& overlays_dir);

// A kit's files for branding a video: a kit without its own logo or
// watermark falls back to the generic "overlogo.png" / "watermark.png".
BrandFiles brand_files_for_branding(const std::string& brand, const std::filesystem::path& overlays_dir);

// A kit's own files, without the generic fall-back, for showing the kit.
BrandFiles brand_files_for_showing(const std::string& brand, const std::filesystem::path& overlays_dir);

// Pixel size of a PNG file read from its header; throws std::runtime_error
// when the file is not a readable PNG.
struct PixelSize {
    int width = 0;
    int height = 0;
};
PixelSize png_size(const std::filesystem::path& path);

}  // namespace qmr
