// The engine's own PNG and BMP readers on files built byte by byte here:
// kinds our encoders never write (16-bit with a transparent colour,
// interlaced, damaged checksums, colour-masked BMPs), read the same by every
// tool through both commands.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>

#include "core/commands/execute.h"
#include "core/config/settings.h"
#include "engines/engines_entry.h"
#include "engines/images/fit_picture.h"
#include "engines/images/image_files.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

// ---- PNG files made by hand: stored deflate blocks, checksums computed here.

std::uint32_t png_crc(const std::string& bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

void put_be32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
}

void put_be16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

std::string png_chunk(const std::string& kind, const std::string& data)
{
    std::string chunk;
    put_be32(chunk, static_cast<std::uint32_t>(data.size()));
    chunk += kind + data;
    put_be32(chunk, png_crc(kind + data));
    return chunk;
}

// A zlib stream of stored (uncompressed) blocks.
std::string zlib_stored(const std::string& data)
{
    std::string out = "\x78\x01";
    std::size_t at = 0;
    do {
        const std::size_t size = std::min<std::size_t>(65535, data.size() - at);
        out += static_cast<char>(at + size == data.size() ? 1 : 0);
        out += static_cast<char>(size & 0xFF);
        out += static_cast<char>(size >> 8);
        out += static_cast<char>(~size & 0xFF);
        out += static_cast<char>((~size >> 8) & 0xFF);
        out += data.substr(at, size);
        at += size;
    } while (at < data.size());
    std::uint32_t a = 1;
    std::uint32_t b = 0;
    for (const unsigned char byte : data) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put_be32(out, b << 16 | a);
    return out;
}

// A grey (1 channel) or RGB (3 channels) PNG of 8 or 16 bits whose sample
// (x, y, c) is `sample`; with `transparent`, a tRNS chunk naming that colour.
struct PngPicture {
    int width;
    int height;
    int channels;
    int depth;
    bool interlaced;
    std::vector<std::uint32_t> transparent;  // one value per channel, or none
    std::uint32_t (*sample)(int x, int y, int c);
};

