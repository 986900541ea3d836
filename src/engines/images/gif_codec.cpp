// GIF files, written with giflib: one still image with one palette. A
// picture of at most 256 colours keeps them exactly; any other is reduced to
// 256 by giflib's median cut. Transparency survives as one palette entry.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <QIODevice>

#include "engines/images/image_codecs.h"

namespace qmr::codecs {

namespace {

constexpr int GIF_MAX_SIDE = 65535;
constexpr int PALETTE_SIZE = 256;
// Alpha below this is written as the transparent entry.
constexpr int OPAQUE_FROM = 128;

// giflib calls this for its output; UserData is the device handed to EGifOpen. The count written
// goes back to giflib, and a failed QIODevice::write gives -1, which never equals the length asked
// for.
int write_to_device(GifFileType* gif, const GifByteType* data, int length)
{
    auto* out = static_cast<QIODevice*>(gif->UserData);
    return static_cast<int>(out->write(reinterpret_cast<const char*>(data), length));
}

struct MapFree {
    void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};

// Ends the file whatever happens, and reports giflib's own words.
class GifWriter {
public:
    explicit GifWriter(QIODevice& out)
    {
        int error = 0;
        gif_ = EGifOpen(&out, write_to_device, &error);
        if (!gif_) {
            fail(error);
        }
    }
    // Reached with gif_ still set only when something threw before close, so the error of this
    // second-best close is dropped: a destructor must not throw while another exception is on its
    // way.
    ~GifWriter()
    {
        if (gif_) {
            int error = 0;
            EGifCloseFile(gif_, &error);
        }
    }
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;

    GifFileType* get() const { return gif_; }
    void check(int status) const
    {
        if (status == GIF_ERROR) {
            fail(gif_->Error);
        }
    }
    void close()
    {
        int error = 0;
        // gif_ is cleared before the close, so that when fail throws, the destructor does not
        // close the same handle again.
        GifFileType* gif = std::exchange(gif_, nullptr);
        if (EGifCloseFile(gif, &error) == GIF_ERROR) {
            fail(error);
        }
    }

private:
    [[noreturn]] static void fail(int error)
    {
        // GifErrorString gives null for a code it does not know, and a null pointer must not be
        // added to a std::string.
        const char* text = GifErrorString(error);
        throw std::runtime_error(std::string("the GIF encoder failed (") + (text ? text : "unknown error") + ")");
    }
    GifFileType* gif_ = nullptr;
};

// The picture's pixels as 0xAARRGGBB words, alpha kept as stored.
QImage plain_argb(const QImage& image)
{
    return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}

}  // namespace

void write_gif(const QImage& source, QIODevice& out)
{
    // GIF stores each side in 16 bits, hence 65535. Checked first, before any memory is taken for
    // the pixels.
    if (source.width() > GIF_MAX_SIDE || source.height() > GIF_MAX_SIDE) {
        throw std::runtime_error("GIF pictures are at most " + std::to_string(GIF_MAX_SIDE) +
                                 " pixels wide and high, this one is " + std::to_string(source.width()) + " x " +
                                 std::to_string(source.height()) + ".");
    }
    const QImage image = plain_argb(source);
    const int width = image.width();
    const int height = image.height();
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    const bool has_alpha = image.hasAlphaChannel();
    // Alpha 127 counts as transparent and 128 as opaque; a picture without an alpha channel has no
    // transparent pixels, whatever its top byte holds.
    const auto transparent = [&](QRgb pixel) { return has_alpha && qAlpha(pixel) < OPAQUE_FROM; };

    // The distinct opaque colours, up to one more than fits.
    bool any_transparent = false;
    // With an alpha channel one entry is held back for transparency before it is known whether a
    // pixel needs it, so the index after the last colour is at most 255 and fits a byte.
    const int room = has_alpha ? PALETTE_SIZE - 1 : PALETTE_SIZE;
    std::vector<QRgb> colours;
    // One bit for each of the 2^24 RGB values, 2 MiB in all. Colour 0x00000A, for example, is bit
    // 2 of byte 1.
    std::vector<std::uint8_t> seen((1u << 24) / 8, 0);
    for (int y = 0; y < height && static_cast<int>(colours.size()) <= room; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            if (transparent(row[x])) {
                any_transparent = true;
                continue;
            }
            const std::uint32_t rgb = row[x] & 0xFFFFFFu;
            if (!(seen[rgb >> 3] & (1u << (rgb & 7)))) {
                seen[rgb >> 3] |= static_cast<std::uint8_t>(1u << (rgb & 7));
                colours.push_back(rgb);
                // One colour over the room proves that there are too many. The break ends this
                // row, and the outer loop's condition then ends the scan.
                if (static_cast<int>(colours.size()) > room) {
                    break;
                }
            }
        }
    }
    // The scan above may have stopped early, before the first transparent pixel, so the picture is
    // searched again for one.
    if (!any_transparent && has_alpha) {
        for (int y = 0; y < height && !any_transparent; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            any_transparent = std::any_of(row, row + width, transparent);
        }
    }

