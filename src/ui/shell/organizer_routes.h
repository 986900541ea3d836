#pragma once

// The one table of what the Organizer sends where: the Organizer's send
// buttons and the main window's routing both read it, so a tool is added in
// one row and the two can never disagree.

#include <string_view>

namespace qmr {

// What the target tab does with a selection (tab_host.h has the receivers).
enum class SendOperation {
    none,          // nothing: the current tab stays shown
    folder,        // load_organizer_folder(the folder)
    image,         // load_organizer_image(the path)
    video,         // load_organizer_video(the path)
    folder_field,  // load_organizer_folder_field(the folder)
};

// One send button: the tab it hands the selection to (its id), its text, the
// selections that enable it, and what the tab does with each kind of
// selection ("file" stands for any kind other than the first three).
struct SendAction {
    const char* action;
    const char* text;
    bool folder;
    bool image;
    bool video;
    bool file;
    SendOperation on_folder;
    SendOperation on_image;
    SendOperation on_video;
    SendOperation on_file;

    constexpr SendOperation operation_for(std::string_view kind) const
    {
        return kind == "folder" ? on_folder : kind == "image" ? on_image : kind == "video" ? on_video : on_file;
    }
};

// clang-format off
inline constexpr SendAction SEND_ACTIONS[] = {
    {"encode_merge", "Encode Merge", true, true, true, true,
     SendOperation::folder, SendOperation::folder, SendOperation::folder, SendOperation::folder},
    {"duplicate_speed_up", "Duplicate Speed Up", true, true, true, true,
     SendOperation::folder, SendOperation::folder, SendOperation::folder, SendOperation::folder},
    {"cropper", "Cropper", true, true, false, false,
     SendOperation::folder_field, SendOperation::image, SendOperation::folder_field, SendOperation::folder_field},
    {"image_effect", "Image Effect", true, true, false, false,
     SendOperation::folder_field, SendOperation::image, SendOperation::folder_field, SendOperation::folder_field},
    {"trim_clip", "Trim Clip", false, false, true, false,
     SendOperation::none, SendOperation::none, SendOperation::video, SendOperation::none},
    {"encode_brand", "Encode Brand", false, false, true, false,
     SendOperation::none, SendOperation::none, SendOperation::video, SendOperation::none},
    {"interpolate", "Interpolate", false, false, true, false,
     SendOperation::none, SendOperation::none, SendOperation::video, SendOperation::none},
    {"scenarios", "Add to Scenario", false, true, false, false,
     SendOperation::none, SendOperation::image, SendOperation::none, SendOperation::none},
};
// clang-format on

// The row of a send action, or nullptr for an unknown one.
constexpr const SendAction* send_action(std::string_view action)
{
    for (const SendAction& row : SEND_ACTIONS) {
        if (action == row.action) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace qmr
