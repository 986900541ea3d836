#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/json_fwd.h"
#include "engines/encode_brand/brand_kits.h"
#include "engines/jobs/jobs.h"

namespace qmr {

class SettingsStore;

// A filter graph and the picture inputs it reads, in input order.
struct FilterGraph {
    std::string graph;
    std::vector<std::filesystem::path> inputs;
};

// The intro logo: three quarters of the frame (of each eye in side-by-side
// 3D) wide, centred. The logo inputs start at index 1.
FilterGraph logo_filter(int width, int height, const std::filesystem::path& logo, PixelSize logo_size, bool is_3d);
FilterGraph logo_filter(int width, int height, const std::filesystem::path& logo, bool is_3d);

// The faint watermark, 10 px in from the bottom-right corner (of each eye in
// 3D), at most 15 % of the frame wide and never enlarged.
FilterGraph watermark_filter(int width, int height, const std::filesystem::path& watermark, PixelSize watermark_size,
                             int first_input, bool is_3d);
FilterGraph watermark_filter(int width, int height, const std::filesystem::path& watermark, int first_input,
                             bool is_3d);

// What one branding run works from.
struct BrandJob {
    std::filesystem::path video;
    std::string brand = BUILT_IN_BRAND;
    bool include_logo = true;
    bool include_watermark = true;
    bool is_3d = false;
    std::filesystem::path overlays_dir;
};

// The saved `encode_brand` section as a job, with the overlays folder of the
// resources.
BrandJob brand_job_from_settings(const SettingsStore& settings, bool is_3d);

// A section's values (saved, or with a headless run's overrides) as a job,
// with the overlays folder of the resources.
BrandJob brand_job_from_section(const Json& section);

// The folder a video's branded copy goes to: "Branded" beside it.
std::filesystem::path branded_dir(const std::filesystem::path& video);

// Brands the video: an intro of its first 4 seconds with the logo, then the
// whole video with the watermark, into "Branded/<stem>.mp4". Removes the
// intro's temporary file in any case, and everything it made when stopped.
std::filesystem::path run_brand_pipeline(const BrandJob& job, const JobContext& context);

}  // namespace qmr
