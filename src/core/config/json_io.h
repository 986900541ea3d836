#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace qmr {

// Every document the system reads or writes keeps its members in order.
using Json = nlohmann::ordered_json;

// Raised for JSON text that cannot be read into a document.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file that could not be read or written; the message names the file and
// the system's reason, and code() carries that reason for callers that answer
// some reasons in their own words (a folder that is not writable).
class FileError : public std::runtime_error {
public:
    FileError(const std::string& message, std::error_code code) : std::runtime_error(message), code_(code) {}
    const std::error_code& code() const { return code_; }

private:
    std::error_code code_;
};

// Nesting deeper than this is refused on reading, so that a hostile file can
// never exhaust the stack of the code that walks the document afterwards.
inline constexpr int JSON_MAX_DEPTH = 256;

// Two-space indentation, one member per line, ": " between key and value,
// {} and [] when empty, non-ASCII as \u escapes, 100.0 keeps its point.
// No final line feed. Throws JsonError on text that is not valid UTF-8.
std::string to_json_text(const Json& value);

// Parses UTF-8 JSON text; throws JsonError when it is not JSON, nests deeper
// than max_depth or has anything but white space after the document. The
// message places a syntax error by line and column and never quotes the text,
// which may hold a secret.
Json parse_json_text(std::string_view text, int max_depth = JSON_MAX_DEPTH);

// True for text that starts like UTF-16 or UTF-32 (a byte-order mark of
// either, or a NUL byte among the first two bytes, as JSON written in them
// has) or that is not well-formed UTF-8.
bool is_not_utf8_text(std::string_view text);

// Reads a whole regular file; throws FileError when it cannot be opened,
// std::runtime_error when it is not a regular file (a pipe or a device would
// block or never end), cannot be read or is larger than max_bytes.
std::string read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Replaces `path` with `bytes` through a temporary "<name>.XXXXXXXX.tmp" file
// in the same folder: the target is always either the old or the new whole
// file, also when the process dies half way. Throws FileError with the
// system's reason ("No space left on device") on failure, removes the
// temporary file and leaves the old file untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Like write_file_atomic, with the bytes written by `write` straight into the
// open temporary file, so that a large file need not be held in memory first.
// An exception from `write` removes the temporary file and passes on.
void write_file_atomic_with(const std::filesystem::path& path, const std::function<void(std::FILE*)>& write);

// Whether `name` is one of the temporary files that write_file_atomic makes
// for a file named `target_name`.
bool is_atomic_write_temporary(const std::string& name, const std::string& target_name);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with every byte that does not belong to well-formed UTF-8 replaced
// by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Number of Unicode code points in well-formed UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The first `count` code points of well-formed UTF-8 text, and the last.
std::string utf8_head(std::string_view text, std::size_t count);
std::string utf8_tail(std::string_view text, std::size_t count);

}  // namespace qmr
