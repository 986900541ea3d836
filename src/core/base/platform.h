#pragma once

// The few places where Windows and the other systems differ: executable
// location, file replacement, tool names, the native launcher signal and
// thread names. Everything else in the program is written once.

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qmr::platform {

#ifdef _WIN32
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// A path as UTF-8 text, and UTF-8 text as a path, whatever the system's own
// encoding of file names.
std::string utf8_of(const std::filesystem::path& path);
std::filesystem::path path_of_utf8(std::string_view text);

// A path as shown to people: UTF-8 in the system's own separators.
std::string display_path(std::filesystem::path path);

// The running program's own file, made absolute.
std::filesystem::path executable_path();

// An environment variable as UTF-8 text; nothing when unset.
std::optional<std::string> environment(const char* name);

// A tool's file name on this system: "ffmpeg" here, "ffmpeg.exe" on Windows.
std::string executable_name(const std::string& base);

// The fixed folder where Windows installs often keep FFmpeg; none elsewhere.
std::optional<std::filesystem::path> tool_fallback_dir();

// Creates a file that must not exist yet, for writing; nullptr on failure
// (errno tells why).
std::FILE* open_new_file(const std::filesystem::path& path);

// Pushes a written file to the disk.
bool sync_file(std::FILE* file);

// Makes a rename inside `folder` durable; failures are ignored.
void sync_folder(const std::filesystem::path& folder);

// Asks the system to back a large block of memory that is about to be filled
// with large pages, so that filling it costs far fewer page faults; a hint
// that may be ignored.
void prefer_large_pages(void* start, std::size_t bytes);

// Moves `from` over `to` in one step, replacing `to` when it exists.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

// Tells a waiting native launcher that the main window is visible. Only on
// Windows and only when QMR_LAUNCHED_BY is set; every failure is ignored.
void signal_launcher_ready();

// The local time now (or at `when`), formatted with strftime's `format`.
std::string local_time_text(const char* format);
std::string local_time_text(const char* format, std::time_t when);

// Loads a shared library of the program (by its base name, from the
// program's own folder) and finds an exported function in it; nullptr with
// `error` filled when either fails. The library stays loaded.
void* load_program_library(const std::string& base_name, const char* symbol, std::string& error);

// A serif font file for text drawn into videos: Times New Roman's file on
// Windows; elsewhere Liberation Serif (metric-compatible with it), else DejaVu
// Serif, as fontconfig finds them. Nothing when neither is installed.
std::optional<std::filesystem::path> serif_font_file();

// The current thread's name, "" when it has none.
std::string current_thread_name();

// Names the current thread (truncated where the system limits the length).
void set_current_thread_name(const std::string& name);

}  // namespace qmr::platform
