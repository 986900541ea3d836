#pragma once

#include <typeinfo>

namespace qmr {

// The call stack captured when the calling thread last threw. The program
// fills it from its throw hook; a program without the hook leaves it empty and
// crash records fall back to the stack where the failure is described.
struct ThrowTrace {
    static constexpr int MAX_FRAMES = 64;
    const std::type_info* type = nullptr;
    void* frames[MAX_FRAMES] = {};
    int depth = 0;
};

// This thread's record, for the hook to write into.
ThrowTrace& throw_trace_slot();

const ThrowTrace& last_throw_trace();

}  // namespace qmr
