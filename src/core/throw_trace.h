#pragma once

#include <typeinfo>

namespace qmr {

// The call stack captured when the calling thread last threw.
struct ThrowTrace {
    static constexpr int MAX_FRAMES = 64;
    const std::type_info* type = nullptr;
    void* frames[MAX_FRAMES] = {};
    int depth = 0;
};

const ThrowTrace& last_throw_trace();

}  // namespace qmr
