// Reading and writing picture files for the image tools: our own readers and
// writers where Qt's are slow (PNG, BMP) or missing (GIF), Qt's for the rest.

#include "engines/images/image_files.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include <QColorSpace>

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>

#include "core/base/files.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/config/json_io.h"
#include "engines/base/qt_paths.h"
#include "engines/images/image_codecs.h"
#include "engines/images/parallel.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Bytes per pixel of the widest raster a decoder hands over (16-bit RGBA).
constexpr std::int64_t WIDEST_DECODED_PIXEL = 8;

// Qt refuses to decode into more than its allocation limit (128 MB by
// default, which turns away an everyday 8000 x 6000 photo). The limit is
// raised once so that every picture within MAX_IMAGE_PIXELS decodes in any
// of the decoders' formats; it still stops a decoder whose format cannot
// tell its size up front.
void raise_reader_allocation_limit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr std::int64_t megabytes = MAX_IMAGE_PIXELS * WIDEST_DECODED_PIXEL / (1024 * 1024);
        QImageReader::setAllocationLimit(static_cast<int>(megabytes));
    });
}

std::runtime_error too_large(const fs::path& path, std::int64_t width, std::int64_t height)
{
    return std::runtime_error("Cannot read the image " + platform::utf8_of(path) + ": it is " + std::to_string(width) +
                              " x " + std::to_string(height) + " pixels, above the limit of " +
                              max_image_pixels_text() + ".");
}

// The first bytes of a file, to tell its real format whatever its name says.
QByteArray file_start(const fs::path& path)
{
    QFile file(qt_path(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.read(8);
}

// The extension without its dot, in lower case ("" for none).
std::string extension_format(const fs::path& path)
{
    const std::string extension = lower_ascii(path.extension().string());
    return extension.empty() ? std::string() : extension.substr(1);
}

}  // namespace

namespace {

// Qt's reader, for the formats and kinds our own readers leave to it.
QImage read_with_qt(const fs::path& path)
{
    raise_reader_allocation_limit();
    QImageReader reader(qt_path(path));
    reader.setAutoTransform(false);
    // The header's size decides before a single pixel is decoded: a small
    // file claiming a huge picture is refused without taking its memory.
    const QSize claimed = reader.size();
    if (claimed.isValid() && static_cast<std::int64_t>(claimed.width()) * claimed.height() > MAX_IMAGE_PIXELS) {
        throw too_large(path, claimed.width(), claimed.height());
    }
    QImage image = reader.read();
    if (image.isNull()) {
        throw std::runtime_error("Cannot read the image " + platform::utf8_of(path) + ": " +
                                 reader.errorString().toStdString());
    }
    if (static_cast<std::int64_t>(image.width()) * image.height() > MAX_IMAGE_PIXELS) {
        throw too_large(path, image.width(), image.height());
    }
    return image;
}

// The one way every tool reads a picture: PNG files and the plain and masked
// kinds of BMP by our own readers, whatever the file's name says, the rest by
// Qt's. The same file therefore gives the same pixels (and the same refusal)
// in every tool.
QImage read_picture(const fs::path& path, codecs::PixelTarget target)
{
    const QByteArray start = file_start(path);
    try {
        if (start.startsWith("\x89PNG\r\n\x1A\n")) {
            return codecs::decode_png(path, MAX_IMAGE_PIXELS, target);
        }
        if (start.startsWith("BM")) {
            if (std::optional<QImage> decoded = codecs::decode_bmp(path, MAX_IMAGE_PIXELS, target)) {
                return std::move(*decoded);
            }
        }
    } catch (const codecs::TooLarge& large) {
        throw too_large(path, large.width, large.height);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Cannot read the image " + platform::utf8_of(path) +
                                 ": there is not enough memory for it.");
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("Cannot read the image " + platform::utf8_of(path) + ": " + error.what());
    }
    return read_with_qt(path);
}

}  // namespace

QImage read_image(const fs::path& path) { return read_picture(path, codecs::PixelTarget::Full); }

QImage read_rgb_image(const fs::path& path)
{
    // PNG and BMP files mostly come straight as the RGB raster; anything else
    // takes one conversion.
    QImage image = read_picture(path, codecs::PixelTarget::Rgb);
    return image.format() == QImage::Format_RGB888 ? image : to_rgb(image);
}

