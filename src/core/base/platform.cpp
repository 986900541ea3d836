/*
 * Implements one set of system calls twice, for Windows and for POSIX systems, with a few shared
 * text and time helpers at the end. Paths cross into text as UTF-8 through utf8_of and
 * path_of_utf8, and the thread-local name set by one function is what the other reads back first.
 * The POSIX half also looks up a font through fontconfig, opened at run time. Failures come back
 * as null, an empty optional, false or an error argument, so callers have to check them.
 */
#include "core/base/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <type_traits>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qmr::platform {

namespace fs = std::filesystem;

namespace {
// The full name as given: the system may keep only a prefix of it.
thread_local std::string full_thread_name;
}  // namespace

#ifdef _WIN32

fs::path executable_path()
{
    // 32768 wide characters is about the longest path Windows can express, so no retry with a
    // larger buffer is made.
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::absolute(fs::path(buffer));
}

std::optional<std::string> environment(const char* name)
{
    const std::wstring wide_name = fs::path(name).wstring();
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // The size query counts the terminator, so an empty variable still reports 1 and only a failed
    // lookup gives 0. For "abc" this call returns 4 and the next one 3, which is why the buffer is
    // cut to the second length.
    if (size == 0) {
        return std::nullopt;
    }
    std::wstring value(size, L'\0');
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(length);
    const auto utf8 = fs::path(value).u8string();
    return std::string(utf8.begin(), utf8.end());
}

std::string executable_name(const std::string& base) { return base + ".exe"; }

std::optional<fs::path> tool_fallback_dir() { return fs::path(L"C:\\ffmpeg\\bin"); }

// The "x" makes the open fail when the file exists, and "b" keeps line ends from being translated.
std::FILE* open_new_file(const fs::path& path) { return _wfopen(path.wstring().c_str(), L"wbx"); }

bool sync_file(std::FILE* file)
{
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != 0;
}

void sync_folder(const fs::path&) {}

void prefer_large_pages(void*, std::size_t) {}

// Write-through makes the call wait until the move has reached the disk. Copying is not allowed by
// the flags, so a move to another volume fails with an error.
void replace_file(const fs::path& from, const fs::path& to, std::error_code& error)
{
    if (MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error.clear();
    } else {
        error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
    }
}

void* load_program_library(const std::string& base_name, const char* symbol, std::string& error)
{
    const fs::path file = executable_path().parent_path() / (base_name + ".dll");
    HMODULE library = LoadLibraryW(file.wstring().c_str());
    if (!library) {
        error = "cannot load " + utf8_of(file) + " (error " + std::to_string(GetLastError()) + ")";
        return nullptr;
    }
    FARPROC found = GetProcAddress(library, symbol);
    if (!found) {
        error = std::string("no ") + symbol + " in " + utf8_of(file);
        return nullptr;
    }
    return reinterpret_cast<void*>(found);
}

std::optional<fs::path> serif_font_file() { return fs::path("C:/Windows/Fonts/times.ttf"); }

void signal_launcher_ready()
{
    const auto launched_by = environment("QMR_LAUNCHED_BY");
    if (!launched_by || launched_by->empty()) {
        return;
    }
    // If an event of this name exists already, CreateEventW opens it instead of failing, so
    // setting it wakes whoever waits on it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\QuillmoreReady");
    if (event) {
        SetEvent(event);
        CloseHandle(event);
    }
}

std::string current_thread_name()
{
    // The name kept by set_current_thread_name wins; the system is asked only for threads named by
    // other means.
    if (!full_thread_name.empty()) {
        return full_thread_name;
    }
    PWSTR description = nullptr;
    std::string name;
    if (SUCCEEDED(GetThreadDescription(GetCurrentThread(), &description)) && description) {
        const auto utf8 = fs::path(description).u8string();
        name.assign(utf8.begin(), utf8.end());
        // The system allocated this text, and the caller has to release it with LocalFree.
        LocalFree(description);
    }
    return name;
}

