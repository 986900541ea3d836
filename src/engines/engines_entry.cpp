/*
 * Exports an unmangled C symbol that marks the engines loaded.
 */
#include "engines/engines_entry.h"

#include "core/commands/execute.h"

extern "C" void qmr_use_engines() { qmr::mark_engines_loaded(); }
