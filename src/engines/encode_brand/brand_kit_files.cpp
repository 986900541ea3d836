/*
 * Turns typed text into a name usable for a brand, checks a picked path by its name and existence,
 * and copies a picture by reading it whole into memory and then writing the target atomically.
 */
#include "engines/encode_brand/brand_kit_files.h"

#include <stdexcept>
#include <system_error>

#include <QFileInfo>

#include "core/base/platform.h"
#include "core/config/json_io.h"

namespace qmr {

namespace fs = std::filesystem;

namespace {

// Far above any logo or watermark; stops a mistaken pick of a huge file.
constexpr std::uintmax_t MAX_BRAND_PNG_BYTES = 256u << 20;

}  // namespace

QString safe_brand_name(const QString& text)
{
    // Other characters are dropped, not replaced, so " _My Kit!-" becomes "_MyKit-" here and
    // "MyKit" after the trimming below. Trimming comes second because dropping a character can
    // expose a "_" or "-" at an end.
    QString kept;
    for (const QChar c : text.trimmed()) {
        if (c.isLetterOrNumber() || c == '_' || c == '-') {
            kept += c;
        }
    }
    while (!kept.isEmpty() && (kept.front() == '_' || kept.front() == '-')) {
        kept.remove(0, 1);
    }
    while (!kept.isEmpty() && (kept.back() == '_' || kept.back() == '-')) {
        kept.chop(1);
    }
    return kept;
}

bool is_valid_png(const QString& path)
{
    return !path.isEmpty() && QFileInfo::exists(path) && path.toLower().endsWith(".png");
}

void import_brand_png(const fs::path& source, const fs::path& target)
{
    const auto fail = [&](const std::string& reason) {
        throw std::runtime_error("Cannot copy " + platform::utf8_of(source) + " to " + platform::utf8_of(target) +
                                 ": " + reason);
    };
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) {
        fail(error.message());
    }
    try {
        write_file_atomic(target, read_file_bytes(source, MAX_BRAND_PNG_BYTES));
    } catch (const std::exception& failure) {
        fail(failure.what());
    }
    // The time is copied last, since writing the target sets a new one. A failure here is ignored:
    // the picture itself is already in place.
    const auto modified = fs::last_write_time(source, error);
    if (!error) {
        fs::last_write_time(target, modified, error);
    }
}

}  // namespace qmr
