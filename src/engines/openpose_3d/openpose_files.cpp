/*
 * Turns what a pose editor page hands over (data URLs, texts, suggested names) into files on disk,
 * and keeps poses as "<name>.json" in a folder. Output goes in two stages: the plan functions
 * check and decode a whole reply in memory, then write_planned_files writes the set under one
 * shared number and removes its part when it can't finish. Names are brought into shape before
 * they are joined to a folder, by replacing characters for new files and by refusing the name for
 * stored poses. The functions keep no state between calls apart from constant tables, so the file
 * system alone decides which names are taken.
 */
#include "engines/openpose_3d/openpose_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <QByteArray>

#include "core/base/files.h"
#include "core/base/platform.h"
#include "core/base/text.h"
#include "core/config/json_io.h"
#include "core/config/resources.h"

namespace qmr {

namespace fs = std::filesystem;

const std::vector<OutputPreset>& output_presets()
{
    // Built on the first call and kept until the program ends, so callers may hold references to
    // the rows. Several rows have the same image keys: the keys only choose which images
    // plan_official_images looks for.
    static const std::vector<OutputPreset> OUTPUT_PRESETS = {
        {"Pose PNG only", {"pose"}},
        {"Pose PNG + JSON", {"pose"}},
        {"Pose PNG + scene", {"pose"}},
        {"Pose PNG + JSON + scene", {"pose"}},
        {"All maps", {"pose", "depth", "normal", "canny"}},
        {"Pose + hands/face detail", {"pose"}},
        {"Masks/details bundle", {"pose", "depth", "normal", "canny"}},
    };
    return OUTPUT_PRESETS;
}

std::vector<std::string> selected_outputs(std::string_view preset)
{
    // The match is exact, including case. A name that is in no row gives the pose image alone
    // instead of an error.
    for (const OutputPreset& row : output_presets()) {
        if (preset == row.name) {
            return {row.image_keys.begin(), row.image_keys.end()};
        }
    }
    return {"pose"};
}

namespace {

bool is_name_character(char c)
{
    // Plain ASCII ranges, so the locale has no say and each byte of a multi-byte UTF-8 character
    // counts as a non-name character.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string strip(std::string_view text, std::string_view characters)
{
    const std::size_t first = text.find_first_not_of(characters);
    // Text made only of stripped characters has no first position, and substr would throw on npos.
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(characters);
    return std::string(text.substr(first, last - first + 1));
}

// Names that Windows opens as devices, whatever extension follows.
bool is_reserved_device_name(std::string_view stem)
{
    static const char* const RESERVED[] = {"con", "prn", "aux", "nul"};
    const std::string lower = lower_ascii(std::string(stem));
    for (const char* name : RESERVED) {
        if (lower == name) {
            return true;
        }
    }
    // Matches "com1" to "com9" and "lpt1" to "lpt9" in either case; "com0" and "com10" pass. The
    // size test comes first so that lower[3] exists.
    return lower.size() == 4 && (lower.rfind("com", 0) == 0 || lower.rfind("lpt", 0) == 0) && lower[3] >= '1' &&
           lower[3] <= '9';
}

// The number of bytes of the UTF-8 character that starts with `lead`.
std::size_t utf8_width(unsigned char lead)
{
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A byte that
    // can't start a character counts as one, so the loop in utf8_prefix moves on with every step.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// The start of `text` with at most `bytes` bytes, never splitting a character.
std::string utf8_prefix(std::string_view text, std::size_t bytes)
{
    std::size_t end = 0;
    while (end < text.size()) {
        // With a limit of 3, "aéé" goes from 0 to 1 to 3 and stops before 5, giving "aé".
        const std::size_t next = end + utf8_width(static_cast<unsigned char>(text[end]));
        if (next > bytes) {
            break;
        }
        end = next;
    }
    // A character cut off at the end of the text can carry `end` past its size, hence the min.
    return std::string(text.substr(0, std::min(end, text.size())));
}

// Python's splitext: the extension starts at the last dot that is not part of
// the leading dots.
std::pair<std::string, std::string> split_extension(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    const std::size_t lead = name.find_first_not_of('.');
    // "a.tar.gz" splits into "a.tar" and ".gz"; ".profile" and "..." have no extension because
    // their only dots lead the name.
    if (dot == std::string_view::npos || lead == std::string_view::npos || dot < lead) {
        return {std::string(name), {}};
    }
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Counted in bytes, not characters, and including the extension.
inline constexpr std::size_t DOWNLOAD_NAME_MAX_BYTES = 150;

// A page's file name made usable on every system: characters that name
// folders, devices or streams become "_", trailing dots and blanks go, a long
// name is cut before its extension, and a device name gets a leading "_".
std::string usable_file_name(std::string_view name)
{
    std::string clean;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The unsigned copy matters: where char is signed, the bytes of non-ASCII characters are
        // negative and would all pass for control characters.
        clean += (byte < 0x20 || byte == 0x7F || std::strchr("<>:\"/\\|?*", c)) ? '_' : c;
    }
    // Has to come before the cut, since utf8_prefix takes character lengths from the lead bytes
    // alone.
    clean = to_valid_utf8(clean);
    // Windows drops these endings when it opens a file, so "a.png." and "a.png" would be the same
    // file there.
    while (!clean.empty() && (clean.back() == '.' || clean.back() == ' ')) {
        clean.pop_back();
    }
    if (clean.size() > DOWNLOAD_NAME_MAX_BYTES) {
        auto [stem, extension] = split_extension(clean);
        // Dropping a long extension also keeps the subtraction below from wrapping around. A
        // 200-byte stem with ".png" is cut to 146 bytes, 150 with its extension.
        if (extension.size() > 16) {
            extension.clear();
        }
        clean = utf8_prefix(stem, DOWNLOAD_NAME_MAX_BYTES - extension.size()) + extension;
    }
    // Only the part before the first dot counts for a device name: "nul.tar.gz" becomes
    // "_nul.tar.gz".
    if (is_reserved_device_name(clean.substr(0, clean.find('.')))) {
        clean = "_" + clean;
    }
    return clean;
}

void check_saved_pose_name(const std::string& name)
{
    // The name has to be a single path component, because it is joined to the poses folder as it
    // is. A NUL byte would end the name early in C file calls and so reach a different file.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw OpenPoseError("Not a saved pose name: " + name);
    }
}

fs::path saved_pose_path(const fs::path& folder, const std::string& name)
{
    check_saved_pose_name(name);
    // The ending is appended as text, not set as the path's extension, so the pose "a.b" is kept
    // in "a.b.json" and not in "a.json".
    return folder / platform::path_of_utf8(name + ".json");
}

std::string display_name(const fs::path& path) { return platform::utf8_of(path.filename()); }

}  // namespace

std::string openpose_3d::safe_name(std::string_view text)
{
    // Each run of other characters becomes one "_": "  My pose (1)! " is trimmed, turns into
    // "My_pose_1_" and ends as "My_pose_1". Text without a single ASCII letter or digit gives an
    // empty name, which callers have to handle.
    const std::string trimmed = strip(text, " \t\n\r\f\v");
    std::string replaced;
    bool in_run = false;
    for (const char c : trimmed) {
        if (is_name_character(c)) {
            replaced += c;
            in_run = false;
        } else if (!in_run) {
            replaced += '_';
            in_run = true;
        }
    }
    std::string name = strip(replaced, "_-");
    if (name.size() > SAFE_NAME_MAX_LENGTH) {
        // The cut can leave a "_" or "-" at the end, so the name is stripped again. Cutting by
        // bytes splits nothing, as only ASCII is left by now.
        name = strip(name.substr(0, SAFE_NAME_MAX_LENGTH), "_-");
    }
    if (is_reserved_device_name(name)) {
        name += "_pose";
    }
    return name;
}

std::string download_name(std::string_view suggested, std::string_view pose_name, std::time_t now)
{
    const std::string safe_pose = openpose_3d::safe_name(pose_name);
    const std::size_t slash = suggested.find_last_of("/\\");
    // Both kinds of slash count on every system, since the name comes from a page and not from the
    // local file system.
    const std::string_view file = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    if (!file.empty() && file != "." && file != "..") {
        std::string name;
        // A name that starts with "download" is treated as a placeholder and gives way to the
        // pose's name, keeping only its extension: "download.PNG" for the pose "My pose" becomes
        // "My_pose.png".
        if (!safe_pose.empty() && lower_ascii(std::string(file)).rfind("download", 0) == 0) {
            const std::string extension = lower_ascii(split_extension(file).second);
            // An extension of size 1 is the lone dot of "download.", which gets ".bin" just like a
            // name without one.
            name = safe_pose + (extension.size() > 1 ? extension : std::string(".bin"));
        } else {
            name = std::string(file);
        }
        name = usable_file_name(name);
        // Cleaning can use up the whole name, for instance one made only of blanks; the pose name
        // with the local time then takes its place.
        if (!name.empty() && name != "." && name != "..") {
            return name;
        }
    }
    return (safe_pose.empty() ? std::string(DEFAULT_POSE_BASE) : safe_pose) + "_" +
           platform::local_time_text("%Y%m%d_%H%M%S", now) + ".bin";
}

fs::path openpose_3d::next_available(const fs::path& path)
{
    if (auto free = next_free_name(path, FreeNameRule{"_", "", 3, 1, NEXT_AVAILABLE_LIMIT, false})) {
        return *free;
    }
    throw OpenPoseError("Could not find available output name for " + platform::display_path(path));
}

OutputFolder resolved_output_dir(std::string_view comfyui_root)
{
    if (!comfyui_root.empty()) {
        const fs::path root = platform::path_of_utf8(comfyui_root);
        std::error_code error;
        // Both subfolders must exist before the root is accepted. The overloads with an error code
        // make a folder that can't be examined count as absent instead of throwing.
        if (fs::is_directory(root, error) && fs::is_directory(root / "output", error) &&
            fs::is_directory(root / "models", error)) {
            return {root / "output", false};
        }
    }
    // The flag is true only when a root was given but not accepted, so the caller can tell this
    // from no root at all.
    return {ResourceLocator().openpose_3d_output_dir(), !comfyui_root.empty()};
}

int scene_body_count(const Json& scene)
{
    // A scene of any other shape counts as having no bodies instead of raising an error;
    // {"object": {"bodies": [{}, {}]}} gives 2.
    if (!scene.is_object()) {
        return 0;
    }
    const auto object = scene.find("object");
    if (object == scene.end() || !object->is_object()) {
        return 0;
    }
    const auto bodies = object->find("bodies");
    return bodies != object->end() && bodies->is_array() ? static_cast<int>(bodies->size()) : 0;
}

namespace {

// Stops adding once `out` is past `budget` bytes: the rest is cut anyway.
void append_literal(std::string& out, const Json& value, std::size_t budget)
{
    // Tested only on entry: a long string is still added whole, and open containers still add
    // their separators and brackets. The exact cut is left to literal_text.
    if (out.size() > budget) {
        return;
    }
    switch (value.type()) {
        case Json::value_t::null:
            // Values are spelled as Python literals: None, True and False, and strings in single
            // quotes with quotes and backslashes escaped.
            out += "None";
            break;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            break;
        case Json::value_t::string: {
            out += '\'';
            for (const char c : value.get_ref<const std::string&>()) {
                if (c == '\'' || c == '\\') {
                    out += '\\';
                    out += c;
                } else if (c == '\n') {
                    out += "\\n";
                } else {
                    out += c;
                }
            }
            out += '\'';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value) {
                out += first ? "" : ", ";
                first = false;
                append_literal(out, item, budget);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                out += first ? "" : ", ";
                first = false;
                // The key is wrapped as a JSON value so that it gets the same quoting and escaping
                // as a string.
                append_literal(out, Json(key), budget);
                out += ": ";
                append_literal(out, item, budget);
            }
            out += '}';
            break;
        }
        default:
            // Numbers end up here and keep their JSON spelling.
            out += value.dump();
            break;
    }
}

}  // namespace

std::string literal_text(const Json& value, std::size_t limit)
{
    std::string out;
    // A UTF-8 character has at most four bytes, so text past this budget is sure to exceed the
    // limit and be shortened. With a limit of 10 the budget is 56, and 57 bytes hold at least 15
    // characters.
    append_literal(out, value, limit * 4 + 16);
    if (utf8_length(out) > limit) {
        // The three dots count towards the limit: 25 characters with a limit of 10 become 7 and
        // "...". The test keeps the unsigned subtraction from wrapping for small limits.
        out = utf8_head(out, limit > 3 ? limit - 3 : 0) + "...";
    }
    return out;
}

std::vector<std::string> list_saved_poses(const fs::path& folder)
{
    // Creating the folder first makes a first listing come back empty instead of failing.
    fs::create_directories(folder);
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string file = platform::utf8_of(entry.path().filename());
        std::error_code error;
        // Like a "*.json" pattern: hidden files are not poses.
        if (file.size() > 5 && file.front() != '.' && ends_with(file, ".json") && entry.is_regular_file(error)) {
            files.push_back(file);
        }
    }
    // Sorted while the ending is still on, so "a-b" comes before "a": "-" sorts before the "." of
    // ".json". Sorting after the cut would swap the two.
    std::sort(files.begin(), files.end());
    for (std::string& file : files) {
        // Every entry is longer than five bytes by the test above, so this leaves at least one
        // character.
        file.resize(file.size() - 5);
    }
    return files;
}

