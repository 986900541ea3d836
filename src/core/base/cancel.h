#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qmr {

// A thread-safe event: one thread sets it, workers look at it at safe points
// or wait on it instead of sleeping.
class CancelFlag {
public:
    void set()
    {
        {
            std::lock_guard lock(mutex_);
            set_.store(true);
        }
        changed_.notify_all();
    }
    void clear() { set_.store(false); }
    bool is_set() const { return set_.load(); }

    // Waits until the flag is set or the time has passed; true when set.
    template <typename Rep, typename Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return set_.load(); });
    }

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
};

}  // namespace qmr
