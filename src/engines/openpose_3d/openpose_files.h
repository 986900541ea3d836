#pragma once

// The files of the 3D OpenPose Kit: pose names, saved poses, where generated
// OpenPose files go and how they are named and written. The tab calls these
// with what the editor page sent; nothing here knows the page or the widgets.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"

namespace qmr {

// A failure of the kit's files, with one message for the user.
class OpenPoseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One output preset: its name in the selector and the image keys written when
// the page only answers window messages (a bridge page decides itself).
struct OutputPreset {
    const char* name;
    std::vector<const char*> image_keys;
};

// Every output preset, in selector order; the first is the default.
const std::vector<OutputPreset>& output_presets();

// The image keys of a preset; any other name gives the pose image alone.
std::vector<std::string> selected_outputs(std::string_view preset);

inline constexpr const char* DEFAULT_POSE_BASE = "openpose";
inline constexpr const char* OUTPUT_FALLBACK_LINE =
    "Configured ComfyUI root is missing output/models; using app-local OpenPose output.";

// Pose names longer than this are cut, so that every file name made from one
// (with a suffix and a number) stays well inside the systems' limits.
inline constexpr std::size_t SAFE_NAME_MAX_LENGTH = 100;
// The last number _next_available tries.
inline constexpr int NEXT_AVAILABLE_LIMIT = 9999;

// What the page may send; anything above is refused before it is decoded or
// written, so a page that answers with a huge or endless result cannot fill
// the memory or the disk.
inline constexpr std::size_t MAX_EDITOR_RESULT_CHARS = 256u << 20;  // one script result
inline constexpr std::size_t MAX_GENERATED_FILES = 16;              // files of one generation
inline constexpr std::size_t MAX_GENERATED_FILE_BYTES = 64u << 20;  // one decoded file
inline constexpr std::size_t MAX_SUFFIX_LENGTH = 64;
inline constexpr std::uint64_t MAX_PAGE_DOWNLOAD_BYTES = 256u << 20;  // one download the page starts
// Saved poses are the page's scenes (at most 1,000,000 characters there);
// the margin covers the indentation of the saved file.
inline constexpr std::uintmax_t MAX_SAVED_POSE_BYTES = 16u << 20;

// The pose name made safe for a file name: blanks at both ends removed, each
// run of characters other than A-Z, a-z, 0-9, "_" and "-" replaced by one "_",
// "_" and "-" removed from both ends, at most SAFE_NAME_MAX_LENGTH characters.
// A name that Windows reserves for a device (CON, NUL, COM1 ...) gets "_pose"
// added. "" when nothing is left.
// In a namespace of its own: other tools have names made safe by other rules.
namespace openpose_3d {
std::string safe_name(std::string_view text);
}

// The file name for a download that the page starts, given the name the page
// suggests and the pose name field. Never holds a folder part: the page
// cannot place a file outside the output folder.
std::string download_name(std::string_view suggested, std::string_view pose_name, std::time_t now);

// The path itself when nothing exists there, else stem + "_001" + extension
// and upward to NEXT_AVAILABLE_LIMIT (three digits at least). Throws
// OpenPoseError "Could not find available output name for {path}" when all
// are taken.
namespace openpose_3d {
std::filesystem::path next_available(const std::filesystem::path& path);
}

// Where generated files go: the ComfyUI root's "output" folder when the root
// is set, exists and has both "output" and "models"; else the application's
// OpenPose output folder, with `fallback` set when a root was set but did not
// qualify (the caller logs OUTPUT_FALLBACK_LINE then). Creates nothing.
struct OutputFolder {
    std::filesystem::path folder;
    bool fallback = false;
};
OutputFolder resolved_output_dir(std::string_view comfyui_root);

// The number of bodies in a scene: the length of the list object.bodies, 0
// when the scene has none.
int scene_body_count(const Json& scene);

// A value written as a literal for a log line: texts in single quotes,
// True/False/None, lists and objects in brackets; cut to at most `limit`
// characters so that a page's answer cannot flood the log.
std::string literal_text(const Json& value, std::size_t limit = 300);

// ---- Saved poses --------------------------------------------------------

// Names of the saved poses (stems of the "*.json" files, sorted by file
// name); creates the folder when missing.
std::vector<std::string> list_saved_poses(const std::filesystem::path& folder);

// The scene of a saved pose. Throws OpenPoseError with the reason when the
// file is missing, unreadable, too large or not JSON.
Json read_saved_pose(const std::filesystem::path& folder, const std::string& name);

// Writes the scene as name + ".json" (two-space indentation, \u escapes, no
// final line feed), replacing a file of that name in one step. The name must
// be a safe name, and the scene's text at most MAX_SAVED_POSE_BYTES, so
// that every pose saved can be loaded again. Returns the file's path.
std::filesystem::path write_saved_pose(const std::filesystem::path& folder, const std::string& name, const Json& scene);

// Deletes a saved pose; a missing file is fine.
void delete_saved_pose(const std::filesystem::path& folder, const std::string& name);

// ---- Generated files ----------------------------------------------------

// The bytes of a base64 data URL ("data:...;base64,<payload>"). Throws
// OpenPoseError "Unsupported data URL for {file_name}" for anything else,
// also for a payload that is not clean base64 or is above
// MAX_GENERATED_FILE_BYTES.
std::string decode_data_url(std::string_view url, std::string_view file_name);

// Decodes the data URL and writes it as a new file at `path` (never
// replacing a file; a failed write leaves no partial file).
void write_data_url(const std::filesystem::path& path, std::string_view url);

// One file of a generation, checked and decoded, not yet written.
struct PlannedFile {
    std::string file_name;  // pose name + suffix, before numbering
    std::string bytes;
};

// The files a bridge page returned for a preset (the member "files" of its
// result): each with a "suffix" and a "dataUrl" or a "text". Suffix
// characters that could make a folder part or an unusable name become "_".
// Throws OpenPoseError for an unusable entry, so nothing of a bad answer is
// written.
std::vector<PlannedFile> plan_bridge_files(const Json& result, const std::string& name);

// The images a message-driven page returned for MakeImages: for each image
// key of the preset whose member is a text starting with "data:image/", the
// file name + "_" + key + ".png". Throws OpenPoseError as above.
std::vector<PlannedFile> plan_official_images(const Json& result, const std::string& name, std::string_view preset);

// A generated file's name with the number of its generation: the path
// itself for 0, else stem + "_" + the number (three digits at least) +
// extension.
std::filesystem::path numbered_output_path(const std::filesystem::path& path, int number);

// The number that every file of one generation carries, so that the files of
// one press can be matched by it: 0 when each name is free as it is, else
// the first number from 1 (and from `from` on) to NEXT_AVAILABLE_LIMIT at
// which the numbered names of all of them are free. Throws OpenPoseError
// "Could not find available output name for {path}" when there is none.
int free_generation_number(const std::vector<std::filesystem::path>& paths, int from = 0);

// Writes the planned files into `folder` (created when missing), in order,
// all under one number (free_generation_number; a name that the page sent
// twice takes a later number for its repeat). All or nothing: when one
// cannot be written, the ones already written by this call are removed and
// OpenPoseError says which failed and that nothing was kept. Returns the
// written paths.
std::vector<std::filesystem::path> write_planned_files(const std::filesystem::path& folder,
                                                       const std::vector<PlannedFile>& files);

}  // namespace qmr
