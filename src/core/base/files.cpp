/*
 * Decides which files count as images or videos and finds unused names for new output. The
 * extension checks share one lookup, and the search for a free name tests each candidate on disk
 * and then against the caller's own predicate. Nothing is created or reserved here, so a name is
 * free only at the moment of the check.
 */
#include "core/base/files.h"

#include <algorithm>
#include <system_error>

#include "core/base/platform.h"
#include "core/base/text.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

template <std::size_t N>
bool extension_in(const fs::path& path, const std::array<std::string_view, N>& extensions)
{
    // The tables are in lower case, so ".PNG" must become ".png" to match.
    const std::string extension = lower_ascii(platform::utf8_of(path.extension()));
    return std::find(extensions.begin(), extensions.end(), extension) != extensions.end();
}

// Pads but never cuts: padded(7, 3) gives "007", padded(1234, 3) gives "1234".
std::string padded(int number, int digits)
{
    std::string text = std::to_string(number);
    if (static_cast<int>(text.size()) < digits) {
        text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    }
    return text;
}

}  // namespace

bool has_image_extension(const fs::path& path) { return extension_in(path, IMAGE_EXTENSIONS); }

bool has_video_extension(const fs::path& path) { return extension_in(path, VIDEO_EXTENSIONS); }

bool name_taken(const fs::path& path)
{
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

std::optional<fs::path> next_free_name(const fs::path& path, const FreeNameRule& rule,
                                       const std::function<bool(const fs::path&)>& also_taken)
{
    const auto taken = [&also_taken](const fs::path& candidate) {
        return name_taken(candidate) || (also_taken && also_taken(candidate));
    };
    if (!taken(path)) {
        return path;
    }
    // With the default rule "shot.png" becomes "shot (1).png"; with whole_name a folder "v1.2"
    // becomes "v1.2 (1)" rather than "v1 (1).2".
    const std::string stem = platform::utf8_of(rule.whole_name ? path.filename() : path.stem());
    const std::string extension = rule.whole_name ? std::string() : platform::utf8_of(path.extension());
    for (int number = rule.first; number <= rule.last; ++number) {
        const fs::path candidate =
            path.parent_path() /
            platform::path_of_utf8(stem + rule.before + padded(number, rule.digits) + rule.after + extension);
        if (!taken(candidate)) {
            return candidate;
        }
        if (number == rule.last) {
            break;  // keeps a last of INT_MAX from overflowing
        }
    }
    return std::nullopt;
}

}  // namespace qmr
