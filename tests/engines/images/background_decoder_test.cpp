// The one background decoder: tasks in order on its own threads, a queue the
// owner replaces, and an end that waits for what runs and drops what waits.

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/cancel.h"
#include "engines/images/background_decoder.h"

namespace qmr {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundDecoder, ReplacingTheQueueDropsWhatWaitsButNotWhatRuns)
{
    std::mutex mutex;
    std::vector<int> ran;
    CancelFlag release;
    std::atomic<bool> first_running{false};
    BackgroundDecoder decoder(1, "test");
    // The number is captured by value because it is a parameter, gone once this lambda returns.
    // The rest is captured by reference and must outlive the decoder, so it is declared above it.
    const auto task = [&](int number) {
        return BackgroundDecoder::Task{QString::number(number), [&, number] {
                                           if (number == 1) {
                                               first_running = true;
                                               // The limit of 5 seconds keeps a failing test from
                                               // hanging on a task that is not released.
                                               release.wait_for(5s);
                                           }
                                           std::lock_guard lock(mutex);
                                           ran.push_back(number);
                                       }};
    };
    decoder.replace({task(1), task(2), task(3)});
    // Task 1 has to leave the queue before the next replace; still waiting, it would be dropped
    // together with 2 and 3, and the count below would be off.
    while (!first_running.load()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(decoder.waiting(), 2);
    decoder.replace({task(4), task(5)});
    decoder.add(task(6));
    release.set();
    ASSERT_TRUE(decoder.wait_until_idle(5s));
    EXPECT_EQ(ran, (std::vector<int>{1, 4, 5, 6}));
}

TEST(BackgroundDecoder, DropGivesBackTheWaitingTasks)
{
    CancelFlag release;
    std::atomic<bool> running{false};
    BackgroundDecoder decoder(1, "test");
    decoder.add({"busy", [&] {
                     running = true;
                     release.wait_for(5s);
                 }});
    while (!running.load()) {
        std::this_thread::sleep_for(1ms);
    }
    decoder.add({"a", [] { FAIL() << "dropped"; }});
    decoder.add({"b", [] { FAIL() << "dropped"; }});
    const std::vector<BackgroundDecoder::Task> dropped = decoder.drop();
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].key, "a");
    EXPECT_EQ(dropped[1].key, "b");
    // The queue is empty but the first task is still held, so the decoder does not count as idle.
    EXPECT_FALSE(decoder.wait_until_idle(10ms));
    release.set();
    EXPECT_TRUE(decoder.wait_until_idle(5s));
}

// The owner's members that tasks use outlive every task: the end waits for
// the one running and never starts the ones waiting.
TEST(BackgroundDecoder, TheEndWaitsForRunningTasksAndDropsWaitingOnes)
{
    std::atomic<int> finished{0};
    std::atomic<bool> running{false};
    {
        // The inner block ends the decoder's life before the checks, while finished and running,
        // declared outside it, outlive the tasks.
        BackgroundDecoder decoder(2, "test");
        std::vector<BackgroundDecoder::Task> tasks;
        tasks.push_back({"slow", [&] {
                             running = true;
                             std::this_thread::sleep_for(50ms);
                             ++finished;
                         }});
        for (int i = 0; i < 50; ++i) {
            tasks.push_back({"wait", [&] {
                                 std::this_thread::sleep_for(20ms);
                                 ++finished;
                             }});
        }
        decoder.replace(std::move(tasks));
        while (!running.load()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_GE(finished.load(), 1);
    // 51 tasks were queued: one slow and 50 of 20 ms each. The other thread would need about a
    // second for those, while the slow one takes 50 ms, so a decoder that drops its queue ends
    // well short of 51.
    EXPECT_LT(finished.load(), 51);
}

}  // namespace
}  // namespace qmr
