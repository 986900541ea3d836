/*
 * Keeps one throw record per thread, so threads throwing together never overwrite each other's.
 */
#include "core/logs/throw_trace.h"

namespace qmr {

namespace {

thread_local ThrowTrace last_throw;

}  // namespace

ThrowTrace& throw_trace_slot() { return last_throw; }

const ThrowTrace& last_throw_trace() { return last_throw; }

}  // namespace qmr
