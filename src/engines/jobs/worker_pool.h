#pragma once

// The one pool for work that splits into independent items (videos to
// retime, clips to encode, images to grade, files to examine):
//
//     CancelFlag stop;
//     const std::size_t done = run_on_workers(
//         {clips.size(), 4, "encode", &context.cancel, &stop},
//         [&](std::size_t i, const CancelFlag& stop) { encode(clips[i], stop); });
//
// Items start in order of their index on up to `workers` threads; the calling
// thread waits and passes a stop of the whole run (`outer`) on to `stop`,
// which the items hand to their processes. The first failure sets `stop` and
// is raised here once every thread has ended; no item starts after a stop. A
// thread the system cannot give leaves its share to the threads that did
// start, and when none starts the calling thread does the work itself.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "core/base/cancel.h"

namespace qmr {

struct PoolOptions {
    PoolOptions(std::size_t count, int workers, std::string name, const CancelFlag* outer = nullptr,
                CancelFlag* stop = nullptr)
        : count(count), workers(workers), name(std::move(name)), outer(outer), stop(stop)
    {
    }

    std::size_t count;  // items 0 .. count - 1
    int workers;        // threads at most; fewer when there are fewer items
    std::string name;   // the threads are named "QMR-" + name
    const CancelFlag* outer;
    // Set at the first failure and when `outer` is set; a flag of the pool's
    // own when none is given.
    CancelFlag* stop;
    // Starts one thread (start_thread by default); tests give one that fails.
    std::function<std::thread(std::string, std::function<void()>)> start_thread;
};

using PoolItem = std::function<void(std::size_t index, const CancelFlag& stop)>;

// Runs every item as above; returns how many completed. Fewer than `count`
// without a failure means a stop came first.
std::size_t run_on_workers(const PoolOptions& options, const PoolItem& item);

// The number of threads for "as many as the machine has": the cores this
// program may run on (fewer than the machine's when it is held to some),
// at least one.
int machine_threads();

}  // namespace qmr
