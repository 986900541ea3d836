/*
 * Implements the exclusive lock with LockFileEx on Windows and flock elsewhere, behind three small
 * helpers that open, try and close. Both ways of taking the lock open the file first and then try
 * without blocking: acquire repeats the try until a deadline, try_acquire gives up at once. A
 * FileLock owns the open handle, and closing it is what lets go of the lock. Each call opens the
 * file anew, so a second lock on the same path is refused even within one process.
 */
#include "core/config/file_lock.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/base/platform.h"
#include "core/config/json_io.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qmr {

namespace fs = std::filesystem;

namespace {

enum class Attempt { Taken, Busy };

#ifdef _WIN32

using Handle = void*;
constexpr Handle NO_HANDLE = nullptr;

Handle open_lock_file(const fs::path& path)
{
    HANDLE file = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. Throwing here keeps that
    // value out of handle_, where null alone means that no lock is held.
    if (file == INVALID_HANDLE_VALUE) {
        const std::error_code reason(static_cast<int>(GetLastError()), std::system_category());
        throw FileError("Cannot open the lock file " + platform::display_path(path) + ": " + reason.message() + ".",
                        reason);
    }
    return file;
}

Attempt try_lock(Handle handle)
{
    OVERLAPPED overlapped{};
    // Locks one byte at offset 0, taken from the zeroed OVERLAPPED. The range may lie past the end
    // of the file, so an empty lock file will do.
    if (LockFileEx(static_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &overlapped)) {
        return Attempt::Taken;
    }
    return Attempt::Busy;
}

void close_lock_file(Handle handle) { CloseHandle(static_cast<HANDLE>(handle)); }

#else

using Handle = int;
constexpr Handle NO_HANDLE = -1;

Handle open_lock_file(const fs::path& path)
{
    // Not handed to child processes: a started tool must not keep the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) {
        // A lock file made by someone else may be readable only; that is
        // enough for a lock.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        const std::error_code reason(errno, std::generic_category());
        throw FileError("Cannot open the lock file " + platform::display_path(path) + ": " + reason.message() + ".",
                        reason);
    }
    return fd;
}

Attempt try_lock(Handle fd)
{
    // Tries again only when a signal interrupted the call; any other failure counts as busy.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return Attempt::Taken;
        }
        if (errno != EINTR) {
            return Attempt::Busy;
        }
    }
}

void close_lock_file(Handle fd) { ::close(fd); }

#endif

}  // namespace

// The members' default values already mean "not held", so the release inside the assignment finds
// nothing to close.
FileLock::FileLock(FileLock&& other) noexcept { *this = std::move(other); }

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        // Lets go of the lock held so far before taking over the other one; emptying the source
        // then keeps its destructor from closing the same handle.
        release();
#ifdef _WIN32
        handle_ = std::exchange(other.handle_, nullptr);
#else
        fd_ = std::exchange(other.fd_, -1);
#endif
    }
    return *this;
}

FileLock::~FileLock() { release(); }

bool FileLock::held() const
{
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return fd_ >= 0;
#endif
}

void FileLock::release()
{
    // Makes a second release, or the destructor after a release, do nothing.
    if (!held()) {
        return;
    }
#ifdef _WIN32
    close_lock_file(std::exchange(handle_, nullptr));
#else
    close_lock_file(std::exchange(fd_, -1));
#endif
}

FileLock FileLock::acquire(const fs::path& path, std::chrono::milliseconds wait)
{
    const Handle handle = open_lock_file(path);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Short sleeps at first, since a waiting command usually waits for another
    // one's quick save; longer ones after that.
    std::chrono::milliseconds pause(1);
    while (try_lock(handle) == Attempt::Busy) {
        // Looked at only after a failed try, so a wait of zero still makes one attempt. The last
        // sleep may run slightly past the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            close_lock_file(handle);
            throw std::runtime_error("Another Quillmore process holds " + platform::display_path(path) +
                                     " and did not finish within " + std::to_string(wait.count() / 1000) + " seconds.");
        }
        std::this_thread::sleep_for(pause);
        // Doubles up to a cap: 1, 2, 4, 8, 16, then 20 ms each time.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    FileLock lock;
#ifdef _WIN32
    lock.handle_ = handle;
#else
    lock.fd_ = handle;
#endif
    return lock;
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& path)
{
    Handle handle = NO_HANDLE;
    try {
        handle = open_lock_file(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (try_lock(handle) == Attempt::Busy) {
        // No FileLock owns the handle yet, so it has to be closed by hand here.
        close_lock_file(handle);
        return std::nullopt;
    }
    FileLock lock;
#ifdef _WIN32
    lock.handle_ = handle;
#else
    lock.fd_ = handle;
#endif
    return lock;
}

}  // namespace qmr