std::string png_bytes(const PngPicture& p, const std::string& extra_chunk = "")
{
    std::string header;
    put_be32(header, static_cast<std::uint32_t>(p.width));
    put_be32(header, static_cast<std::uint32_t>(p.height));
    header += static_cast<char>(p.depth);
    header += static_cast<char>(p.channels == 1 ? 0 : 2);
    header += std::string(2, '\0');
    header += static_cast<char>(p.interlaced ? 1 : 0);
    // Adam7 passes (start x, start y, step x, step y); one pass when plain.
    static const int ADAM7[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static const int PLAIN[1][4] = {{0, 0, 1, 1}};
    const int passes = p.interlaced ? 7 : 1;
    std::string raw;
    for (int pass = 0; pass < passes; ++pass) {
        const int* at = p.interlaced ? ADAM7[pass] : PLAIN[0];
        if (at[0] >= p.width || at[1] >= p.height) {
            continue;  // an empty pass has no rows at all
        }
        for (int y = at[1]; y < p.height; y += at[3]) {
            raw += '\0';  // filter type none
            for (int x = at[0]; x < p.width; x += at[2]) {
                for (int c = 0; c < p.channels; ++c) {
                    const std::uint32_t value = p.sample(x, y, c);
                    if (p.depth == 16) {
                        put_be16(raw, value);
                    } else {
                        raw += static_cast<char>(value);
                    }
                }
            }
        }
    }
    std::string trns;
    for (const std::uint32_t value : p.transparent) {
        put_be16(trns, value);
    }
    std::string file = "\x89PNG\r\n\x1A\n";
    file += png_chunk("IHDR", header);
    if (!trns.empty()) {
        file += png_chunk("tRNS", trns);
    }
    file += extra_chunk;
    file += png_chunk("IDAT", zlib_stored(raw));
    file += png_chunk("IEND", "");
    return file;
}

// ---- BMP files made by hand, little-endian.

void put_le(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_BITFIELDS = 3;
constexpr std::uint32_t BI_ALPHABITFIELDS = 6;

// A BMP of one row per entry of `rows` (top row first), each pixel a raw 16-
// or 32-bit value; masks (R, G, B[, A]) after a 40-byte header or inside a
// longer one.
std::string bmp_bytes(int info_size, int bits, std::uint32_t compression, const std::vector<std::uint32_t>& masks,
                      const std::vector<std::vector<std::uint32_t>>& rows, bool top_down = false)
{
    const auto width = static_cast<int>(rows.front().size());
    const auto height = static_cast<int>(rows.size());
    const std::size_t stride = (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
    const std::size_t after = info_size == 40 && compression != BI_RGB ? masks.size() * 4 : 0;
    const std::size_t offset = 14 + static_cast<std::size_t>(info_size) + after;
    std::string file = "BM";
    put_le(file, static_cast<std::uint32_t>(offset + stride * height), 4);
    put_le(file, 0, 4);
    put_le(file, static_cast<std::uint32_t>(offset), 4);
    std::string info;
    put_le(info, static_cast<std::uint32_t>(info_size), 4);
    put_le(info, static_cast<std::uint32_t>(width), 4);
    put_le(info, static_cast<std::uint32_t>(top_down ? -height : height), 4);
    put_le(info, 1, 2);
    put_le(info, static_cast<std::uint32_t>(bits), 2);
    put_le(info, compression, 4);
    put_le(info, static_cast<std::uint32_t>(stride * height), 4);
    put_le(info, 2835, 4);
    put_le(info, 2835, 4);
    put_le(info, 0, 8);
    if (info_size > 40) {
        for (std::size_t i = 0; i < 4; ++i) {
            put_le(info, i < masks.size() ? masks[i] : 0, 4);
        }
        info.resize(static_cast<std::size_t>(info_size), '\0');
    } else {
        for (const std::uint32_t mask : masks) {
            put_le(info, mask, 4);
        }
    }
    file += info;
    for (int i = 0; i < height; ++i) {
        const auto& row = rows[static_cast<std::size_t>(top_down ? i : height - 1 - i)];
        std::string bytes;
        for (const std::uint32_t pixel : row) {
            put_le(bytes, pixel, bits / 8);
        }
        bytes.resize(stride, '\0');
        file += bytes;
    }
    return file;
}

class PictureDecodingTest : public test::TempRootTest {
protected:
    void SetUp() override
    {
        test::TempRootTest::SetUp();
        qmr_use_engines();
    }
    fs::path written(const std::string& name, const std::string& bytes)
    {
        const fs::path path = root() / name;
        test::write_text(path, bytes);
        return path;
    }
    CommandResult run(const std::string& section, const std::string& action, const Json& parameters)
    {
        SettingsStore settings;
        return execute_command(settings, section, action, parameters);
    }
    // `image_effect apply` with all values 0, read back as RGB.
    CommandResult apply(const fs::path& input, const fs::path& output)
    {
        return run("image_effect", "apply", {{"input_path", input.string()}, {"output_path", output.string()}});
    }
    CommandResult crop(const fs::path& input, const fs::path& output, const std::string& x, const std::string& y,
                       const std::string& width, const std::string& height)
    {
        return run("cropper", "crop",
                   {{"input_path", input.string()},
                    {"output_path", output.string()},
                    {"x", x},
                    {"y", y},
                    {"width", width},
                    {"height", height}});
    }
};

// Samples whose 16-bit values are multiples of 257, so that each has one
// exact 8-bit value, and that differ per channel, so that a mixed-up order
// shows.
std::uint32_t deep_sample(int x, int y, int c)
{
    // Distinct per pixel in a picture 7 wide, so only one takes the
    // transparent colour.
    return 257u * (((x + 7 * y) * 53 + c * 71 + 13) % 256);
}

TEST_F(PictureDecodingTest, DeepRgbWithTransparentColourKeepsItsChannels)
{
    const PngPicture picture{
        7, 5, 3, 16, false, {deep_sample(2, 1, 0), deep_sample(2, 1, 1), deep_sample(2, 1, 2)}, deep_sample};
    const fs::path input = written("deep.png", png_bytes(picture));

    // Read whole: 16-bit samples as stored, alpha 0 only at the one colour.
    const QImage full = read_image(input);
    ASSERT_EQ(full.size(), QSize(7, 5));
    ASSERT_EQ(full.format(), QImage::Format_RGBA64);
    const auto check_full = [&](const QImage& image, const std::string& what) {
        for (int y = 0; y < 5; ++y) {
            const auto* row = reinterpret_cast<const std::uint16_t*>(image.constScanLine(y));
            for (int x = 0; x < 7; ++x) {
                for (int c = 0; c < 3; ++c) {
                    ASSERT_EQ(row[4 * x + c], deep_sample(x, y, c)) << what << " at " << x << "," << y << " c" << c;
                }
                ASSERT_EQ(row[4 * x + 3], x == 2 && y == 1 ? 0 : 65535) << what << " alpha at " << x << "," << y;
            }
        }
    };
    check_full(full, "read_image");

    // Both tools: the effect drops alpha and keeps the colour; the crop keeps
    // everything.
    ASSERT_TRUE(apply(input, root() / "effect.png").success);
    const QImage effect = read_image(root() / "effect.png");
    ASSERT_EQ(effect.format(), QImage::Format_RGB888);
    for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < 7; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(effect.constScanLine(y)[3 * x + c], deep_sample(x, y, c) / 257) << x << "," << y;
            }
        }
    }
    const CommandResult cropped = crop(input, root() / "crop.png", "0", "0", "7", "5");
    ASSERT_TRUE(cropped.success) << cropped.message;
    check_full(read_image(root() / "crop.png").convertToFormat(QImage::Format_RGBA64), "crop");
}

