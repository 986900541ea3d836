#pragma once

#include <string>
#include <vector>

namespace qmr {

// Called first thing at start: a standard stream that the caller closed is
// taken by /dev/null, so that no file the program opens (a log) becomes the
// standard output and swallows the result. Remembers that standard output
// was closed, which makes writing the result fail as it should.
void guard_standard_streams();

// Called first thing at start for a headless command: SIGINT and SIGTERM
// wait until the command's run listens for them (it then stops at its
// start), instead of ending the program without a result.
void hold_stop_signals();

// The main entry: folder layout, logs, crash capture, then one headless
// command (three or more entries on the command line), the usage text
// ("--help") or the version ("--version"), or the window. Returns the process
// exit status.
int app_main(const std::vector<std::string>& arguments);

// Runs one headless command and prints its JSON result; 0 on success, 2 when
// the command failed, 1 when the result could not be written to standard
// output.
int run_headless(const std::vector<std::string>& arguments, const class Logger& logger, class StepLogger& steps);

// The text that "--help" prints: usage and every command with its parameters.
std::string usage_text();

}  // namespace qmr
