/*
 * Starts the crash_probe program in a child process, lets it fail in a chosen way, and checks how
 * it ended and what it wrote to its logs. CrashCapture runs the probe on the test's temporary root
 * and reads the log files back, so a test has to call probe() before it looks at a log. Uncaught
 * exceptions are expected in latest-crash.log, fatal signals in latest-faulthandler.log. The later
 * tests cut the fault dump into one section per thread to check that the stacks are complete.
 */
#include <algorithm>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

class CrashCapture : public test::TempRootTest {
protected:
    // Each call is a new process on the same root, so a second call in one test finds the files of
    // the first.
    test::ProcessOutput probe(const std::string& mode)
    {
        return test::run_program(QMR_CRASH_PROBE, {mode}, {{"QMR_APP_ROOT", root().string()}});
    }
    std::string log_file(const std::string& name) { return test::read_text(resources() / "logs" / name); }
    // Gives the first file whose name starts with "quillmore_", or "" when there is none.
    // Directory order is unspecified, so the choice is only definite while there is one such file.
    std::string run_log()
    {
        for (const auto& entry : std::filesystem::directory_iterator(resources() / "logs")) {
            if (entry.path().filename().string().rfind("quillmore_", 0) == 0) {
                return test::read_text(entry.path());
            }
        }
        return {};
    }
};

TEST_F(CrashCapture, WorkerThreadFailureIsRecordedAndTheProgramGoesOn)
{
    const auto output = probe("thread-throw");
    EXPECT_FALSE(output.crashed) << "signal " << output.signal;
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.out, "went on\n");
    const std::string crash = log_file("latest-crash.log");
    // rfind with position 0 can match only at the start, so a result of 0 means the file begins
    // with this text.
    EXPECT_EQ(crash.rfind(
                  "Unhandled exception from thread QMR-render_scenario\n\nstd::runtime_error: worker went wrong\n", 0),
              0u)
        << crash;
    const std::string log = run_log();
    const auto record = log.find(
        "[CRITICAL] Unhandled exception from thread QMR-render_scenario:\nstd::runtime_error: "
        "worker went wrong\n");
    EXPECT_NE(record, std::string::npos) << log;
    EXPECT_GT(log.find("[INFO] The probe went on after its worker failed."), record);
    EXPECT_NE(output.err.find("worker went wrong"), std::string::npos);
    // The record shows where the failure was raised.
    EXPECT_NE(crash.find("Raised at (most recent call first):"), std::string::npos);
    EXPECT_NE(crash.find("render_frame_that_fails"), std::string::npos) << crash;
    // A C++ exception that ends a worker raises no fatal signal, so the fault log stays empty.
    EXPECT_EQ(log_file("latest-faulthandler.log"), "");
}

TEST_F(CrashCapture, MainThreadFailureIsRecordedAsMainThread)
{
    probe("main-throw");
    EXPECT_EQ(log_file("latest-crash.log")
                  .rfind("Unhandled exception from main thread\n\nstd::logic_error: main went wrong", 0),
              0u);
}

struct FaultCase {
    const char* mode;
    int signal;
    const char* text;
};

// GoogleTest finds this by argument type and prints the mode instead of the raw bytes of the
// struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.mode; }

