#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qmr {

// Every document the system reads or writes keeps its members in order.
using Json = nlohmann::ordered_json;

// Raised for JSON text that cannot be read into a document.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nesting deeper than this is refused on reading, so that a hostile file can
// never exhaust the stack of the code that walks the document afterwards.
inline constexpr int JSON_MAX_DEPTH = 256;

// Two-space indentation, one member per line, ": " between key and value,
// {} and [] when empty, non-ASCII as \u escapes, 100.0 keeps its point.
// No final line feed. Throws JsonError on text that is not valid UTF-8.
std::string to_json_text(const Json& value);

// Parses UTF-8 JSON text; throws JsonError when it is not JSON or nests deeper
// than max_depth.
Json parse_json_text(std::string_view text, int max_depth = JSON_MAX_DEPTH);

// Reads a whole file; throws std::runtime_error when it cannot be read or is
// larger than max_bytes.
std::string read_file_bytes(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Replaces `path` with `bytes` through a temporary "<name>.XXXXXX.tmp" file in
// the same folder: the target is always either the old or the new whole file,
// also when the process dies half way. Throws std::runtime_error on failure and
// leaves the old file untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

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
