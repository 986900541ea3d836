// PNG files for the image engine: decoding with libspng straight into the
// RGB raster the effects work on, and encoding with row filters chosen on
// all cores and one libdeflate pass, many times faster than Qt's writer at
// about the same file size.

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <spng.h>
#include <QByteArray>
#include <QColorSpace>
#include <QIODevice>

#include "core/base/platform.h"
#include "engines/images/image_codecs.h"
#include "engines/images/parallel.h"

namespace qmr::codecs {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};

[[noreturn]] void spng_failure(int error)
{
    throw std::runtime_error(std::string("not a readable PNG file (") + spng_strerror(error) + ")");
}

// The raster a PNG is decoded into, and libspng's matching output format.
struct PngRaster {
    QImage::Format format;
    spng_format spng;
};

PngRaster png_raster_of(const spng_ihdr& header, bool has_trns, PixelTarget target)
{
    if (target == PixelTarget::Rgb && header.bit_depth <= 8) {
        return {QImage::Format_RGB888, SPNG_FMT_RGB8};
    }
    const bool alpha = has_trns || header.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                       header.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (header.bit_depth == 16) {
        // Host-endian 16-bit RGBA is exactly QImage's 64-bit layout.
        return {alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64, SPNG_FMT_RGBA16};
    }
    if (alpha) {
        return {QImage::Format_RGBA8888, SPNG_FMT_RGBA8};
    }
    if (header.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
        return {QImage::Format_Grayscale8, SPNG_FMT_G8};
    }
    return {QImage::Format_RGB888, SPNG_FMT_RGB8};
}

// The embedded colour profile and resolution, which a written copy keeps.
void take_png_metadata(spng_ctx* context, QImage& image)
{
    spng_iccp profile{};
    if (spng_get_iccp(context, &profile) == 0 && profile.profile != nullptr) {
        const QColorSpace space = QColorSpace::fromIccProfile(
            QByteArray(static_cast<const char*>(profile.profile), static_cast<qsizetype>(profile.profile_len)));
        if (space.isValid()) {
            image.setColorSpace(space);
        }
    }
    spng_phys resolution{};
    if (spng_get_phys(context, &resolution) == 0 && resolution.unit_specifier == 1 && resolution.ppu_x <= 0x7FFFFFFFu &&
        resolution.ppu_y <= 0x7FFFFFFFu) {
        image.setDotsPerMeterX(static_cast<int>(resolution.ppu_x));
        image.setDotsPerMeterY(static_cast<int>(resolution.ppu_y));
    }
}

}  // namespace

QImage decode_png(const std::filesystem::path& path, std::int64_t max_pixels, PixelTarget target)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(platform::utf8_of(path).c_str(), "rb"));
    if (!file) {
        throw std::runtime_error(std::strerror(errno));
    }
    std::unique_ptr<spng_ctx, SpngFree> context(spng_ctx_new(0));
    if (!context) {
        throw std::bad_alloc();
    }
    // The picture limit is ours; libspng's own size limits are lifted to it
    // so that one rule decides.
    spng_set_image_limits(context.get(), 0x7FFFFFFF, 0x7FFFFFFF);
    spng_set_chunk_limits(context.get(), 64u << 20, 64u << 20);
    // A damaged header, palette or pixel data refuses the file; a damaged
    // side chunk (text, time, profile) is left out, as other readers do.
    spng_set_crc_action(context.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    if (const int error = spng_set_png_file(context.get(), file.get())) {
        spng_failure(error);
    }
    spng_ihdr header{};
    if (const int error = spng_get_ihdr(context.get(), &header)) {
        spng_failure(error);
    }
    if (static_cast<std::int64_t>(header.width) * header.height > max_pixels) {
        throw TooLarge{header.width, header.height};
    }
    spng_trns transparency{};
    const bool has_trns = spng_get_trns(context.get(), &transparency) == 0;
    const PngRaster raster = png_raster_of(header, has_trns, target);
    QImage image = raster.format == QImage::Format_RGB888
                       ? pixels::new_rgb_image(static_cast<int>(header.width), static_cast<int>(header.height))
                       : QImage(static_cast<int>(header.width), static_cast<int>(header.height), raster.format);
    if (image.isNull()) {
        throw std::bad_alloc();
    }
    // Transparency is applied whenever the raster keeps alpha; the colour
    // under a transparent pixel stays as stored.
    const int flags = SPNG_DECODE_PROGRESSIVE | (image.hasAlphaChannel() ? SPNG_DECODE_TRNS : 0);
    if (const int error = spng_decode_image(context.get(), nullptr, 0, raster.spng, flags)) {
        spng_failure(error);
    }
    std::size_t row_bytes = 0;
    if (const int error = spng_decoded_image_size(context.get(), raster.spng, &row_bytes)) {
        spng_failure(error);
    }
    row_bytes /= header.height;
    // Rows come in file order; an interlaced file brings each row once per
    // pass, and libspng puts each pass's pixels at their place in the row.
    for (;;) {
        spng_row_info row{};
        int error = spng_get_row_info(context.get(), &row);
        if (error == 0) {
            if (row.row_num >= header.height) {
                throw std::runtime_error("not a readable PNG file (a row lies outside the picture)");
            }
            error = spng_decode_row(context.get(), image.scanLine(static_cast<int>(row.row_num)), row_bytes);
        }
        if (error == SPNG_EOI) {
            break;
        }
        if (error != 0) {
            spng_failure(error);
        }
    }
    // The chunks after the pixels: reading them checks the last data chunk's
    // checksum, which the rows alone leave unread. A file cut short after
    // its pixels still gives its whole picture.
    if (const int error = spng_decode_chunks(context.get()); error == SPNG_ECHUNK_CRC) {
        spng_failure(error);
    }
    take_png_metadata(context.get(), image);
    return image;
}