// An interlaced file and its plain twin give the same picture, in both
// readings and through both tools.
struct TwinCase {
    const char* name;
    int channels;
    int depth;
};

void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class InterlacedTwins : public PictureDecodingTest, public ::testing::WithParamInterface<TwinCase> {};

std::uint32_t twin_sample8(int x, int y, int c) { return (x + y) % 3 == 0 ? 255 : (x * 20 + y * 7 + c * 50) % 255; }
std::uint32_t twin_sample16(int x, int y, int c) { return twin_sample8(x, y, c) * 257; }

TEST_P(InterlacedTwins, GiveTheSamePicture)
{
    const TwinCase& c = GetParam();
    const std::uint32_t white = c.depth == 16 ? 65535 : 255;
    PngPicture picture{13,
                       11,
                       c.channels,
                       c.depth,
                       false,
                       std::vector<std::uint32_t>(c.channels, white),
                       c.depth == 16 ? twin_sample16 : twin_sample8};
    const fs::path plain = written("plain.png", png_bytes(picture));
    picture.interlaced = true;
    const fs::path interlaced = written("interlaced.png", png_bytes(picture));

    const QImage rgb = read_rgb_image(plain);
    ASSERT_EQ(rgb.format(), QImage::Format_RGB888);
    // The transparent white stays white: alpha is dropped, not composited.
    EXPECT_EQ(rgb.pixel(0, 0), qRgb(255, 255, 255));
    EXPECT_EQ(rgb.pixel(1, 2), qRgb(255, 255, 255));
    EXPECT_EQ(read_rgb_image(interlaced), rgb);
    const QImage full = read_image(plain);
    EXPECT_TRUE(full.hasAlphaChannel());
    EXPECT_EQ(qAlpha(full.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(full.pixel(1, 0)), 255);
    EXPECT_EQ(read_image(interlaced), full);

    for (const fs::path& input : {plain, interlaced}) {
        const std::string stem = input.stem().string();
        ASSERT_TRUE(apply(input, root() / (stem + "_effect.png")).success);
        EXPECT_EQ(read_rgb_image(root() / (stem + "_effect.png")), rgb) << stem;
        ASSERT_TRUE(crop(input, root() / (stem + "_crop.png"), "0", "0", "13", "11").success);
        EXPECT_EQ(read_image(root() / (stem + "_crop.png")).convertToFormat(full.format()), full) << stem;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterlacedTwins,
                         ::testing::Values(TwinCase{"grey8", 1, 8}, TwinCase{"grey16", 1, 16}, TwinCase{"rgb8", 3, 8},
                                           TwinCase{"rgb16", 3, 16}),
                         [](const auto& info) { return std::string(info.param.name); });

// A damaged checksum: in the header, pixel data or end the file is refused
// by both tools alike; in a side chunk that chunk is left out and the
// picture read, as it is from a file cut off after its pixels.
struct ChecksumCase {
    const char* name;
    const char* chunk;
    bool read;
};

void PrintTo(const ChecksumCase& c, std::ostream* os) { *os << c.name; }

class DamagedChecksums : public PictureDecodingTest, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P(DamagedChecksums, OneRuleForBothTools)
{
    const ChecksumCase& c = GetParam();
    const PngPicture picture{9, 6, 3, 8, false, {}, twin_sample8};
    std::string bytes = png_bytes(picture, png_chunk("tEXt", std::string("Comment\0made here", 17)));
    if (c.chunk == nullptr) {
        bytes.resize(bytes.size() - 12);  // no end chunk
    } else {
        // The last byte of the chunk's checksum, found from the chunk's name.
        const std::size_t name_at = bytes.find(c.chunk);
        ASSERT_NE(name_at, std::string::npos);
        const auto length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[name_at - 2]) << 8 |
                                                     static_cast<unsigned char>(bytes[name_at - 1]));
        bytes[name_at + 4 + length + 3] ^= 0x5A;
    }
    const fs::path input = written("damaged.png", bytes);

    const CommandResult effect = apply(input, root() / "effect.png");
    const CommandResult cropped = crop(input, root() / "crop.png", "0", "0", "9", "6");
    EXPECT_EQ(effect.success, c.read) << effect.message;
    EXPECT_EQ(cropped.success, c.read) << cropped.message;
    if (c.read) {
        EXPECT_EQ(read_rgb_image(root() / "effect.png").pixel(4, 3), read_rgb_image(root() / "crop.png").pixel(4, 3));
    } else {
        for (const CommandResult& result : {effect, cropped}) {
            EXPECT_NE(result.message.find("Cannot read the image " + input.string() + ": not a readable PNG file"),
                      std::string::npos)
                << result.message;
        }
        EXPECT_FALSE(fs::exists(root() / "effect.png"));
        EXPECT_FALSE(fs::exists(root() / "crop.png"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedChecksums,
                         ::testing::Values(ChecksumCase{"pixel_data", "IDAT", false},
                                           ChecksumCase{"header", "IHDR", false},
                                           ChecksumCase{"end_chunk", "IEND", false},
                                           ChecksumCase{"text_chunk", "tEXt", true},
                                           ChecksumCase{"end_cut_off", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Colour-masked BMPs: every channel scaled exactly to 8 bits, value * 255 /
// largest value, rounded.
struct MaskCase {
    const char* name;
    int info_size;
    int bits;
    std::uint32_t compression;
    std::vector<std::uint32_t> masks;
    std::vector<std::uint32_t> pixels;         // one row
    std::vector<std::array<int, 4>> expected;  // RGBA per pixel
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class MaskedBmps : public PictureDecodingTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(MaskedBmps, ScaleEachChannelExactly)
{
    const MaskCase& c = GetParam();
    // Two rows, the second the first reversed, so that the row order shows.
    std::vector<std::uint32_t> reversed(c.pixels.rbegin(), c.pixels.rend());
    const fs::path input = written(std::string(c.name) + ".bmp",
                                   bmp_bytes(c.info_size, c.bits, c.compression, c.masks, {c.pixels, reversed}));
    const auto n = static_cast<int>(c.pixels.size());
    const auto expected_at = [&](int x, int y) { return c.expected[static_cast<std::size_t>(y == 0 ? x : n - 1 - x)]; };

    const QImage full = read_image(input);
    ASSERT_EQ(full.size(), QSize(n, 2));
    const QImage rgb = read_rgb_image(input);
    ASSERT_EQ(rgb.format(), QImage::Format_RGB888);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < n; ++x) {
            const std::array<int, 4> e = expected_at(x, y);
            EXPECT_EQ(full.pixel(x, y), qRgba(e[0], e[1], e[2], e[3])) << "full at " << x << "," << y;
            EXPECT_EQ(rgb.pixel(x, y), qRgb(e[0], e[1], e[2])) << "rgb at " << x << "," << y;
        }
    }
    // Both tools read it the same.
    ASSERT_TRUE(apply(input, root() / "effect.png").success);
    EXPECT_EQ(read_rgb_image(root() / "effect.png"), rgb);
    ASSERT_TRUE(crop(input, root() / "crop.png", "0", "0", std::to_string(n), "2").success);
    EXPECT_EQ(read_image(root() / "crop.png").convertToFormat(QImage::Format_ARGB32),
              full.convertToFormat(QImage::Format_ARGB32));
}

std::vector<MaskCase> mask_cases()
{
    const std::vector<std::uint32_t> m565 = {0xF800, 0x07E0, 0x001F};
    const std::vector<std::uint32_t> m555 = {0x7C00, 0x03E0, 0x001F};
    const std::vector<std::uint32_t> m10 = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000};
    const std::vector<std::uint32_t> m11 = {0xFFE00000, 0x001FFC00, 0x000003FF};
    // 7 bits red, 1 green, 8 blue, 7 alpha.
    const std::vector<std::uint32_t> m7187 = {0x0000FE00, 0x00000100, 0x000000FF, 0x007F0000};
    return {
        {"plain_16_bits_are_5_5_5",
         40,
         16,
         BI_RGB,
         {},
         {0x7FFF, 0x7C00, 0x03E0, 0x001F, 0x4210, 0x0000},
         {{{255, 255, 255, 255}},
          {{255, 0, 0, 255}},
          {{0, 255, 0, 255}},
          {{0, 0, 255, 255}},
          {{132, 132, 132, 255}},
          {{0, 0, 0, 255}}}},
        {"masks_5_5_5",
         40,
         16,
         BI_BITFIELDS,
         m555,
         {0x001F, 0x03E0, 0x0001},
         {{{0, 0, 255, 255}}, {{0, 255, 0, 255}}, {{0, 0, 8, 255}}}},
        {"masks_5_6_5",
         40,
         16,
         BI_BITFIELDS,
         m565,
         {0xFFFF, 0xF800, 0x07E0, 0x0400, 0x0821},
         {{{255, 255, 255, 255}}, {{255, 0, 0, 255}}, {{0, 255, 0, 255}}, {{0, 130, 0, 255}}, {{8, 4, 8, 255}}}},
        {"masks_5_6_5_in_a_v3_header",
         56,
         16,
         BI_BITFIELDS,
         {0xF800, 0x07E0, 0x001F, 0},
         {0xF81F, 0x07E0},
         {{{255, 0, 255, 255}}, {{0, 255, 0, 255}}}},
        {"masks_10_10_10_2_with_alpha_in_a_v5_header",
         124,
         32,
         BI_BITFIELDS,
         m10,
         {0xFFFFFFFF, 0x3FF00000, 0x80080200, 0x00000000},
         {{{255, 255, 255, 255}}, {{255, 0, 0, 0}}, {{0, 128, 128, 170}}, {{0, 0, 0, 0}}}},
        {"masks_11_11_10",
         40,
         32,
         BI_BITFIELDS,
         m11,
         {0xFFFFFFFF, 0xFFE00000, 0x001FFC00, 0x000003FF, 0x40000000},
         {{{255, 255, 255, 255}}, {{255, 0, 0, 255}}, {{0, 255, 0, 255}}, {{0, 0, 255, 255}}, {{64, 0, 0, 255}}}},
        {"masks_7_1_8_7_with_alpha_after_the_header",
         40,
         32,
         BI_ALPHABITFIELDS,
         m7187,
         {0x007FFFFF, 0x0000FE00, 0x00000100, 0x004000FF},
         {{{255, 255, 255, 255}}, {{255, 0, 0, 0}}, {{0, 255, 0, 0}}, {{0, 0, 255, 129}}}},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskedBmps, ::testing::ValuesIn(mask_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Thumbnails read masked BMPs and PNGs as the tools do.
TEST_F(PictureDecodingTest, ThumbnailsShowTheColoursTheToolsRead)
{
    const std::vector<std::uint32_t> row(8, 0x07E0);  // full green in 5-6-5
    const fs::path bmp = written("green.bmp", bmp_bytes(40, 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, {row, row}));
    const QImage bmp_thumbnail = read_picture_fitted(bmp, 4, 4);
    ASSERT_EQ(bmp_thumbnail.size(), QSize(4, 1));
    EXPECT_EQ(bmp_thumbnail.pixel(2, 0), qRgb(0, 255, 0));

    const PngPicture picture{13, 11, 1, 8, true, {255}, twin_sample8};
    const fs::path png = written("interlaced.png", png_bytes(picture));
    EXPECT_EQ(read_picture_fitted(png, 13, 11).convertToFormat(QImage::Format_RGB888), read_rgb_image(png));
    const fs::path damaged = written("damaged.png", png_bytes(picture).substr(0, 60));
    EXPECT_TRUE(read_picture_fitted(damaged, 13, 11).isNull());
}

// Masks that cannot describe a pixel are refused with a message, by both
// tools, instead of giving made-up colours.
TEST_F(PictureDecodingTest, UnreadableMasksAreRefused)
{
    const std::vector<std::vector<std::uint32_t>> masks = {
        {0xF800, 0x0FE0, 0x001F},    // red and green overlap
        {0xF00F, 0x07E0, 0x0000},    // red has a gap
        {0x1F0000, 0x07E0, 0x001F},  // red lies outside a 16-bit pixel
    };
    for (const auto& set : masks) {
        const fs::path input = written("bad.bmp", bmp_bytes(40, 16, BI_BITFIELDS, set, {{0x1234, 0x5678}}));
        for (const CommandResult& result :
             {apply(input, root() / "effect.png"), crop(input, root() / "crop.png", "0", "0", "2", "1")}) {
            EXPECT_FALSE(result.success);
            EXPECT_NE(result.message.find("colour masks cannot be read"), std::string::npos) << result.message;
        }
    }
    const fs::path wrong_depth =
        written("depth.bmp", bmp_bytes(40, 24, BI_BITFIELDS, {0xFF0000, 0xFF00, 0xFF}, {{0x123456}}));
    const CommandResult result = apply(wrong_depth, root() / "effect.png");
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.message.find("must have 16 or 32 bits per pixel"), std::string::npos) << result.message;
}

}  // namespace
}  // namespace qmr
