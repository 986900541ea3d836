/*
 * Runs queued picture tasks on a few threads that share one queue, with mutex_ guarding queue_,
 * running_ and stopping_. replace and add fill the queue and wake the threads; work takes tasks
 * from the front and runs them with the lock released. Callers of wait_until_idle sleep on idle_
 * until the queue is empty and running_ is zero. When no thread could be started, run_here empties
 * the queue on the caller's thread instead.
 */
#include "engines/images/background_decoder.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>

#include "core/logs/debug.h"

namespace qmr {

namespace {

// A task that throws is recorded and the thread goes on with the next one.
void run_task(const BackgroundDecoder::Task& task)
{
    try {
        task.run();
    } catch (const std::exception& error) {
        record_uncaught_failure("picture task", error.what());
    } catch (...) {
        record_uncaught_failure("picture task", "unknown failure");
    }
}

}  // namespace

BackgroundDecoder::BackgroundDecoder(int threads, const std::string& name)
{
    // Zero or a negative count still asks for one thread. A thread may enter work before the
    // constructor ends, so threads_ must stay the last member: the mutex, conditions and queue
    // then exist already.
    for (int i = 0; i < std::max(1, threads); ++i) {
        try {
            threads_.push_back(start_thread("QMR-" + name, [this] { work(); }));
        } catch (const std::system_error&) {
            break;  // the threads started take the work; with none, callers run it
        }
    }
}

BackgroundDecoder::~BackgroundDecoder()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void BackgroundDecoder::replace(std::vector<Task> tasks)
{
    {
        std::lock_guard lock(mutex_);
        queue_.assign(std::make_move_iterator(tasks.begin()), std::make_move_iterator(tasks.end()));
    }
    wake_.notify_all();
    run_here();
}

void BackgroundDecoder::add(Task task)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_all();
    run_here();
}

std::vector<BackgroundDecoder::Task> BackgroundDecoder::drop()
{
    std::vector<Task> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
    }
    // An emptied queue may be all a waiter needs, and with no task running no thread would signal
    // it.
    idle_.notify_all();
    return dropped;
}

int BackgroundDecoder::waiting() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(queue_.size());
}

bool BackgroundDecoder::wait_until_idle(std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && running_ == 0; });
}

void BackgroundDecoder::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) {
            return;
        }
        Task task = std::move(queue_.front());
        queue_.pop_front();
        // Counted under the same lock that takes the task out, so wait_until_idle cannot see an
        // empty queue and a zero count while this task has yet to run.
        ++running_;
        lock.unlock();
        run_task(task);
        task = Task();  // what the task holds goes before the next one starts
        lock.lock();
        --running_;
        if (queue_.empty() && running_ == 0) {
            idle_.notify_all();
        }
    }
}

void BackgroundDecoder::run_here()
{
    if (!threads_.empty()) {
        return;
    }
    for (;;) {
        Task task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                break;
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // The lock is free here, so a task may itself call add without blocking on mutex_.
        run_task(task);
    }
    idle_.notify_all();
}

}  // namespace qmr