namespace {

void put_u32(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

void write_all(QIODevice& out, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const qint64 written = out.write(bytes, static_cast<qint64>(std::min<std::size_t>(size, 1u << 30)));
        if (written <= 0) {
            throw std::runtime_error(out.errorString().toStdString());
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void write_chunk(QIODevice& out, const char* kind, const unsigned char* data, std::size_t size)
{
    unsigned char head[8];
    put_u32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, kind, 4);
    std::uint32_t crc = libdeflate_crc32(0, head + 4, 4);
    if (size > 0) {
        // (libdeflate starts over on a null buffer, as an empty chunk has.)
        crc = libdeflate_crc32(crc, data, size);
    }
    unsigned char tail[4];
    put_u32(tail, crc);
    write_all(out, head, 8);
    write_all(out, data, size);
    write_all(out, tail, 4);
}

// The filter types of a PNG row.
enum Filter : unsigned char { NONE = 0, SUB = 1, UP = 2, AVERAGE = 3, PAETH = 4 };

inline int paeth_predictor(int a, int b, int c)
{
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

inline int magnitude(unsigned char value) { return value < 128 ? value : 256 - value; }

inline unsigned char filtered_sample(int kind, int x, int a, int b, int c)
{
    switch (kind) {
        case SUB:
            return static_cast<unsigned char>(x - a);
        case UP:
            return static_cast<unsigned char>(x - b);
        case AVERAGE:
            return static_cast<unsigned char>(x - ((a + b) >> 1));
        case PAETH:
            return static_cast<unsigned char>(x - paeth_predictor(a, b, c));
        default:
            return static_cast<unsigned char>(x);
    }
}

// Every PNG_SAMPLE_STEP-th pixel of a row decides its filter: nearly the
// choice that looking at every pixel makes, at a fraction of the work.
constexpr std::size_t PNG_SAMPLE_STEP = 4;

// Filters one row with the filter whose output has the smallest sum of
// magnitudes (the heuristic libpng and most encoders use), the sum taken over
// a sample of the row's pixels. `cur` and `prev` start with 3 zero bytes, so
// the left neighbours of the first pixel are 0; `prev` is all zero for the
// first row.
void filter_row(const unsigned char* cur, const unsigned char* prev, std::size_t n, unsigned char* out)
{
    long sums[5] = {0, 0, 0, 0, 0};
    for (std::size_t pixel = 0; pixel < n; pixel += 3 * PNG_SAMPLE_STEP) {
        for (std::size_t i = pixel; i < pixel + 3; ++i) {
            const int x = cur[i + 3];
            const int a = cur[i];
            const int b = prev[i + 3];
            const int c = prev[i];
            for (int kind = NONE; kind <= PAETH; ++kind) {
                sums[kind] += magnitude(filtered_sample(kind, x, a, b, c));
            }
        }
    }
    int best = NONE;
    for (int kind = SUB; kind <= PAETH; ++kind) {
        if (sums[kind] < sums[best]) {
            best = kind;
        }
    }
    out[0] = static_cast<unsigned char>(best);
    unsigned char* target = out + 1;
    // One plain loop per kind, which the compiler turns into vector code.
    switch (best) {
        case NONE:
            std::memcpy(target, cur + 3, n);
            break;
        case SUB:
            for (std::size_t i = 0; i < n; ++i) {
                target[i] = static_cast<unsigned char>(cur[i + 3] - cur[i]);
            }
            break;
        case UP:
            for (std::size_t i = 0; i < n; ++i) {
                target[i] = static_cast<unsigned char>(cur[i + 3] - prev[i + 3]);
            }
            break;
        case AVERAGE:
            for (std::size_t i = 0; i < n; ++i) {
                target[i] = static_cast<unsigned char>(cur[i + 3] - ((cur[i] + prev[i + 3]) >> 1));
            }
            break;
        default:
            for (std::size_t i = 0; i < n; ++i) {
                target[i] = static_cast<unsigned char>(cur[i + 3] - paeth_predictor(cur[i], prev[i + 3], prev[i]));
            }
            break;
    }
}

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

}  // namespace

void write_png_rgb(const QImage& image, QIODevice& out)
{
    const int width = image.width();
    const int height = image.height();
    const std::size_t n = static_cast<std::size_t>(width) * 3;
    const std::size_t stride = n + 1;
    // Rows are filtered independently of each other (a filter reads the raw
    // rows), so bands of rows go to all cores.
    // Left uninitialised: every byte is written below, and zeroing twice
    // the picture's size costs as much as a pass of the filters.
    const std::size_t filtered_size = stride * static_cast<std::size_t>(height);
    std::unique_ptr<unsigned char[]> filtered(new unsigned char[filtered_size]);
    pixels::for_bands(height, PNG_BAND_ROWS, [&](int first, int end) {
        std::vector<unsigned char> cur(n + 3, 0);
        std::vector<unsigned char> prev(n + 3, 0);
        if (first > 0) {
            std::memcpy(prev.data() + 3, image.constScanLine(first - 1), n);
        }
        for (int y = first; y < end; ++y) {
            std::memcpy(cur.data() + 3, image.constScanLine(y), n);
            filter_row(cur.data(), prev.data(), n, filtered.get() + stride * static_cast<std::size_t>(y));
            std::swap(cur, prev);
        }
    });

    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(libdeflate_alloc_compressor(PNG_DEFLATE_LEVEL));
    if (!compressor) {
        throw std::bad_alloc();
    }
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
    std::unique_ptr<unsigned char[]> packed(new unsigned char[bound]);
    const std::size_t packed_size =
        libdeflate_zlib_compress(compressor.get(), filtered.get(), filtered_size, packed.get(), bound);
    if (packed_size == 0) {
        throw std::runtime_error("the PNG data could not be compressed");
    }
    filtered.reset();

    static const unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    write_all(out, SIGNATURE, sizeof SIGNATURE);
    unsigned char header[13];
    put_u32(header, static_cast<std::uint32_t>(width));
    put_u32(header + 4, static_cast<std::uint32_t>(height));
    header[8] = 8;   // bits per sample
    header[9] = 2;   // truecolour
    header[10] = 0;  // deflate
    header[11] = 0;  // adaptive filtering
    header[12] = 0;  // not interlaced
    write_chunk(out, "IHDR", header, sizeof header);
    // The compressed stream in chunks of at most 1 MiB, as readers that
    // buffer one chunk at a time prefer.
    constexpr std::size_t CHUNK = 1u << 20;
    for (std::size_t at = 0; at < packed_size; at += CHUNK) {
        write_chunk(out, "IDAT", packed.get() + at, std::min(CHUNK, packed_size - at));
    }
    write_chunk(out, "IEND", nullptr, 0);
}

}  // namespace qmr::codecs
