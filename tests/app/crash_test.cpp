#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "temp_root.h"

namespace qmr {
namespace {

class CrashCapture : public test::TempRootTest {
protected:
    test::ProcessOutput probe(const std::string& mode)
    {
        return test::run_program(QMR_CRASH_PROBE, {mode}, {{"QMR_APP_ROOT", root().string()}});
    }
    std::string log_file(const std::string& name) { return test::read_text(resources() / "logs" / name); }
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

TEST_F(CrashCapture, WorkerThreadFailureIsRecordedWithTheThreadName)
{
    const auto output = probe("thread-throw");
    EXPECT_TRUE(output.crashed);
    const std::string crash = log_file("latest-crash.log");
    EXPECT_EQ(crash.rfind("Unhandled exception from thread QMR-render_scenario\n\nstd::runtime_error: worker went wrong\n", 0),
              0u)
        << crash;
    EXPECT_NE(run_log().find("[CRITICAL] Unhandled exception from thread QMR-render_scenario:\nstd::runtime_error: "
                             "worker went wrong\n"),
              std::string::npos);
    EXPECT_NE(output.err.find("worker went wrong"), std::string::npos);
    // The record shows where the failure was raised.
    EXPECT_NE(crash.find("Raised at (most recent call first):"), std::string::npos);
    EXPECT_NE(crash.find("render_frame_that_fails"), std::string::npos) << crash;
    // Already on record: the abort that follows does not count as a fault.
    EXPECT_EQ(log_file("latest-faulthandler.log"), "");
}

TEST_F(CrashCapture, MainThreadFailureIsRecordedAsMainThread)
{
    probe("main-throw");
    EXPECT_EQ(log_file("latest-crash.log").rfind("Unhandled exception from main thread\n\nstd::logic_error: main went wrong", 0),
              0u);
}

struct FaultCase {
    const char* mode;
    int signal;
    const char* text;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.mode;
}

class Faults : public CrashCapture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, AppendAStackDumpAndKeepTheDefaultEnding)
{
    probe(GetParam().mode);
    const auto output = probe(GetParam().mode);
    EXPECT_TRUE(output.crashed);
    EXPECT_EQ(output.signal, GetParam().signal);
    const std::string dump = log_file("latest-faulthandler.log");
    const std::string header = std::string("Fatal fault: ") + GetParam().text;
    const auto first = dump.find(header);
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
