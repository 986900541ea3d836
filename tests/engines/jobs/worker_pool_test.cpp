// The one worker pool: every item once, the first failure raised after all
// threads ended, a stop passed on, and threads the system cannot give.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include "core/logs/debug.h"
#include "engines/jobs/worker_pool.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

#if defined(__linux__)
// A program held to some cores (taskset, a container's share) counts those,
// not every core of the machine.
TEST(WorkerPool, MachineThreadsAreTheCoresThisProgramMayUse)
{
    // Pid 0 means the calling thread. Its mask is read first, because the expected count comes
    // from it and because it has to be put back at the end.
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(machine_threads(), CPU_COUNT(&before));
    // The search starts at core 0 but that core may be outside the mask, and asking for a core the
    // program may not use would make sched_setaffinity fail.
    int first = 0;
    while (!CPU_ISSET(first, &before)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int held = machine_threads();
    // The old mask returns before the result is checked, so that later tests in this process are
    // not held to one core.
    sched_setaffinity(0, sizeof before, &before);
    EXPECT_EQ(held, 1);
}
#endif

TEST(WorkerPool, RunsEveryItemOnceOnAtMostTheGivenThreads)
{
    std::mutex mutex;
    // A multiset keeps duplicates, so an index run twice shows as a count of 2 and not as one
    // entry.
    std::multiset<std::size_t> seen;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const std::size_t done = run_on_workers({40, 3, "test"}, [&](std::size_t index, const CancelFlag&) {
        const int now = ++running;
        int previous = most.load();
        // A failed exchange loads the current peak into previous, so the loop ends once this
        // thread has stored its count or another has stored one at least as high.
        while (now > previous && !most.compare_exchange_weak(previous, now)) {
        }
        // The pause makes items overlap; without it a fourth thread could go unnoticed.
        std::this_thread::sleep_for(1ms);
        --running;
        std::lock_guard lock(mutex);
        seen.insert(index);
    });
    EXPECT_EQ(done, 40u);
    EXPECT_EQ(seen.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(seen.count(i), 1u) << i;
    }
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(run_on_workers({0, 3, "test"}, [](std::size_t, const CancelFlag&) { FAIL(); }), 0u);
}

TEST(WorkerPool, TheFirstFailureStopsTheOthersAndIsRaisedAfterAllEnded)
{
    std::atomic<int> started{0};
    std::atomic<bool> other_saw_stop{false};
    try {
        run_on_workers({100, 2, "test"}, [&](std::size_t index, const CancelFlag& stop) {
            ++started;
            if (index == 0) {
                // The other thread is inside an item when this one fails.
                while (started.load() < 2) {
                    std::this_thread::sleep_for(1ms);
                }
                throw std::runtime_error("first");
            }
            if (index == 1) {
                // The wait returns true as soon as the flag is set; five seconds only bound a run
                // in which it never is. The throw that follows comes second and must not replace
                // "first".
                other_saw_stop = stop.wait_for(5s);
                throw std::runtime_error("stopped by the first");
            }
        });
        FAIL() << "the failure is raised";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "first");
    }
    EXPECT_TRUE(other_saw_stop.load());
    // Of 100 items just the two already running were started; the other 98 are not handed out
    // after the failure.
    EXPECT_EQ(started.load(), 2);
}

TEST(WorkerPool, AStopOfTheWholeRunReachesTheRunningItems)
{
    CancelFlag outer;
    CancelFlag stop;
    std::atomic<int> started{0};
    std::thread stopper([&] {
        // The stop waits until both threads are inside an item, which makes the count of exactly 2
        // below certain.
        while (started.load() < 2) {
            std::this_thread::sleep_for(1ms);
        }
        outer.set();
    });
    const std::size_t done = run_on_workers({10, 2, "test", &outer, &stop}, [&](std::size_t, const CancelFlag& halt) {
        ++started;
        EXPECT_TRUE(halt.wait_for(5s));
    });
    stopper.join();
    EXPECT_TRUE(stop.is_set());
    EXPECT_EQ(started.load(), 2);
    // Items cut short by the stop return normally, so they count as done and nothing is raised.
    EXPECT_EQ(done, 2u);
}

// A system without threads to spare: the work is still done, and nothing
// escapes as a std::terminate (the encodes of Encode Merge once did).
TEST(WorkerPool, ThreadsThatCannotStartLeaveTheirShareToOthers)
{
    for (const int can_start : {0, 1, 2}) {
        int starts = 0;
        PoolOptions options{12, 4, "test"};
        options.start_thread = [&](std::string name, std::function<void()> body) {
            // With can_start 1, the first call sees 0 >= 1 and starts a thread, and the later
            // calls throw.
            if (starts++ >= can_start) {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            }
            return start_thread(std::move(name), std::move(body));
        };
        std::atomic<int> items{0};
        std::set<std::thread::id> threads;
        std::mutex mutex;
        EXPECT_EQ(run_on_workers(options,
                                 [&](std::size_t, const CancelFlag&) {
                                     ++items;
                                     std::lock_guard lock(mutex);
                                     threads.insert(std::this_thread::get_id());
                                 }),
                  12u)
            << can_start;
        EXPECT_EQ(items.load(), 12) << can_start;
        if (can_start == 0) {
            // With no thread at all, the caller's own thread does the 12 items.
            EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
        } else {
            // An upper bound, since one quick thread may take the items before another gets its
            // first.
            EXPECT_LE(static_cast<int>(threads.size()), can_start);
            EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
        }
    }
}

}  // namespace
}  // namespace qmr