namespace {

std::string cannot_write(const fs::path& path, const std::string& reason)
{
    return "Cannot write " + platform::display_path(path) + ": " + reason;
}

// The encoder for `path`'s extension writing `image` into `device`; throws
// for an extension no encoder writes.
void encode_into(const QImage& image, const fs::path& path, QIODevice& device)
{
    const std::string format = extension_format(path);
    const bool ours =
        format == "gif" || (image.format() == QImage::Format_RGB888 && (format == "png" || format == "bmp"));
    if (!ours &&
        (format.empty() || !QImageWriter::supportedImageFormats().contains(QByteArray::fromStdString(format)))) {
        throw std::runtime_error(
            cannot_write(path, "no image encoder for \"" + path.extension().string() + "\" files."));
    }
    try {
        if (format == "gif") {
            codecs::write_gif(image, device);
        } else if (ours && format == "png") {
            codecs::write_png_rgb(image, device);
        } else if (ours) {
            codecs::write_bmp_rgb(image, device);
        } else if (QImageWriter writer(&device, QByteArray::fromStdString(format)); !writer.write(image)) {
            throw std::runtime_error(writer.errorString().toStdString());
        }
    } catch (const std::bad_alloc&) {
        throw std::runtime_error(cannot_write(path, "there is not enough memory for it."));
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(cannot_write(path, error.what()));
    }
}

}  // namespace

void write_image(const QImage& image, const fs::path& path)
{
    // Written through a temporary file and one replace: a full disk or a
    // failing encoder leaves the old file as it was and no half-written
    // picture under the name.
    write_file_atomic_with(path, [&](std::FILE* handle) {
        QFile file;
        if (!file.open(handle, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)) {
            throw std::runtime_error(cannot_write(path, file.errorString().toStdString() + "."));
        }
        // Some encoders carry on past a failed write, or name it in their own
        // words: the system's reason for the first failure is the one told.
        const auto check_writes = [&] {
            if (file.error() != QFileDevice::NoError) {
                throw std::runtime_error(cannot_write(path, file.errorString().toStdString() + "."));
            }
        };
        try {
            encode_into(image, path, file);
        } catch (const std::runtime_error&) {
            check_writes();
            throw;
        }
        check_writes();
    });
}

QByteArray encode_image(const QImage& image, const fs::path& path)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    encode_into(image, path, buffer);
    return bytes;
}

std::string max_image_pixels_text() { return std::to_string(MAX_IMAGE_PIXELS) + " pixels (16384 x 16384)"; }

std::vector<fs::path> list_images(const fs::path& folder)
{
    std::vector<fs::path> images;
    std::error_code error;
    if (folder.empty() || !fs::exists(folder, error)) {
        return images;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code kind;
        if (!entry.is_regular_file(kind)) {
            continue;
        }
        const std::string name = lower_ascii(platform::utf8_of(entry.path().filename()));
        if (has_image_extension(entry.path()) && name != "effect-test.png") {
            images.push_back(entry.path());
        }
    }
    std::stable_sort(images.begin(), images.end(), [](const fs::path& a, const fs::path& b) {
        return lower_ascii(platform::utf8_of(a.filename())) < lower_ascii(platform::utf8_of(b.filename()));
    });
    return images;
}

QImage to_rgb(const QImage& image)
{
    if (image.format() == QImage::Format_RGB888) {
        QImage copy = pixels::new_rgb_image(image.width(), image.height());
        if (copy.isNull()) {
            return copy;
        }
        const auto row_bytes = static_cast<std::size_t>(image.width()) * 3;
        pixels::for_rows(image.height(),
                         [&](int y) { std::memcpy(copy.scanLine(y), image.constScanLine(y), row_bytes); });
        copy.setDotsPerMeterX(image.dotsPerMeterX());
        copy.setDotsPerMeterY(image.dotsPerMeterY());
        copy.setOffset(image.offset());
        copy.setColorSpace(image.colorSpace());
        for (const QString& key : image.textKeys()) {
            copy.setText(key, image.text(key));
        }
        return copy;
    }
    // Premultiplied pixels are first turned back into plain colours, so that
    // dropping alpha keeps the colours as stored, without any background.
    const QImage plain = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_ARGB32) : image;
    return plain.convertToFormat(QImage::Format_RGB888);
}

}  // namespace qmr
