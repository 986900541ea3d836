#pragma once

#include <filesystem>

#include "engines/media/process.h"

namespace qmr::test {

// A 160 x 120 test clip at 25 fps with a key frame every 30 frames exactly,
// so that stream-copy cuts land on known frames.
inline void make_keyframed_clip(const std::filesystem::path& path, double seconds = 4.0)
{
    std::filesystem::create_directories(path.parent_path());
    run_process(ffmpeg_args({"-y",
                             "-v",
                             "error",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc=size=160x120:rate=25",
                             "-t",
                             seconds,
                             "-c:v",
                             "libx264",
                             "-g",
                             30,
                             "-keyint_min",
                             30,
                             "-sc_threshold",
                             0,
                             "-pix_fmt",
                             "yuv420p",
                             path}));
}

}  // namespace qmr::test