Json read_saved_pose(const fs::path& folder, const std::string& name)
{
    const fs::path path = saved_pose_path(folder, name);
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        throw OpenPoseError("No saved pose file " + platform::display_path(path) + ".");
    }
    // Size, read and parse failures all leave as OpenPoseError with their own message, so callers
    // have one type to catch.
    try {
        return parse_json_text(read_file_bytes(path, MAX_SAVED_POSE_BYTES));
    } catch (const std::exception& failure) {
        throw OpenPoseError(failure.what());
    }
}

fs::path write_saved_pose(const fs::path& folder, const std::string& name, const Json& scene)
{
    // Stricter than reading and deleting: only a name that safe_name returns unchanged is
    // accepted. "my pose" is refused, so the caller has to convert it first, while a file put
    // there by hand under such a name can still be read and deleted.
    if (name.empty() || openpose_3d::safe_name(name) != name) {
        throw OpenPoseError("Not a saved pose name: " + name);
    }
    const fs::path path = saved_pose_path(folder, name);
    const std::string text = to_json_text(scene);
    // Checked before the folder is touched, with the same limit that read_saved_pose applies, so a
    // scene that is too large to read back is not written.
    if (text.size() > MAX_SAVED_POSE_BYTES) {
        throw OpenPoseError("The pose scene is larger than " + std::to_string(MAX_SAVED_POSE_BYTES >> 20) + " MB");
    }
    fs::create_directories(folder);
    // No free number is sought here: a pose name always maps to the same file.
    write_file_atomic(path, text);
    return path;
}