    std::vector<GifByteType> indices(count);
    // Entries that no colour fills stay black, among them the transparent one and the padding up
    // to a power of two.
    std::vector<GifColorType> palette(PALETTE_SIZE, GifColorType{0, 0, 0});
    int used = 0;
    if (static_cast<int>(colours.size()) <= room) {
        // Few colours: each keeps its exact value.
        std::sort(colours.begin(), colours.end());
        used = static_cast<int>(colours.size());
        for (int i = 0; i < used; ++i) {
            palette[static_cast<std::size_t>(i)] = {
                static_cast<GifByteType>(qRed(colours[static_cast<std::size_t>(i)])),
                static_cast<GifByteType>(qGreen(colours[static_cast<std::size_t>(i)])),
                static_cast<GifByteType>(qBlue(colours[static_cast<std::size_t>(i)]))};
        }
        std::size_t at = 0;
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x, ++at) {
                if (transparent(row[x])) {
                    // The transparent entry is the one just past the last colour, the same index
                    // that transparent_index names below.
                    indices[at] = static_cast<GifByteType>(used);
                    continue;
                }
                const QRgb rgb = row[x] & 0xFFFFFFu;
                // The search needs the sorted order, and it finds an exact match because every
                // opaque colour was collected. With colours 0x000000 and 0xFF0000, a red pixel
                // gets index 1.
                indices[at] =
                    static_cast<GifByteType>(std::lower_bound(colours.begin(), colours.end(), rgb) - colours.begin());
            }
        }
    } else {
        // Many colours: giflib's median cut picks the palette and maps
        // every pixel to it.
        std::vector<GifByteType> red(count);
        std::vector<GifByteType> green(count);
        std::vector<GifByteType> blue(count);
        std::size_t at = 0;
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < width; ++x, ++at) {
                // giflib wants one plane per channel. Transparent pixels go in with their stored
                // colour too and so take part in the choice of palette; their indices are replaced
                // afterwards.
                red[at] = static_cast<GifByteType>(qRed(row[x]));
                green[at] = static_cast<GifByteType>(qGreen(row[x]));
                blue[at] = static_cast<GifByteType>(qBlue(row[x]));
            }
        }
        // Goes in as the most entries wanted and comes back as the number giflib made, so the
        // transparent index must be taken from it after the call.
        used = room;
        if (GifQuantizeBuffer(static_cast<unsigned>(width), static_cast<unsigned>(height), &used, red.data(),
                              green.data(), blue.data(), indices.data(), palette.data()) == GIF_ERROR) {
            throw std::runtime_error("the GIF encoder could not reduce the colours");
        }
        if (any_transparent) {
            at = 0;
            for (int y = 0; y < height; ++y) {
                const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                for (int x = 0; x < width; ++x, ++at) {
                    if (transparent(row[x])) {
                        indices[at] = static_cast<GifByteType>(used);
                    }
                }
            }
        }
    }
    const int transparent_index = any_transparent ? used : -1;
    // Five colours and a transparent entry make 6, which needs 3 bits and so a palette of 8. A
    // wholly transparent picture has 1 entry and still gets 2.
    const int entries = used + (any_transparent ? 1 : 0);
    // A GIF palette has a power of two entries, at least two.
    const int palette_entries = 1 << std::max(1, GifBitSize(std::max(entries, 2)));
    // giflib copies the entries and refuses a count that is not a power of two. The count is at
    // most 256, so the read stays inside palette.
    std::unique_ptr<ColorMapObject, MapFree> map(GifMakeMapObject(palette_entries, palette.data()));
    if (!map) {
        throw std::bad_alloc();
    }

    // Opened only once indices and palette are ready, so a failure up to here leaves nothing
    // written to the device.
    GifWriter gif(out);
    // Must come before the screen descriptor, which writes the version stamp. The graphic control
    // block belongs to GIF89a, so only a picture with transparency asks for it.
    EGifSetGifVersion(gif.get(), any_transparent);
    gif.check(EGifPutScreenDesc(gif.get(), width, height, 8, 0, map.get()));
    if (any_transparent) {
        // Graphic control: no disposal, no delay, the transparent entry.
        GifByteType control[4] = {0x01, 0, 0, static_cast<GifByteType>(transparent_index)};
        // Has to precede the image descriptor, because a graphic control block applies to the
        // image that follows it.
        gif.check(EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, sizeof control, control));
    }
    // The null map means no local palette: the indices refer to the global one given with the
    // screen descriptor.
    gif.check(EGifPutImageDesc(gif.get(), 0, 0, width, height, false, nullptr));
    for (int y = 0; y < height; ++y) {
        // The offset is computed in size_t, since a picture near the size limit has more pixels
        // than an int can count.
        gif.check(EGifPutLine(gif.get(), indices.data() + static_cast<std::size_t>(y) * width, width));
    }
    // Closed here and not left to the destructor, so that a failure while ending the file reaches
    // the caller.
    gif.close();
}

}  // namespace qmr::codecs
