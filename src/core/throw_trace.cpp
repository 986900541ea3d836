// Keeps the call stack of the most recent throw on each thread, so that a
// crash record shows where a failure was raised rather than only where it was
// caught. The program's own throws (and those of the Qt libraries, which find
// this definition first) pass through here on their way to the C++ runtime.

#ifndef _WIN32

#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

#include "core/throw_trace.h"

namespace qmr {

namespace {

thread_local ThrowTrace last_throw;

}  // namespace

const ThrowTrace& last_throw_trace()
{
    return last_throw;
}

}  // namespace qmr

extern "C" {

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*))
{
    static const auto runtime_throw = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    qmr::last_throw.type = type;
    qmr::last_throw.depth = backtrace(qmr::last_throw.frames, qmr::ThrowTrace::MAX_FRAMES);
    runtime_throw(thrown, type, destroy);
    __builtin_unreachable();
}

}  // extern "C"

#else

#include "core/throw_trace.h"

namespace qmr {

const ThrowTrace& last_throw_trace()
{
    static const ThrowTrace none;
    return none;
}

}  // namespace qmr

#endif