void delete_saved_pose(const fs::path& folder, const std::string& name)
{
    const fs::path path = saved_pose_path(folder, name);
    std::error_code error;
    // Removing a file that doesn't exist sets no error, so deleting a pose that is already gone
    // succeeds.
    fs::remove(path, error);
    if (error) {
        throw OpenPoseError("Could not delete " + platform::display_path(path) + ": " + error.message());
    }
}

std::string decode_data_url(std::string_view url, std::string_view file_name)
{
    const std::string unsupported = "Unsupported data URL for " + std::string(file_name);
    // The first comma ends the header: "data:image/png;base64,QUJD" has the payload "QUJD" and
    // gives "ABC". The media type isn't looked at here.
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) {
        throw OpenPoseError(unsupported);
    }
    const std::string_view head = url.substr(0, comma);
    const std::string_view payload = url.substr(comma + 1);
    if (lower_ascii(std::string(head.substr(0, 5))) != "data:" || head.find(";base64") == std::string_view::npos ||
        payload.empty()) {
        throw OpenPoseError(unsupported);
    }
    // Four base64 characters carry three bytes, so the size is estimated from the text and an
    // oversized payload is refused before memory is spent on decoding it.
    if (payload.size() / 4 * 3 > MAX_GENERATED_FILE_BYTES) {
        throw OpenPoseError("The OpenPose editor sent more than " + std::to_string(MAX_GENERATED_FILE_BYTES >> 20) +
                            " MB for " + std::string(file_name));
    }
    // fromRawData doesn't copy, which is fine because the view outlives this expression. Without
    // the abort option Qt skips characters that aren't base64 and returns bytes that differ from
    // what was sent.
    const auto decoded =
        QByteArray::fromBase64Encoding(QByteArray::fromRawData(payload.data(), static_cast<qsizetype>(payload.size())),
                                       QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) {
        throw OpenPoseError(unsupported);
    }
    return decoded.decoded.toStdString();
}

