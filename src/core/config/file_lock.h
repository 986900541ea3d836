#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace qmr {

// An exclusive lock on a lock file, held until the object goes or the process
// ends (also when it is killed: the system lets go of it then). Processes
// that take the same lock file run one after the other. The file itself is
// left in place: removing it would let two processes lock two different
// files of the same name.
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock, waiting at most `wait` for another holder to let go.
    // Throws FileError when the lock file cannot be made or opened (its code
    // tells why), std::runtime_error when the wait runs out.
    static FileLock acquire(const std::filesystem::path& path, std::chrono::milliseconds wait);

    // The lock when it is free now; nothing when another holder has it or the
    // lock file cannot be made or opened.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

    bool held() const;
    void release();

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace qmr
