#include "core/base/platform.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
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
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::absolute(fs::path(buffer));
}

std::optional<std::string> environment(const char* name)
{
    const std::wstring wide_name = fs::path(name).wstring();
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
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

std::FILE* open_new_file(const fs::path& path) { return _wfopen(path.wstring().c_str(), L"wbx"); }

bool sync_file(std::FILE* file)
{
    return FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != 0;
}

void sync_folder(const fs::path&) {}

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

void signal_launcher_ready()
{
    const auto launched_by = environment("QMR_LAUNCHED_BY");
    if (!launched_by || launched_by->empty()) {
        return;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"Local\\QuillmoreReady");
    if (event) {
        SetEvent(event);
        CloseHandle(event);
    }
}

std::string current_thread_name()
{
    if (!full_thread_name.empty()) {
        return full_thread_name;
    }
    PWSTR description = nullptr;
    std::string name;
    if (SUCCEEDED(GetThreadDescription(GetCurrentThread(), &description)) && description) {
        const auto utf8 = fs::path(description).u8string();
        name.assign(utf8.begin(), utf8.end());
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
    return std::string(value);
}

std::string executable_name(const std::string& base) { return base; }

std::optional<fs::path> tool_fallback_dir() { return std::nullopt; }

std::FILE* open_new_file(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        ::close(fd);
    }
    return file;
}

bool sync_file(std::FILE* file) { return ::fsync(::fileno(file)) == 0; }

void sync_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void replace_file(const fs::path& from, const fs::path& to, std::error_code& error)
{
    if (::rename(from.c_str(), to.c_str()) == 0) {
        error.clear();
    } else {
        error = std::error_code(errno, std::generic_category());
    }
}

void* load_program_library(const std::string& base_name, const char* symbol, std::string& error)
{
    const fs::path file = executable_path().parent_path() / ("lib" + base_name + ".so");
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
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
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

}  // namespace qmr::platform