namespace {

// Creates the file, which must not exist yet, with all of `bytes`; a failed
// write removes what it made. False with errno EEXIST when the name is taken.
bool write_new_file(const fs::path& path, const std::string& bytes)
{
    std::FILE* file = platform::open_new_file(path);
    if (!file) {
        if (errno == EEXIST) {
            return false;
        }
        throw OpenPoseError("Could not create " + platform::display_path(path) + ": " + std::strerror(errno));
    }
    // Flushing before the close brings out buffered write errors while errno can still be saved,
    // as fclose may change it. The file is closed even after a failure, because the handle would
    // leak otherwise and Windows usually refuses to remove an open file.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    const bool flushed = std::fflush(file) == 0;
    const int saved = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !flushed || !closed) {
        std::error_code ignored;
        fs::remove(path, ignored);
        throw OpenPoseError("Could not write " + platform::display_path(path) + ": " + std::strerror(saved));
    }
    return true;
}

std::string text_member(const Json& object, const char* key)
{
    const auto found = object.find(key);
    // A missing or null member reads as empty text. A string is taken without quotes, and any
    // other value as its JSON text, so the number 12 gives "12".
    if (found == object.end() || found->is_null()) {
        return {};
    }
    return found->is_string() ? found->get<std::string>() : to_json_text(*found);
}

