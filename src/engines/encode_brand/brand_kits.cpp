/*
 * Derives the list of brands from the file names in the overlays folder, resolves a brand to its
 * logo and watermark files, and reads a picture's size from its PNG header. The built-in brand has
 * one fixed logo and no watermark. For other brands the two lookups differ in a single point:
 * branding falls back to shared pictures, showing reports just the brand's own.
 */
#include "engines/encode_brand/brand_kits.h"

#include "core/base/text.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/base/platform.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// The order of the candidates is their priority. A folder of that name, or a path that cannot be
// checked, counts as absent and the next one is tried.
std::optional<fs::path> first_existing(std::initializer_list<fs::path> candidates)
{
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> brand_names(const fs::path& overlays_dir)
{
    std::set<std::string> names{BUILT_IN_BRAND};
    std::error_code error;
    // The error_code overloads keep a missing or unreadable folder from throwing; the loop then
    // ends and the names found so far are returned, at least the built-in one.
    for (fs::directory_iterator it(overlays_dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = platform::utf8_of(it->path().filename());
        for (const std::string suffix : {LOGO_SUFFIX, WATERMARK_SUFFIX}) {
            if (ends_with(name, suffix)) {
                // A brand with both a logo and a watermark is inserted twice, and the set keeps
                // one entry.
                names.insert(name.substr(0, name.size() - suffix.size()));
            }
        }
    }
    // std::set of UTF-8 text orders by byte, which is code-point order.
    return {names.begin(), names.end()};
}

BrandFiles brand_files_for_branding(const std::string& brand, const fs::path& overlays_dir)
{
    if (brand == BUILT_IN_BRAND) {
        return {first_existing({overlays_dir / "larkmoor.png"}), std::nullopt};
    }
    // Each picture falls back on its own, so a brand's logo can be paired with the shared
    // watermark.
    return {
        first_existing({overlays_dir / platform::path_of_utf8(brand + LOGO_SUFFIX), overlays_dir / "overlogo.png"}),
        first_existing(
            {overlays_dir / platform::path_of_utf8(brand + WATERMARK_SUFFIX), overlays_dir / "watermark.png"}),
    };
}

BrandFiles brand_files_for_showing(const std::string& brand, const fs::path& overlays_dir)
{
    if (brand == BUILT_IN_BRAND) {
        return {first_existing({overlays_dir / "larkmoor.png"}), std::nullopt};
    }
    return {
        first_existing({overlays_dir / platform::path_of_utf8(brand + LOGO_SUFFIX)}),
        first_existing({overlays_dir / platform::path_of_utf8(brand + WATERMARK_SUFFIX)}),
    };
}

PixelSize png_size(const fs::path& path)
{
    // Signature (8 bytes), then the IHDR chunk: length, type, width, height.
    std::ifstream in(path, std::ios::binary);
    std::array<unsigned char, 24> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) {
        throw std::runtime_error("Cannot read the picture " + path.string() + ".");
    }
    static constexpr unsigned char SIGNATURE[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!std::equal(std::begin(SIGNATURE), std::end(SIGNATURE), header.begin()) ||
        std::string(header.begin() + 12, header.begin() + 16) != "IHDR") {
        throw std::runtime_error(path.string() + " is not a PNG picture.");
    }
    // PNG numbers are big-endian: 00 00 07 80 gives 7 * 256 + 128 = 1920. The casts come before
    // the shifts because a byte would otherwise be shifted as a signed int.
    const auto number = [&header](int at) {
        return (static_cast<std::uint32_t>(header[at]) << 24) | (static_cast<std::uint32_t>(header[at + 1]) << 16) |
               (static_cast<std::uint32_t>(header[at + 2]) << 8) | static_cast<std::uint32_t>(header[at + 3]);
    };
    const std::uint32_t width = number(16);
    const std::uint32_t height = number(20);
    // The upper bound keeps the casts to int below from turning negative.
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) {
        throw std::runtime_error(path.string() + " has no usable picture size.");
    }
    return {static_cast<int>(width), static_cast<int>(height)};
}

}  // namespace qmr
