#pragma once

// The Organizer benchmarks' folders, made once and kept for later runs
// (under QMR_BENCH_DIR, default /tmp/qmr-organizer-bench):
//
//   mixed300/    100 PNG renders of 6000 x 4000 (24 megapixels), 100 clips
//                of one second (320 x 240), 100 other files
//   images5000/  5,000 PNG pictures of 1024 x 1024
//   videos60/    60 clips of 3 seconds at 1280 x 720, 30 frames a second
//
// Pictures and clips are hard links to a few made with ffmpeg: every file is
// read on its own, without filling the disk.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engines/media/process.h"

namespace qmr::bench {

namespace fs = std::filesystem;

inline fs::path bench_dir()
{
    const char* given = std::getenv("QMR_BENCH_DIR");
    return given && *given ? fs::path(given) : fs::path("/tmp/qmr-organizer-bench");
}

inline std::string numbered(const char* stem, int number, int digits, const char* extension)
{
    std::string text = std::to_string(number);
    text.insert(0, static_cast<std::size_t>(std::max(0, digits - static_cast<int>(text.size()))), '0');
    return stem + text + extension;
}

inline void link_copies(const fs::path& folder, const fs::path& sources, const char* stem, int count, int distinct,
                        const char* extension, int digits)
{
    for (int i = 1; i <= count; ++i) {
        const fs::path target = folder / numbered(stem, i, digits, extension);
        if (!fs::exists(target)) {
            fs::create_hard_link(sources / numbered(stem, (i - 1) % distinct + 1, 2, extension), target);
        }
    }
}

// A picture with detail everywhere, like a render, so that it packs like one.
inline void make_picture(const fs::path& path, int width, int height, int seed)
{
    if (fs::exists(path)) {
        return;
    }
    run_process(
        ffmpeg_args({"-y", "-v", "error", "-f", "lavfi", "-i",
                     "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=1", "-vf",
                     "noise=alls=12:allf=u:all_seed=" + std::to_string(seed) + ",format=rgb24", "-frames:v", 1, path}));
}

inline void make_clip(const fs::path& path, int seed, const char* size = "320x240", int rate = 25, double seconds = 1.0)
{
    if (fs::exists(path)) {
        return;
    }
    run_process(ffmpeg_args(
        {"-y", "-v", "error", "-f", "lavfi", "-i",
         std::string("testsrc=size=") + size + ":rate=" + std::to_string(rate) + ",hue=h=" + std::to_string(seed * 40),
         "-t", seconds, "-pix_fmt", "yuv420p", path}));
}

// The folder of 300 mixed files.
inline fs::path mixed_folder()
{
    const fs::path sources = bench_dir() / "sources";
    const fs::path folder = bench_dir() / "mixed300";
    fs::create_directories(sources);
    fs::create_directories(folder);
    for (int i = 1; i <= 10; ++i) {
        make_picture(sources / numbered("render_", i, 2, ".png"), 6000, 4000, i);
    }
    for (int i = 1; i <= 5; ++i) {
        make_clip(sources / numbered("clip_", i, 2, ".mp4"), i);
    }
    link_copies(folder, sources, "render_", 100, 10, ".png", 4);
    link_copies(folder, sources, "clip_", 100, 5, ".mp4", 4);
    for (int i = 1; i <= 100; ++i) {
        const fs::path notes = folder / numbered("notes_", i, 4, ".txt");
        if (!fs::exists(notes)) {
            std::ofstream(notes) << "prompt " << i << ": a lighthouse at dusk, film grain\n";
        }
    }
    return folder;
}

// The folder of 5,000 pictures.
inline fs::path images_folder()
{
    const fs::path sources = bench_dir() / "sources";
    const fs::path folder = bench_dir() / "images5000";
    fs::create_directories(sources);
    fs::create_directories(folder);
    for (int i = 1; i <= 10; ++i) {
        make_picture(sources / numbered("image_", i, 2, ".png"), 1024, 1024, 100 + i);
    }
    link_copies(folder, sources, "image_", 5000, 10, ".png", 5);
    return folder;
}

// The folder of 60 clips of 3 seconds at 720p.
inline fs::path videos_folder()
{
    const fs::path sources = bench_dir() / "sources";
    const fs::path folder = bench_dir() / "videos60";
    fs::create_directories(sources);
    fs::create_directories(folder);
    for (int i = 1; i <= 6; ++i) {
        make_clip(sources / numbered("take_", i, 2, ".mp4"), i, "1280x720", 30, 3.0);
    }
    link_copies(folder, sources, "take_", 60, 6, ".mp4", 4);
    return folder;
}

}  // namespace qmr::bench