// A page's suffix as part of a file name: no folder separators, no device or
// stream characters, at most MAX_SUFFIX_LENGTH characters.
std::string usable_suffix(const std::string& suffix, const std::string& name)
{
    // A suffix that is too long is refused, not shortened, so the file's ending is never lost
    // silently.
    if (suffix.size() > MAX_SUFFIX_LENGTH) {
        throw OpenPoseError("The OpenPose editor sent a file suffix longer than " + std::to_string(MAX_SUFFIX_LENGTH) +
                            " characters for " + name);
    }
    std::string clean;
    for (const char c : suffix) {
        // Dots stay so that the suffix can carry the extension: "/../a b.png" becomes
        // "_.._a_b.png".
        clean += (is_name_character(c) || c == '.') ? c : '_';
    }
    return clean;
}

}  // namespace

void write_data_url(const fs::path& path, std::string_view url)
{
    // Decoded before the file is created, so a bad URL leaves nothing on disk. A taken name is an
    // error here, with no move to another number.
    const std::string bytes = decode_data_url(url, display_name(path));
    if (!write_new_file(path, bytes)) {
        throw OpenPoseError("Could not create " + platform::display_path(path) + ": the file exists");
    }
}

std::vector<PlannedFile> plan_bridge_files(const Json& result, const std::string& name)
{
    std::vector<PlannedFile> planned;
    const auto files = result.is_object() ? result.find("files") : result.end();
    // A reply without a list of files plans nothing and is no error, whereas a malformed entry
    // inside the list throws and drops the whole plan.
    if (!result.is_object() || files == result.end() || !files->is_array()) {
        return planned;
    }
    if (files->size() > MAX_GENERATED_FILES) {
        throw OpenPoseError("The OpenPose editor sent " + std::to_string(files->size()) + " files; at most " +
                            std::to_string(MAX_GENERATED_FILES) + " are written");
    }
    for (const Json& file : *files) {
        if (!file.is_object()) {
            throw OpenPoseError("The OpenPose editor sent a file entry that is not an object");
        }
        PlannedFile entry;
        // Without a suffix the file gets the bare name. Entries may end up with equal names;
        // write_planned_files sorts that out.
        entry.file_name = name + usable_suffix(text_member(file, "suffix"), name);
        // An entry with both members uses its data URL, and one with neither becomes an empty
        // file. The key must be known to exist, since operator[] on a const JSON object may not be
        // used for a missing one.
        if (file.contains("dataUrl")) {
            const Json& url = file["dataUrl"];
            if (!url.is_string()) {
                throw OpenPoseError("Unsupported data URL for " + entry.file_name);
            }
            entry.bytes = decode_data_url(url.get_ref<const std::string&>(), entry.file_name);
        } else {
            entry.bytes = text_member(file, "text");
            if (entry.bytes.size() > MAX_GENERATED_FILE_BYTES) {
                throw OpenPoseError("The OpenPose editor sent more than " +
                                    std::to_string(MAX_GENERATED_FILE_BYTES >> 20) + " MB for " + entry.file_name);
            }
        }
        planned.push_back(std::move(entry));
    }
    return planned;
}

std::vector<PlannedFile> plan_official_images(const Json& result, const std::string& name, std::string_view preset)
{
    std::vector<PlannedFile> planned;
    if (!result.is_object()) {
        return planned;
    }
    for (const std::string& key : selected_outputs(preset)) {
        const auto found = result.find(key);
        // An image that is missing or isn't an image data URL is skipped, so the plan can be
        // shorter than the preset's list. One that has the right start but can't be decoded still
        // throws.
        if (found == result.end() || !found->is_string() ||
            found->get_ref<const std::string&>().rfind("data:image/", 0) != 0) {
            continue;
        }
        const std::string file_name = name + "_" + key + ".png";
        planned.push_back({file_name, decode_data_url(found->get_ref<const std::string&>(), file_name)});
    }
    return planned;
}

