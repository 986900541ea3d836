#pragma once

#include <exception>
#include <filesystem>
#include <string>

#include "core/logs/logger.h"

namespace qmr {

// Installs the crash capture: failures that reach the top of the main thread
// or of a worker thread are written to "latest-crash.log" and logged at
// CRITICAL; fatal faults (invalid memory access, abort, illegal instruction,
// arithmetic fault, bus error) append a stack dump to "latest-faulthandler.log",
// which stays open for the whole run.
void install_exception_logging(const Logger& logger, const std::filesystem::path& log_dir);

// Records one uncaught failure: a CRITICAL record "Unhandled exception from
// <source>:" with the stack text, and the crash file replaced by
// "Unhandled exception from <source>", two line feeds and the stack text.
// Does nothing before install_exception_logging.
void record_uncaught_failure(const std::string& source, const std::string& stack);

// The source name of the calling thread: "main thread" on the thread that
// installed the capture, otherwise "thread " + its name ("thread <unknown>").
std::string current_failure_source();

// Whether install_exception_logging has run in this process.
bool exception_logging_installed();

}  // namespace qmr
