#pragma once

#include <optional>
#include <string>

#include "engines/media/process.h"

namespace qmr {

// What the Interpolate tab's fields hold, as typed.
struct RetimeFields {
    std::string speed;
    std::string fps;
    std::string width;
    std::string height;
    bool folder_mode = false;
};

// The plain-language account of what a run will do to the sample video: pace,
// new duration, frame rate and size, frames added or removed, the audio, and
// the output folder's name. Without a sample, the request to choose one.
std::string explain_retiming(const std::optional<VideoInfo>& sample, const RetimeFields& fields);

}  // namespace qmr
