#include "core/config/json_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "core/base/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

namespace {

// "at line 3, column 7" for the character at `index`; the column counts
// characters, not bytes.
std::string place_of(std::string_view text, std::size_t index)
{
    index = std::min(index, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = utf8_length(text.substr(line_start, index - line_start)) + 1;
    return "at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser's account of what went wrong without the "last read" text that
// it quotes from the input: that may be a line of the user's file, secrets
// and all.
std::string parse_error_reason(const Json::parse_error& error)
{
    std::string what = error.what();
    if (const auto colon = what.find(": "); colon != std::string::npos) {
        what.erase(0, colon + 2);
    }
    if (const auto quoted = what.find("; last read: "); quoted != std::string::npos) {
        const auto expected = what.rfind("; expected ");
        what =
            what.substr(0, quoted) + (expected != std::string::npos && expected > quoted ? what.substr(expected) : "");
    }
    return what;
}

}  // namespace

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
    Json document;
    try {
        document = Json::parse(text.begin(), text.end(), guard);
    } catch (const Json::parse_error& error) {
        const std::size_t index = error.byte > 0 ? error.byte - 1 : 0;
        throw JsonError("Invalid JSON " + place_of(text, index) + ": " + parse_error_reason(error) + ".");
    } catch (const Json::exception& error) {
        throw JsonError(std::string("Invalid JSON: ") + error.what());
    }
    // The parser takes a NUL byte outside a string for the end of its input,
    // so a document followed by one and anything at all would pass.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw JsonError("Invalid JSON " + place_of(text, nul) + ": unexpected content after the document.");
    }
    return document;
}

bool is_not_utf8_text(std::string_view text)
{
    // UTF-16 and UTF-32 byte-order marks begin with 0xFF, 0xFE or a NUL byte,
    // and JSON in either form has a NUL byte among its first two bytes.
    if ((!text.empty() && text[0] == '\0') || (text.size() >= 2 && text[1] == '\0')) {
        return true;
    }
    return !is_valid_utf8(text);
}

#ifdef _WIN32

std::string read_file_bytes(const fs::path& path, std::uintmax_t max_bytes)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!error && fs::exists(status) && !fs::is_regular_file(status)) {
        throw std::runtime_error("Cannot read " + path.string() + ": it is not a regular file.");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw FileError("Cannot open " + path.string() + ".", std::error_code(errno, std::generic_category()));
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

#else

std::string read_file_bytes(const fs::path& path, std::uintmax_t max_bytes)
{
    const auto not_regular = [&path] {
        return std::runtime_error("Cannot read " + path.string() + ": it is not a regular file.");
    };
    const auto too_large = [&path, max_bytes] {
        return std::runtime_error(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes.");
    };
    // A pipe or a device is never read: a pipe blocks until a writer comes, a
    // device may never end. The check after opening covers a file swapped in
    // between, and opening without blocking keeps even that from hanging.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        throw not_regular();
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw FileError("Cannot open " + path.string() + ".", std::error_code(errno, std::generic_category()));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw not_regular();
    }
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
        throw too_large();
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const std::error_code reason(errno, std::generic_category());
            throw FileError("Cannot read " + path.string() + ": " + reason.message() + ".", reason);
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
        // The file may grow while it is read.
        if (bytes.size() > max_bytes) {
            throw too_large();
        }
    }
    return bytes;
}

#endif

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
    write_file_atomic_with(path, [bytes](std::FILE* file) {
        // A short write leaves the error on the stream for the check below.
        std::fwrite(bytes.data(), 1, bytes.size(), file);
    });
}

void write_file_atomic_with(const fs::path& path, const std::function<void(std::FILE*)>& write)
{
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const auto failure = [&path](const char* verb, int code) {
        const std::error_code reason(code ? code : EIO, std::generic_category());
        return FileError(std::string(verb) + " " + path.string() + ": " + reason.message() + ".", reason);
    };
    // A unique temporary name keeps two processes saving at once from writing
    // into each other's half-finished file.
    fs::path temporary;
    std::FILE* file = nullptr;
    int open_error = 0;
    for (int attempt = 0; attempt < 16 && !file; ++attempt) {
        temporary = folder / (path.filename().string() + "." + random_suffix() + ".tmp");
        file = platform::open_new_file(temporary);
        open_error = errno;
    }
    if (!file) {
        throw failure("Cannot write", open_error);
    }
    const auto drop_temporary = [&temporary] {
        std::error_code ignored;
        fs::remove(temporary, ignored);
    };
    try {
        write(file);
    } catch (...) {
        std::fclose(file);
        drop_temporary();
        throw;
    }
    // The reason is taken right after the call that failed: the calls that
    // follow (closing, removing) change errno.
    int write_error = 0;
    if (std::ferror(file)) {
        write_error = errno ? errno : EIO;
    }
    errno = 0;
    if (!write_error && (std::fflush(file) != 0 || !platform::sync_file(file))) {
        write_error = errno ? errno : EIO;
    }
    errno = 0;
    if (std::fclose(file) != 0 && !write_error) {
        write_error = errno ? errno : EIO;
    }
    if (write_error) {
        drop_temporary();
        throw failure("Cannot write", write_error);
    }
    std::error_code error;
    platform::replace_file(temporary, path, error);
    if (error) {
        drop_temporary();
        throw FileError("Cannot replace " + path.string() + ": " + error.message() + ".", error);
    }
    platform::sync_folder(folder);
}

bool is_atomic_write_temporary(const std::string& name, const std::string& target_name)
{
    const std::string prefix = target_name + ".";
    static constexpr std::string_view SUFFIX = ".tmp";
    return name.size() > prefix.size() + SUFFIX.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0;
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
