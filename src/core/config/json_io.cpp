#include "core/config/json_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "core/base/platform.h"

namespace qmr {

namespace fs = std::filesystem;

std::string to_json_text(const Json& value)
{
    try {
        return value.dump(2, ' ', true, Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
        throw JsonError(std::string("Cannot write JSON: ") + error.what());
    }
}

Json parse_json_text(std::string_view text, int max_depth)
{
    // The callback sees each value with its nesting depth before the parser
    // descends further; bailing out early keeps deep input cheap.
    auto guard = [max_depth](int depth, Json::parse_event_t, Json&) {
        if (depth > max_depth) {
            throw JsonError("JSON nests deeper than " + std::to_string(max_depth) + " levels.");
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), guard);
    } catch (const Json::exception& error) {
        throw JsonError(std::string("Invalid JSON: ") + error.what());
    }
}

std::string read_file_bytes(const fs::path& path, std::uintmax_t max_bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Cannot open " + path.string() + ".");
    }
    std::string bytes;
    char buffer[65536];
    while (in) {
        in.read(buffer, sizeof buffer);
        bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > max_bytes) {
            throw std::runtime_error(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes.");
        }
    }
    if (in.bad()) {
        throw std::runtime_error("Cannot read " + path.string() + ".");
    }
    return bytes;
}

namespace {

std::string random_suffix()
{
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(8, 'x');
    for (char& c : suffix) {
        c = ALPHABET[engine() % (sizeof ALPHABET - 1)];
    }
    return suffix;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view bytes)
{
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // A unique temporary name keeps two processes saving at once from writing
    // into each other's half-finished file.
    fs::path temporary;
    std::FILE* file = nullptr;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = folder / (path.filename().string() + "." + random_suffix() + ".tmp");
        file = platform::open_new_file(temporary);
    }
    if (!file) {
        throw std::runtime_error("Cannot create " + temporary.string() + ": " + std::strerror(errno) + ".");
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool flushed = std::fflush(file) == 0 && platform::sync_file(file);
    const bool closed = std::fclose(file) == 0;
    if (!written || !flushed || !closed) {
        const int saved = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("Cannot write " + temporary.string() + ": " + std::strerror(saved) + ".");
    }
    std::error_code error;
    platform::replace_file(temporary, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw std::runtime_error("Cannot replace " + path.string() + ": " + error.message() + ".");
    }
    platform::sync_folder(folder);
}

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when it is not one.
std::size_t sequence_length(std::string_view text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        extra = 1;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (i + extra >= text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t MINIMUM[] = {0, 0x80, 0x800, 0x10000};
    if (code < MINIMUM[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return extra + 1;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = sequence_length(bytes, i);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(bytes.substr(i, length));
            i += length;
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::size_t utf8_length(std::string_view text)
{
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::string utf8_head(std::string_view text, std::size_t count)
{
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) {
                return std::string(text.substr(0, i));
            }
            ++seen;
        }
    }
    return std::string(text);
}

std::string utf8_tail(std::string_view text, std::size_t count)
{
    const std::size_t length = utf8_length(text);
    if (count >= length) {
        return std::string(text);
    }
    std::size_t skip = length - count;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (skip == 0) {
                return std::string(text.substr(i));
            }
            --skip;
        }
    }
    return {};
}

}  // namespace qmr
