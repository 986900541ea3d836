#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json_fwd.h"
#include "engines/jobs/jobs.h"

namespace qmr {

class SettingsStore;

// The file in the working folder that records every numbering rename.
inline constexpr const char* RENAME_MAPPING_NAME = "_rename_mapping.txt";

// Share of the frame cut away on each side, in percent.
struct CropShares {
    int top = 24;
    int bottom = 0;
    int left = 12;
    int right = 12;
};

// What one Duplicate Speed Up run works from.
struct DuplicateJob {
    std::filesystem::path folder;
    int duplicates = 3;
    int speed_up = 12;
    int final_count = 2;
    int final_speed = 70;
    CropShares crop;
};

// A section's values (saved, or with a headless run's overrides) as a job.
DuplicateJob duplicate_job_from_section(const Json& section);

// What a finished run made: the clips it numbered and the files it wrote, in
// order.
struct DuplicateOutcome {
    std::string message;
    std::vector<std::filesystem::path> numbered;
    std::vector<std::filesystem::path> written;
};

// What Revert did.
struct RevertOutcome {
    // The status line: "Revert complete." with what was left alone, or
    // "No mapping file found.".
    std::string message;
    bool mapping_found = false;
    std::vector<std::filesystem::path> restored;
    std::vector<std::filesystem::path> removed;
    // Numbered clips left as they are because their old name is in use again.
    std::vector<std::filesystem::path> kept_numbered;
    int ignored_lines = 0;
};

// The ".mp4" files (any letter case) directly in the folder, by lower-case
// name; none when the folder does not exist.
std::vector<std::filesystem::path> mp4_files(const std::filesystem::path& folder);

// A whole number with at least three digits: 7 gives "007".
std::string three_digits(long long number);

// True for the names Duplicate Speed Up writes: at least three digits, then
// "_crop_first_", "_crop_last_", "_dup<round>_" or "_final_".
bool is_generated_name(std::string_view name);

// The crop filter: "crop=iw*W:ih*H:iw*L:ih*T,fps=F" with six decimals each;
// each side held to 0..100 % and each kept factor to at least 0.1.
std::string crop_filter(const CropShares& crop, double fps);

// The retiming filter "setpts=PTS/M,fps=F" with six decimals each.
std::string speed_filter(double factor, double fps);

// The speed of duplicate round R: 1 + speed_up * R / 100, at least 0.01.
double round_factor(int speed_up, int round);

// The speed of the final copies: max(1, final_speed) / 100.
double final_factor(int final_speed);

// Numbers the folder's clips (first run), adds cropped first and last copies,
// the duplicate rounds and the final slowed copies. The mapping is written in
// full before the first rename, so a failure half way never leaves a rename
// that Revert does not know of. When stopped, removes every file this run
// wrote; the numbering and the mapping stay for Revert.
DuplicateOutcome run_duplicate_speed_up(const DuplicateJob& job, const JobContext& context);

// What Revert would do now, changing nothing: the generated files it would
// delete and the numbered clips it would rename back (those whose old name is
// free), so that the user can be asked first.
struct RevertPreview {
    bool mapping_found = false;
    std::vector<std::filesystem::path> to_remove;
    std::vector<std::filesystem::path> to_restore;
};
RevertPreview preview_revert(const std::filesystem::path& folder);

// Undoes the numbering and removes the generated files. Touches only plain
// file names of the folder that the mapping names in the numbered form, and
// generated files that derive from those clips; never renames over a file
// that took an old name again (those lines stay in the mapping).
RevertOutcome revert_duplicate_speed_up(const std::filesystem::path& folder);

}  // namespace qmr
