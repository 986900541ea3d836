#pragma once

#include <filesystem>

namespace qmr {

// A name beside `final` under which a run writes it until it is whole:
// "{name}.{process}-{n}.part", different for every call in every process,
// so that two runs never write one file and a finished file of the same name
// stays untouched until its replacement is complete. The name does not end
// in a video extension: ffmpeg is told the container ("-f", "mp4"), and a
// folder listing never takes a half-written file for a clip.
std::filesystem::path working_name(const std::filesystem::path& final);

// Moves a finished working file to its own name, over an older file there.
// Throws MediaError when the file system refuses.
void move_into_place(const std::filesystem::path& working, const std::filesystem::path& final);

}  // namespace qmr