void set_current_thread_name(const std::string& name)
{
    full_thread_name = name;
    SetThreadDescription(GetCurrentThread(), fs::u8path(name).wstring().c_str());
}

#else

fs::path executable_path()
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return fs::current_path();
    }
    return path;
}

std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    if (!value) {
        return std::nullopt;
    }
    // Copied at once, since a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

std::string executable_name(const std::string& base) { return base; }

std::optional<fs::path> tool_fallback_dir() { return std::nullopt; }

std::FILE* open_new_file(const fs::path& path)
{
    // O_CREAT with O_EXCL makes the check and the creation one step, so two processes cannot both
    // create the file; a link at the path counts as existing. O_CLOEXEC keeps the descriptor out
    // of programs started later.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    // On success the stream owns the descriptor and fclose closes it; only when fdopen fails must
    // it be closed by hand.
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
    }
    return file;
}

// Works on the descriptor beneath the stream, so data still in the stdio buffer is not covered:
// call fflush first.
bool sync_file(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

// A rename changes the folder's entries, not the file's data, so the folder itself has to be
// synced for the new name to survive a power loss.
void sync_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void prefer_large_pages(void* start, std::size_t bytes)
{
    // Only whole large pages inside the block can be given.
    constexpr std::uintptr_t LARGE_PAGE = 2 * 1024 * 1024;
    // The start is rounded up and the end down to 2 MiB. A 6 MiB block at 3 MiB gives 4 to 8 MiB,
    // two large pages; a 2 MiB block at 1 MiB gives 2 to 2 MiB, so nothing is advised.
    const auto begin = (reinterpret_cast<std::uintptr_t>(start) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(LARGE_PAGE - 1);
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& error)
{
    // On one file system rename swaps the name atomically, so readers see the old file or the new
    // one; across file systems it fails with EXDEV.
    if (::rename(from.c_str(), to.c_str()) == 0) {
        error.clear();
    } else {
        error = std::error_code(errno, std::generic_category());
    }
}

void* load_program_library(const std::string& base_name, const char* symbol, std::string& error)
{
    const fs::path file = executable_path().parent_path() / ("lib" + base_name + ".so");
    // RTLD_NOW reports unresolved functions here rather than at their first call, and RTLD_GLOBAL
    // offers the library's symbols to those loaded after it.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        // Reading dlerror also clears it, so the text is fetched once and kept.
        const char* reason = ::dlerror();
        error = reason ? reason : "cannot load " + file.string();
        return nullptr;
    }
    void* found = ::dlsym(library, symbol);
    if (!found) {
        error = std::string("no ") + symbol + " in " + file.string();
        return nullptr;
    }
    return found;
}

void signal_launcher_ready()
{
    // The native launcher exists on Windows only.
}

namespace {

// The few fontconfig calls the font lookup makes. The library is opened only
// when a font is wanted, so a headless start never maps it; its interface has
// been stable since libfontconfig.so.1.
struct FontConfigApi {
    // Declared but never defined: only pointers to these are passed around, so fontconfig's
    // headers are not needed to build.
    struct Config;
    struct Pattern;
    using FcBool = int;
    using FcResult = int;  // FcResultMatch is 0
    static constexpr int MATCH_PATTERN = 0;

    Config* (*init_load_config_and_fonts)() = nullptr;
    Pattern* (*name_parse)(const unsigned char*) = nullptr;
    FcBool (*config_substitute)(Config*, Pattern*, int) = nullptr;
    void (*default_substitute)(Pattern*) = nullptr;
    Pattern* (*font_match)(Config*, Pattern*, FcResult*) = nullptr;
    FcResult (*pattern_get_string)(const Pattern*, const char*, int, unsigned char**) = nullptr;
    void (*pattern_destroy)(Pattern*) = nullptr;
    void (*config_destroy)(Config*) = nullptr;

    // Must return true before any pointer above is called. The chain stops at the first missing
    // function, and the library stays open because the pointers lead into it.
    bool load()
    {
        void* library = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            return false;
        }
        const auto find = [library](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)> >(::dlsym(library, name));
            return function != nullptr;
        };
        return find(init_load_config_and_fonts, "FcInitLoadConfigAndFonts") && find(name_parse, "FcNameParse") &&
               find(config_substitute, "FcConfigSubstitute") && find(default_substitute, "FcDefaultSubstitute") &&
               find(font_match, "FcFontMatch") && find(pattern_get_string, "FcPatternGetString") &&
               find(pattern_destroy, "FcPatternDestroy") && find(config_destroy, "FcConfigDestroy");
    }
};

