#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json_fwd.h"
#include "engines/jobs/jobs.h"
#include "engines/media/process.h"

namespace qmr {

inline constexpr const char* BRAND_NONE = "None";
inline constexpr const char* INTRO_OVERLAY_ON_FIRST = "Overlay on first";
inline constexpr const char* INTRO_DUPLICATE_FIRST = "Duplicate first";

// The comment every merged result carries, so that a later run over the
// same folder leaves it out of the clips instead of merging it again.
inline constexpr const char* MERGE_RESULT_TAG = "Quillmore Encode Merge result";

// How long an ffmpeg run may go without a new frame before it is ended.
inline constexpr double MERGE_STALL_SECONDS = 120;

// What one Encode Merge run works from.
struct MergeJob {
    std::filesystem::path source_folder;
    std::string title;
    int width = 1536;
    int height = 1536;
    int fps = 24;
    int cross_x = 10;
    int truncate = 0;
    std::string audio_path;
    std::string brand = "larkmoor";
    std::string brand_intro_mode = INTRO_OVERLAY_ON_FIRST;
    std::filesystem::path overlays_dir;
    std::filesystem::path scenario_runs_dir;
    // How many normalising encodes run at once; 0 means one per processor
    // core. Each encode is the same command either way, so the encoded
    // files are the same bytes.
    int parallel_encodes = 0;
};

// The `encode_merge` section's values (saved, or with a headless run's
// overrides laid over them) as a job, with the overlays folder and the
// scenario runs folder of this installation.
MergeJob merge_job_from_section(const Json& section);

// What the verification of a result found.
struct VerifiedVideo {
    std::filesystem::path path;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    double duration = 0.0;
    bool has_audio = false;
};

struct MergeResult {
    std::filesystem::path path;
    VerifiedVideo verified;
};

// The folder the normalised clips of a run go to:
// S/"{date}_{width}_{height}_{fps}".
std::filesystem::path encoded_folder(const std::filesystem::path& source_folder, const std::string& date, int width,
                                     int height, int fps);

// The ".mp4" files directly in the folder, sorted by lower-case name.
std::vector<std::filesystem::path> list_source_clips(const std::filesystem::path& folder);

// The normalised copy of each clip in the folder: the clip's own file name,
// or "{stem} ({n}){extension}" from n = 2 when an earlier clip of the list
// has that name already (in any letter case), so no two share a file.
std::vector<std::filesystem::path> encoded_names(const std::vector<std::filesystem::path>& clips,
                                                 const std::filesystem::path& folder);

// The branded first clip: folder/"_logo_title_{brand}_{first clip's name}".
std::filesystem::path branded_clip_path(const std::filesystem::path& folder, const std::string& brand,
                                        const std::filesystem::path& first_encoded);

// The clips with every scenario segment that went into a joined chain video
// (as the run metadata below `runs_dir` says) replaced by that joined video.
std::vector<std::filesystem::path> scenario_preferred_files(const std::vector<std::filesystem::path>& clips,
                                                            const std::filesystem::path& runs_dir, const LogFn& log);

// The logo the intro of a brand carries: "larkmoor.png" for the built-in
// kit, a kit's own "{kit}_overlogo.png" (else the generic "overlogo.png")
// for a kit made in Settings; nothing for "None" or when the file is missing.
std::optional<std::filesystem::path> merge_logo(const std::string& brand, const std::filesystem::path& overlays_dir);
// Where that logo is looked for first (for the warning when it is missing).
std::filesystem::path expected_merge_logo(const std::string& brand, const std::filesystem::path& overlays_dir);

// Brands the first encoded clip with the brand's logo and the title into
// `output`; the path written, or nothing when the brand is "None" or the
// logo is missing.
std::optional<std::filesystem::path> prepare_first_clip(const std::filesystem::path& first_encoded,
                                                        const std::filesystem::path& output, int width, int height,
                                                        const std::string& brand, const std::string& title,
                                                        const std::filesystem::path& overlays_dir,
                                                        const JobContext& context);

// Joins the clips (each `seconds` long) with crossfades (one clip is only
// re-encoded) into an MP4 tagged as a merge result; `output` may have any
// name. The bar moves from `from` to `to` as the joined video is written.
void merge_files(const std::vector<std::filesystem::path>& clips, const std::vector<double>& seconds,
                 const std::filesystem::path& output, int fps, int cross_x, const std::string& brand, int from, int to,
                 const JobContext& context);

// Lays the audio file, looped and faded, under the silent video, into an
// MP4 tagged as a merge result; the bar moves from `from` to `to`.
void add_audio(const std::filesystem::path& video, const std::filesystem::path& audio,
               const std::filesystem::path& output, int from, int to, const JobContext& context);

// Checks the result against the requested format; throws MediaError naming
// every difference, or logs and returns what it found.
VerifiedVideo verify_final_output(const std::filesystem::path& path, int width, int height, int fps,
                                  bool audio_expected, const LogFn& log);

// The whole run: normalise every clip, brand the first (while the others
// still encode), join them, add the music, verify. Every file is written under a working name and moved to its
// own name at the end, so a stopped run removes only what it wrote and an
// earlier run's files stay as they were.
MergeResult run_encode_merge(const MergeJob& job, const JobContext& context);

}  // namespace qmr
