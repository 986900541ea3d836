#include "engines/cropper/crop.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include <QBuffer>
#include <QImageWriter>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

#include "core/base/files.h"
#include "core/base/platform.h"
#include "core/base/text.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

std::string reason_of(int code) { return std::error_code(code ? code : EIO, std::generic_category()).message(); }

std::runtime_error cannot_write(const fs::path& path, const std::string& reason)
{
    return std::runtime_error("Cannot write " + platform::display_path(path) + ": " + reason + ".");
}

// Moves `from` to `to` unless `to` exists; false, with nothing moved, when it
// does.
bool move_unless_taken(const fs::path& from, const fs::path& to)
{
#ifdef _WIN32
    if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) {
        return false;
    }
    throw cannot_write(to, std::error_code(static_cast<int>(code), std::system_category()).message());
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        throw cannot_write(to, reason_of(errno));
    }
    // A file system without the no-replace rename: a hard link refuses a
    // taken name just the same.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw cannot_write(to, reason_of(errno));
    }
    ::unlink(from.c_str());
    return true;
#endif
}

// Writes the bytes to a temporary file beside `path`, pushes them to the disk
// and only then gives the file its name: replacing `path` when `replace` is
// set, otherwise only when the name is free (false, and nothing left, when it
// is taken). Every failure removes the temporary file and throws.
bool write_whole_file(const fs::path& path, const QByteArray& bytes, bool replace)
{
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::random_device seed;
    std::mt19937 random(seed());
    fs::path temporary;
    std::FILE* file = nullptr;
    int open_error = 0;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
        temporary = folder / (path.filename().string() + "." + tag + ".tmp");
        errno = 0;
        file = platform::open_new_file(temporary);
        open_error = errno;
    }
    if (!file) {
        throw cannot_write(path, reason_of(open_error));
    }
    // The reason is taken right after the call that failed; closing and
    // removing change errno.
    int write_error = 0;
    errno = 0;
    const auto size = static_cast<std::size_t>(bytes.size());
    if (std::fwrite(bytes.constData(), 1, size, file) != size || std::fflush(file) != 0 || !platform::sync_file(file)) {
        write_error = errno ? errno : EIO;
    }
    errno = 0;
    if (std::fclose(file) != 0 && !write_error) {
        write_error = errno ? errno : EIO;
    }
    const auto drop_temporary = [&temporary] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    if (write_error) {
        drop_temporary();
        throw cannot_write(path, reason_of(write_error));
    }
    bool written = true;
    try {
        if (replace) {
            std::error_code error;
            platform::replace_file(temporary, path, error);
            if (error) {
                throw cannot_write(path, error.message());
            }
        } else {
            written = move_unless_taken(temporary, path);
        }
    } catch (...) {
        drop_temporary();
        throw;
    }
    if (!written) {
        drop_temporary();
        return false;
    }
    platform::sync_folder(folder);
    return true;
}

std::string box_size_text(const CropBox& box)
{
    return std::to_string(box.width) + " x " + std::to_string(box.height) + " pixels";
}

void check_box(const CropBox& box)
{
    if (box.width <= 0 || box.height <= 0) {
        throw std::invalid_argument("The crop width and height must be above 0.");
    }
    // Each side is bounded first, so that the product cannot overflow.
    if (box.width > MAX_CROP_PIXELS || box.height > MAX_CROP_PIXELS || box.width * box.height > MAX_CROP_PIXELS) {
        throw std::invalid_argument("The crop box of " + box_size_text(box) + " is above the limit of " +
                                    max_image_pixels_text() + ".");
    }
}

// Reads, cuts and encodes: everything that can fail before a file is made.
QByteArray cropped_bytes(const fs::path& input, const fs::path& output, const CropBox& box)
{
    std::error_code error;
    if (output.has_parent_path() && !fs::is_directory(output.parent_path(), error)) {
        throw std::runtime_error("Cannot write " + platform::display_path(output) + ": its folder does not exist.");
    }
    return encode_image(crop_image(read_image(input), box), output);
}

}  // namespace

OverwriteMode overwrite_mode_of(const std::string& text)
{
    for (const OverwriteModeName& entry : OVERWRITE_MODES) {
        if (text == entry.name) {
            return entry.mode;
        }
    }
    return OverwriteMode::Ask;
}

std::string crop_suffix_of(const std::string& text)
{
    if (text.empty()) {
        return DEFAULT_CROP_SUFFIX;
    }
    std::string suffix = text;
    for (char& c : suffix) {
        const auto byte = static_cast<unsigned char>(c);
        // The characters Windows refuses in names, and every control
        // character; "/" and "\" would lead out of the folder.
        if (byte < 0x20 || byte == 0x7f || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) {
            c = '_';
        }
    }
    return suffix;
}

fs::path crop_output_path(const fs::path& source, const std::string& suffix)
{
    return source.parent_path() / (source.stem().native() + platform::path_of_utf8(crop_suffix_of(suffix)).native() +
                                   source.extension().native());
}

fs::path cropper::next_available(const fs::path& path)
{
    return next_free_name(path, FreeNameRule{"_", "", 0, 2, INT_MAX, false}).value_or(path);
}

CropBox crop_box_of(const QRect& rect)
{
    const auto wrapped_size = [](int first, int last) {
        return static_cast<std::int64_t>(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(last) - static_cast<std::uint32_t>(first) + 1u));
    };
    return {rect.left(), rect.top(), wrapped_size(rect.left(), rect.right()), wrapped_size(rect.top(), rect.bottom())};
}

QImage crop_image(const QImage& image, const CropBox& box)
{
    check_box(box);
    // Compared without adding anything to the position: a box far outside
    // stays far outside instead of wrapping into the picture. Such a box
    // overlaps nothing and comes out all zero, as from a box just beside the
    // picture.
    const bool outside =
        box.x >= image.width() || box.y >= image.height() || box.x <= -box.width || box.y <= -box.height;
    // Every edge of the rectangle now lies well within int: the box overlaps
    // the picture (or is moved beside it) and is at most MAX_CROP_PIXELS wide.
    const QRect rect(static_cast<int>(outside ? -box.width : box.x), static_cast<int>(outside ? -box.height : box.y),
                     static_cast<int>(box.width), static_cast<int>(box.height));
    const QImage cut = image.copy(rect);
    if (cut.isNull()) {
        throw std::runtime_error("The crop box of " + box_size_text(box) + " is too large.");
    }
    return cut;
}

QImage crop_image(const QImage& image, const QRect& box) { return crop_image(image, crop_box_of(box)); }

void crop_image_file(const fs::path& input, const fs::path& output, const CropBox& box)
{
    // The box is checked before the picture is read, so an absurd box costs
    // nothing.
    check_box(box);
    write_whole_file(output, cropped_bytes(input, output, box), true);
}

void crop_image_file(const fs::path& input, const fs::path& output, const QRect& box)
{
    crop_image_file(input, output, crop_box_of(box));
}

fs::path crop_to_file(const fs::path& input, const QRect& box, const fs::path& output, OverwriteMode mode)
{
    const QByteArray bytes = cropped_bytes(input, output, crop_box_of(box));
    if (mode == OverwriteMode::Overwrite) {
        write_whole_file(output, bytes, true);
        return output;
    }
    fs::path target = cropper::next_available(output);
    // A name taken between the look and the write moves on to the next one.
    while (!write_whole_file(target, bytes, false)) {
        target = cropper::next_available(output);
    }
    return target;
}

}  // namespace qmr
