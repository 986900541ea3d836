/*
 * Hands out item indexes from one shared counter to several threads and turns what happens on them
 * into one return value or one exception on the calling thread. A single mutex guards the counter,
 * the completed and running counts and the stored failure. The caller starts the threads, waits
 * for the running count to reach zero, joins them and only then rethrows or returns.
 */
#include "engines/jobs/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "core/logs/debug.h"

namespace qmr {

int machine_threads()
{
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return CPU_COUNT(&allowed);
    }
#endif
    // The standard lets hardware_concurrency() return 0 when it cannot tell, hence the floor of 1.
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

std::size_t run_on_workers(const PoolOptions& options, const PoolItem& item)
{
    CancelFlag own_stop;
    CancelFlag& stop = options.stop ? *options.stop : own_stop;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t next = 0;
    std::size_t completed = 0;
    int running = 0;
    std::exception_ptr failure;

    // Reads `failure`, so the mutex must be held when this is called.
    const auto halted = [&] { return failure || stop.is_set() || (options.outer && options.outer->is_set()); };
    const auto work = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex);
                if (halted() || next >= options.count) {
                    break;
                }
                // Claimed under the lock so that no two threads share an index; the item itself
                // runs unlocked.
                index = next++;
            }
            try {
                item(index, stop);
                std::lock_guard lock(mutex);
                ++completed;
            } catch (...) {
                std::lock_guard lock(mutex);
                // An item stopped because another failed keeps that failure.
                if (!failure) {
                    failure = std::current_exception();
                }
                stop.set();
                break;
            }
        }
        std::lock_guard lock(mutex);
        --running;
        ended.notify_all();
    };

    // A count of 3 with 8 workers gives 3 threads; a worker number of 0 or less counts as 1.
    const std::size_t wanted =
        std::min<std::size_t>(options.count, static_cast<std::size_t>(std::max(1, options.workers)));
    using Starter = std::function<std::thread(std::string, std::function<void()>)>;
    const Starter start = options.start_thread ? options.start_thread : Starter(qmr::start_thread);
    std::vector<std::thread> threads;
    threads.reserve(wanted);
    for (std::size_t t = 0; t < wanted; ++t) {
        {
            std::lock_guard lock(mutex);
            // Counted before the thread exists, since a quick thread may decrement before start()
            // returns.
            ++running;
        }
        try {
            threads.push_back(start("QMR-" + options.name, work));
        } catch (const std::system_error&) {
            std::lock_guard lock(mutex);
            --running;
            break;  // no thread to spare: the ones started take its share
        }
    }
    if (threads.empty() && options.count > 0) {
        ++running;
        work();
    }
    {
        std::unique_lock lock(mutex);
        // Setting `outer` does not notify `ended`, so the wait looks at the flag every 50 ms.
        while (!ended.wait_for(lock, std::chrono::milliseconds(50), [&] { return running == 0; })) {
            if (options.outer && options.outer->is_set()) {
                stop.set();
            }
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    return completed;
}

}  // namespace qmr