bool same_family(std::string_view a, std::string_view b)
{
    // The size test comes first because std::equal reads as many characters from b as a has. The
    // casts matter since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The regular face of `family` when fontconfig has that family itself (its
// best match for an unknown family is some other font, which is refused).
std::optional<fs::path> match_family(FontConfigApi& api, FontConfigApi::Config* config, const std::string& family)
{
    const std::string query = family + ":style=Regular";
    FontConfigApi::Pattern* pattern = api.name_parse(reinterpret_cast<const unsigned char*>(query.c_str()));
    if (!pattern) {
        return std::nullopt;
    }
    // Fontconfig expects both substitutions, in this order, before FcFontMatch.
    api.config_substitute(config, pattern, FontConfigApi::MATCH_PATTERN);
    api.default_substitute(pattern);
    FontConfigApi::FcResult result = 0;
    FontConfigApi::Pattern* match = api.font_match(config, pattern, &result);
    // The match is a pattern of its own, so the query can go now, whether or not a match was
    // found.
    api.pattern_destroy(pattern);
    if (!match) {
        return std::nullopt;
    }
    bool family_found = false;
    unsigned char* value = nullptr;
    // A font can carry several family names, for example in different languages; each is compared
    // until one fits or the index runs out.
    for (int i = 0; !family_found && api.pattern_get_string(match, "family", i, &value) == 0; ++i) {
        family_found = same_family(reinterpret_cast<const char*>(value), family);
    }
    std::optional<fs::path> file;
    if (family_found && api.pattern_get_string(match, "file", 0, &value) == 0) {
        std::error_code error;
        // The text belongs to the match, so it is copied into a path before the match is
        // destroyed.
        const fs::path found(reinterpret_cast<const char*>(value));
        if (fs::is_regular_file(found, error)) {
            file = found;
        }
    }
    api.pattern_destroy(match);
    return file;
}

}  // namespace

std::optional<fs::path> serif_font_file()
{
    // The search runs once per process, and concurrent first callers wait for it. An empty result
    // is kept too, so a font installed later is seen only after a restart.
    static const std::optional<fs::path> FOUND = []() -> std::optional<fs::path> {
        FontConfigApi api;
        if (!api.load()) {
            return std::nullopt;
        }
        FontConfigApi::Config* config = api.init_load_config_and_fonts();
        if (!config) {
            return std::nullopt;
        }
        std::optional<fs::path> file;
        // The order is the preference: the second family is tried only when the first gives no
        // file.
        for (const char* family : {"Liberation Serif", "DejaVu Serif"}) {
            file = match_family(api, config, family);
            if (file) {
                break;
            }
        }
        api.config_destroy(config);
        return file;
    }();
    return FOUND;
}

std::string current_thread_name()
{
    if (!full_thread_name.empty()) {
        return full_thread_name;
    }
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) {
        return {};
    }
    return name;
}

// pthread_setname_np rejects an overlong name instead of shortening it, hence the cut to 15 bytes.
// The full name is kept so that current_thread_name can return it whole on this thread.
void set_current_thread_name(const std::string& name)
{
    full_thread_name = name;
    // Linux keeps at most 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

#endif

std::string utf8_of(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string display_path(fs::path path) { return utf8_of(path.make_preferred()); }

fs::path path_of_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string local_time_text(const char* format) { return local_time_text(format, std::time(nullptr)); }

std::string local_time_text(const char* format, std::time_t now)
{
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[64];
    // strftime returns 0 when the result does not fit in 64 bytes, terminator included, and the
    // caller then gets an empty text.
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

}  // namespace qmr::platform
