#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/logs/logger.h"

namespace qmr {

// Installs the crash capture: failures that reach the top of the main thread
// or of a worker thread are written to "latest-crash.log" and logged at
// CRITICAL; fatal faults (invalid memory access, abort, illegal instruction,
// arithmetic fault, bus error) append a stack dump of every thread of the
// process to "latest-faulthandler.log", which stays open for the whole run.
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

// The top of a thread this program starts: runs `body`, and a failure that
// escapes it is recorded as an uncaught failure of this thread (CRITICAL
// record, crash file, standard error) and ends only this thread, so the
// program goes on. Only the runtime's own thread exit (pthread_exit,
// cancellation) passes through.
void run_thread_body(const std::function<void()>& body);

// Starts a thread named `name` whose body runs under run_thread_body. Every
// thread the program starts is made here. Throws std::system_error when the
// system has no thread to give.
std::thread start_thread(std::string name, std::function<void()> body);

}  // namespace qmr
