#pragma once

// The one home of picture work off the interface thread: threads of its own
// work a queue that the owner replaces whenever what is on screen changes,
// so that a folder of large renders never stalls the window and nothing is
// decoded for a picture no longer shown.
//
//     decoder_ = std::make_unique<BackgroundDecoder>(2, "pictures");
//     decoder_->replace({{path, [=] { deliver(read_picture_fitted(...)); }}, ...});
//
// Tasks start in the order given. A task already running when the queue is
// replaced or dropped still ends. Destroying the decoder drops what waits and
// waits for the running tasks, so an owner that holds it as its last member
// outlives every task that refers to it. When the system gives no thread at
// all, tasks run at once on the caller's thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QString>

namespace qmr {

class BackgroundDecoder {
public:
    struct Task {
        QString key;  // what the task is for, as its owner names it
        std::function<void()> run;
    };

    BackgroundDecoder(int threads, const std::string& name);
    ~BackgroundDecoder();

    BackgroundDecoder(const BackgroundDecoder&) = delete;
    BackgroundDecoder& operator=(const BackgroundDecoder&) = delete;

    // Replaces the waiting tasks.
    void replace(std::vector<Task> tasks);
    // Adds a task after those waiting.
    void add(Task task);
    // Takes the waiting tasks out; they will not run.
    std::vector<Task> drop();

    // Tasks waiting, not counting those running.
    int waiting() const;
    // Waits until no task waits or runs; false when the time ran out.
    bool wait_until_idle(std::chrono::milliseconds limit) const;

private:
    void work();
    void run_here();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    mutable std::condition_variable idle_;
    std::deque<Task> queue_;
    int running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qmr