fs::path numbered_output_path(const fs::path& path, int number)
{
    // Number 0 stands for the plain name. 7 turns "pose.png" into "pose_007.png", and 1234 gives
    // "pose_1234.png", as three digits are only the minimum.
    if (number == 0) {
        return path;
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03d", number);
    return path.parent_path() /
           platform::path_of_utf8(platform::utf8_of(path.stem()) + "_" + digits + platform::utf8_of(path.extension()));
}

int free_generation_number(const std::vector<fs::path>& paths, int from)
{
    const fs::path* last_taken = paths.empty() ? nullptr : &paths.front();
    // Finds the lowest number, from `from` on, at which every path is free, so that the files of
    // one set share it. If only "pose_depth.png" exists, 0 is ruled out for "pose.png" too and 1
    // is tried next. An empty list accepts the first number.
    for (int number = std::max(from, 0); number <= NEXT_AVAILABLE_LIMIT; ++number) {
        const auto taken = std::find_if(paths.begin(), paths.end(), [number](const fs::path& path) {
            return name_taken(numbered_output_path(path, number));
        });
        if (taken == paths.end()) {
            return number;
        }
        // Kept for the error message, which names the path that blocked the last number tried.
        last_taken = &*taken;
    }
    throw OpenPoseError("Could not find available output name for " +
                        platform::display_path(last_taken ? *last_taken : fs::path()));
}

std::vector<fs::path> write_planned_files(const fs::path& folder, const std::vector<PlannedFile>& files)
{
    std::vector<fs::path> written;
    // Works through a reference to `written`, so it removes just the files this call has created,
    // and clearing the list makes a second call harmless.
    const auto remove_written = [&written] {
        for (const fs::path& path : written) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        written.clear();
    };
    try {
        fs::create_directories(folder);
        std::vector<fs::path> wanted;
        std::vector<fs::path> distinct;
        for (const PlannedFile& file : files) {
            // `wanted` has one entry per file, at the same index as in `files`; `distinct` drops
            // repeats and serves only the search for a number.
            wanted.push_back(folder / platform::path_of_utf8(file.file_name));
            if (std::find(distinct.begin(), distinct.end(), wanted.back()) == distinct.end()) {
                distinct.push_back(wanted.back());
            }
        }
        int from = 0;
        for (int attempt = 0;; ++attempt) {
            const int number = free_generation_number(distinct, from);
            bool complete = true;
            for (std::size_t i = 0; i < files.size() && complete; ++i) {
                fs::path path = numbered_output_path(wanted[i], number);
                // A name the page sent twice: the repeat takes a later free number.
                int later = number;
                // At the shared number only this call's own files are checked, since the search
                // found it free. A later number wasn't part of that search, so the disk is checked
                // as well. Two files named "p.png" at number 0 become "p.png" and, if free,
                // "p_001.png".
                while (std::find(written.begin(), written.end(), path) != written.end() ||
                       (later != number && name_taken(path))) {
                    if (++later > NEXT_AVAILABLE_LIMIT) {
                        throw OpenPoseError("Could not find available output name for " +
                                            platform::display_path(wanted[i]));
                    }
                    path = numbered_output_path(wanted[i], later);
                }
                // A false result means the name was taken after the search, which ends this round.
                // Other failures throw and reach the handler below.
                if (write_new_file(path, files[i].bytes)) {
                    written.push_back(path);
                } else {
                    complete = false;
                }
            }
            if (complete) {
                // The paths are in the order of `files`. An empty list completes in the first
                // round, so wanted.front() further down always has an element.
                return written;
            }
            // Another program took a name of the set first: the whole set
            // moves on to the next number that is free for all of it.
            remove_written();
            // Ends the retries after 101 lost rounds, in case names keep being taken.
            if (attempt >= 100) {
                throw OpenPoseError("Could not find available output name for " +
                                    platform::display_path(wanted.front()));
            }
            from = number + 1;
        }
    } catch (const std::exception& failure) {
        // Also reached by the errors thrown above, so every failure first removes this call's
        // files and then leaves as OpenPoseError.
        remove_written();
        throw OpenPoseError(failure.what());
    }
}

}  // namespace qmr
