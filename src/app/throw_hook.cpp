// Keeps the call stack of the most recent throw on each thread, so that a
// crash record shows where a failure was raised rather than only where it was
// caught. The program exports this one definition, so the throws of every
// library it loads (Qt, OpenCV, our own) pass through here on their way to the
// C++ runtime. Only the program carries it: libraries never replace a runtime
// function for the process that loads them.

#ifndef _WIN32

#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

#include "core/logs/throw_trace.h"

extern "C" {

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

[[noreturn]] void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*))
{
    static const auto runtime_throw = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    qmr::ThrowTrace& trace = qmr::throw_trace_slot();
    trace.type = type;
    trace.depth = backtrace(trace.frames, qmr::ThrowTrace::MAX_FRAMES);
    runtime_throw(thrown, type, destroy);
    __builtin_unreachable();
}

}  // extern "C"

#endif
