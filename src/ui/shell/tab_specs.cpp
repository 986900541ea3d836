// The tab table: one row per tool tab, in display order. A new tool adds its
// row here with tab_of<ItsTab>() and includes its tab header.

#include "ui/shell/tab_specs.h"

#include "ui/tabs/cropper/cropper_tab.h"
#include "ui/tabs/duplicate_speed_up/duplicate_speed_up_tab.h"
#include "ui/tabs/encode_brand/encode_brand_tab.h"
#include "ui/tabs/encode_merge/encode_merge_tab.h"
#include "ui/tabs/image_effect/image_effect_tab.h"
#include "ui/tabs/interpolate/interpolate_tab.h"
#include "ui/tabs/openpose_3d/openpose_3d_tab.h"
#include "ui/tabs/organizer/organizer_tab.h"
#include "ui/tabs/scenarios/scenarios_tab.h"
#include "ui/tabs/settings/settings_tab.h"
#include "ui/tabs/trim_clip/trim_clip_tab.h"

namespace qmr {

namespace {

// Works for a widget class that can be constructed from a SettingsStore& alone, so any further
// constructor parameter, such as the parent, needs a default.
template <typename Tab>
TabFactory tab_of()
{
    // The lambda captures nothing and builds nothing until it is called, so listing a tab in the
    // table costs no widget. Each call makes a new tab without a parent; the caller has to give it
    // one or delete it.
    return [](SettingsStore& settings) -> QWidget* { return new Tab(settings); };
}

}  // namespace

// The table is built on the first call and then kept until the program ends, so it does not depend
// on the order in which the globals of other source files are set up.
const std::vector<TabSpec>& tab_specs()
{
    // Values are matched to the fields of TabSpec by position: id, label, factory, icon, tooltip,
    // dev_only. A row that leaves out the last value gets dev_only = false; only "scenarios" sets
    // it. Icon names may repeat, as "speed" does, so they do not identify a row.
    static const std::vector<TabSpec> TAB_SPECS = {
        {"scenarios", "Scenarios", tab_of<ScenariosTab>(), "play",
         "Build reusable ComfyUI rendering scenarios with image folders, workflow events, last-frame chains, and "
         "metadata.",
         true},
        {"encode_merge", "Encode Merge", tab_of<EncodeMergeTab>(), "merge",
         "Merge many video clips into one encoded output with transitions, audio, branding, and optional wiggle "
         "motion."},
        {"duplicate_speed_up", "Duplicate Speed Up", tab_of<DuplicateSpeedUpTab>(), "speed",
         "Duplicate a series of videos while speeding each duplicate by the configured percentage."},
        {"interpolate", "Interpolate", tab_of<InterpolateTab>(), "speed",
         "Retiming tool for changing video duration, speed percentage, frame rate, and output size."},
        {"trim_clip", "Trim Clip", tab_of<TrimClipTab>(), "trim",
         "Trim a video from the current frame, trim up to the current frame, or export the selected frame."},
        {"image_effect", "Image Effect", tab_of<ImageEffectTab>(), "image_effect",
         "Preview and batch-apply image effects such as saturation, noise, contrast, brightness, and bloom."},
        {"cropper", "Cropper", tab_of<CropperTab>(), "crop",
         "Crop images from a folder with an interactive crop region and optional output suffix."},
        {"encode_brand", "Encode Brand", tab_of<EncodeBrandTab>(), "brand",
         "Add a selected brand logo and/or watermark to a video, with optional side-by-side 3D handling."},
        {"openpose_3d", "3D OpenPose Kit", tab_of<OpenPose3DTab>(), "image_effect",
         "Pose a 3D OpenPose mannequin, save reusable poses, and generate OpenPose files for ComfyUI."},
        {"organizer", "Organizer", tab_of<OrganizerTab>(), "browse",
         "Browse source folders, preview images and videos, and send selected media to an editing tool."},
        {"settings", "Settings", tab_of<SettingsTab>(), "settings",
         "Manage shared Quillmore settings and import brand logo/watermark PNG overlays."},
    };
    // Handed out by reference to a const vector, so a pointer to a row stays valid.
    return TAB_SPECS;
}

}  // namespace qmr
