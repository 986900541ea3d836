// The tab table: one row per tool tab, in display order. A new tool replaces
// its placeholder here with tab_of<ItsTab>() and includes its tab header.

#include "ui/shell/tab_specs.h"

#include <QStringList>

#include "ui/tabs/encode_brand/encode_brand_tab.h"
#include "ui/tabs/scenarios/scenarios_tab.h"
#include "ui/tabs/settings/settings_tab.h"
#include "ui/widgets/placeholder_tab.h"

namespace qmr {

namespace {

template <typename Tab>
TabFactory tab_of()
{
    return [](SettingsStore& settings) -> QWidget* { return new Tab(settings); };
}

TabFactory placeholder(const char* id, const char* title, const char* summary, QStringList steps)
{
    return [=](SettingsStore&) -> QWidget* { return new PlaceholderTab(id, title, summary, steps); };
}

}  // namespace

const std::vector<TabSpec>& tab_specs()
{
    static const std::vector<TabSpec> TAB_SPECS = {
        {"scenarios", "Scenarios", tab_of<ScenariosTab>(), "play",
         "Build reusable ComfyUI rendering scenarios with image folders, workflow events, last-frame chains, and "
         "metadata.",
         true},
        {"encode_merge", "Encode Merge",
         placeholder("encode_merge", "Encode Merge",
                     "Turn a folder of clips into one finished video: one size and frame rate, a branded and titled "
                     "first clip, crossfades and looped music.",
                     {"Folder and audio choice", "Size, rate and crossfade settings", "Wiggle presets",
                      "Run, stop and verify the result"}),
         "merge",
         "Merge many video clips into one encoded output with transitions, audio, branding, and optional wiggle "
         "motion."},
        {"duplicate_speed_up", "Duplicate Speed Up",
         placeholder("duplicate_speed_up", "Duplicate Speed Up",
                     "Renumber a series of clips and add cropped, duplicated and sped-up copies, with a revert.",
                     {"Folder and preview", "Duplicate, speed and crop settings", "Run and revert"}),
         "speed", "Duplicate a series of videos while speeding each duplicate by the configured percentage."},
        {"interpolate", "Interpolate",
         placeholder("interpolate", "Interpolate",
                     "Retime videos by speed, duration, frame rate and output size, one file or a whole folder.",
                     {"File or folder choice with preview", "Linked duration, speed and size fields", "Run and stop"}),
         "speed", "Retiming tool for changing video duration, speed percentage, frame rate, and output size."},
        {"trim_clip", "Trim Clip",
         placeholder("trim_clip", "Trim Clip",
                     "Cut a range of frames out of a video by stream copy, or export one frame as a picture.",
                     {"Frame browser with a two-handle timeline", "Trim from or up to the current frame",
                      "Export the current frame"}),
         "trim", "Trim a video from the current frame, trim up to the current frame, or export the selected frame."},
        {"image_effect", "Image Effect",
         placeholder("image_effect", "Image Effect",
                     "Preview eight image effects live on the images of a folder, keep named presets and process "
                     "the whole folder.",
                     {"Zoomable preview", "Effect sliders and presets", "Test image and folder batch"}),
         "image_effect",
         "Preview and batch-apply image effects such as saturation, noise, contrast, brightness, and bloom."},
        {"cropper", "Cropper",
         placeholder("cropper", "Cropper",
                     "Crop the images of a folder with one remembered crop region and keyboard navigation.",
                     {"Folder browser", "Interactive crop region", "Save with suffix or overwrite"}),
         "crop", "Crop images from a folder with an interactive crop region and optional output suffix."},
        {"encode_brand", "Encode Brand", tab_of<EncodeBrandTab>(), "brand",
         "Add a selected brand logo and/or watermark to a video, with optional side-by-side 3D handling."},
        {"openpose_3d", "3D OpenPose Kit",
         placeholder("openpose_3d", "3D OpenPose Kit",
                     "Pose a 3D mannequin in the embedded editor, keep poses and write OpenPose files for ComfyUI.",
                     {"Embedded editor page", "Saved poses", "OpenPose outputs for ComfyUI"}),
         "image_effect", "Pose a 3D OpenPose mannequin, save reusable poses, and generate OpenPose files for ComfyUI."},
        {"organizer", "Organizer",
         placeholder("organizer", "Organizer",
                     "Browse source folders with cached video thumbnails and send a file or folder into the tool that "
                     "can use it.",
                     {"Folder tree and grid", "Thumbnail cache", "Send to a tool"}),
         "browse", "Browse source folders, preview images and videos, and send selected media to an editing tool."},
        {"settings", "Settings", tab_of<SettingsTab>(), "settings",
         "Manage shared Quillmore settings and import brand logo/watermark PNG overlays."},
    };
    return TAB_SPECS;
}

}  // namespace qmr