class Faults : public CrashCapture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, AppendAStackDumpAndKeepTheDefaultEnding)
{
    // The first run only leaves a dump behind, so that the second can be seen to append to it.
    probe(GetParam().mode);
    const auto output = probe(GetParam().mode);
    EXPECT_TRUE(output.crashed);
    // The process still has to die of the original signal: recording the fault must not turn it
    // into a normal exit.
    EXPECT_EQ(output.signal, GetParam().signal);
    const std::string dump = log_file("latest-faulthandler.log");
    const std::string header = std::string("Fatal fault: ") + GetParam().text;
    const auto first = dump.find(header);
    // This has to stop the test: npos + 1 wraps to 0, and the next search would start from the
    // beginning.
    ASSERT_NE(first, std::string::npos) << dump;
    EXPECT_NE(dump.find(header, first + 1), std::string::npos) << "the file is appended across runs";
    EXPECT_NE(dump.find("(most recent call first):\n"), std::string::npos);
    EXPECT_NE(dump.find("crash_probe"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, Faults,
                         ::testing::Values(FaultCase{"segv", SIGSEGV, "Segmentation fault"},
                                           FaultCase{"fpe", SIGFPE, "Floating-point exception"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace qmr

namespace qmr {
namespace {

// The stack a fault dump shows for the thread with this kernel name: from
// its heading to the blank line that ends it; "" when it has none.
std::string thread_section(const std::string& dump, const std::string& heading, const std::string& name)
{
    // The heading line may hold anything between its start and this tail. The quotes make the name
    // match as a whole, so "QMR-waiter_1" would not match "QMR-waiter_10".
    const std::string tail = " \"" + name + "\" (most recent call first):\n";
    for (auto at = dump.find(heading); at != std::string::npos; at = dump.find(heading, at + 1)) {
        // A heading counts only at the start of a line, not where the same words turn up inside
        // one.
        if (at != 0 && dump[at - 1] != '\n') {
            continue;
        }
        const auto line_end = dump.find('\n', at);
        const std::string line = dump.substr(at, line_end + 1 - at);
        if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            // Without a closing blank line, the section runs to the end of the dump.
            return dump.substr(at, dump.find("\n\n", at) - at);
        }
    }
    return {};
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Linux keeps at most 15 characters of a thread name. The names used here fit: "QMR-waiter_1" has
// 12. The main thread goes by the program's name, crash_probe.
struct ThreadDumpCase {
    const char* mode;
    const char* faulting;                                     // kernel name of the thread that faults
    const char* faulting_in;                                  // a frame of its stack
    std::vector<std::pair<const char*, const char*>> others;  // name, a frame
};

void PrintTo(const ThreadDumpCase& c, std::ostream* os) { *os << c.mode; }

class ThreadDumps : public CrashCapture, public ::testing::WithParamInterface<ThreadDumpCase> {};

TEST_P(ThreadDumps, ShowEveryThreadOfTheProcess)
{
    const ThreadDumpCase& c = GetParam();
    const auto output = probe(c.mode);
    EXPECT_TRUE(output.crashed);
    EXPECT_EQ(output.signal, SIGSEGV);
    const std::string dump = log_file("latest-faulthandler.log");
    // One run on a fresh root, so the dump has to start with this header.
    EXPECT_EQ(dump.rfind("Fatal fault: Segmentation fault (signal 11)\n\n", 0), 0u) << dump;
    // One stack for the faulting thread and one for each other: with two waiters that makes
    // exactly 3, so a missing or an additional thread fails the test.
    EXPECT_EQ(count_of(dump, "(most recent call first):\n"), 1 + c.others.size()) << dump;
    EXPECT_EQ(dump.find("gave no stack"), std::string::npos) << dump;
    const std::string current = thread_section(dump, "Current thread ", c.faulting);
    EXPECT_NE(current.find(c.faulting_in), std::string::npos) << dump;
    for (const auto& [name, frame] : c.others) {
        const std::string other = thread_section(dump, "Thread ", name);
        EXPECT_NE(other.find(frame), std::string::npos) << name << "\n" << dump;
    }
    // Standard error gets the same account.
    EXPECT_NE(output.err.find("Current thread "), std::string::npos);
    EXPECT_EQ(count_of(output.err, "(most recent call first):\n"), 1 + c.others.size());
}

// In the first case main faults while two workers sleep. In the second a worker faults while main
// waits in join(), so main has to appear among the other threads.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadDumps,
    ::testing::Values(ThreadDumpCase{"segv-with-waiters",
                                     "crash_probe",
                                     "(main+",
                                     {{"QMR-waiter_1", "wait_in_worker"}, {"QMR-waiter_2", "wait_in_worker"}}},
                      ThreadDumpCase{"worker-segv",
                                     "QMR-faulter",
                                     "fault_in_worker",
                                     {{"crash_probe", "(main+"}, {"QMR-waiter_1", "wait_in_worker"}}}),
    [](const auto& info) {
        std::string name = info.param.mode;
        // GoogleTest allows no hyphens in test names: "segv-with-waiters" becomes
        // "segv_with_waiters".
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace qmr
