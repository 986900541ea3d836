/*
 * Checks the log files by writing through the real logging setup in a temporary root and reading
 * the text back. The fixture keeps the latest LoggingSetup, whose paths tell the tests which files
 * to read, so start() comes before run_log() or debug_log(), and a flush before the reading.
 * Pruning is tested on files with altered modification times, and StepLogger by the numbered lines
 * it leaves in the run log.
 */
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/config/paths.h"
#include "core/logs/logging_setup.h"
#include "temp_root.h"

namespace qmr {
namespace {

namespace fs = std::filesystem;

struct LabelCase {
    int number;
    const char* text;
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.number; }

class StepLabels : public ::testing::TestWithParam<LabelCase> {};

TEST_P(StepLabels, HaveAtLeastThreeDigits) { EXPECT_EQ(step_label(GetParam().number), GetParam().text); }

// Numbers are padded with zeros to three digits but never cut: 7 gives 007, and 1000 keeps all
// four.
INSTANTIATE_TEST_SUITE_P(Cases, StepLabels,
                         ::testing::Values(LabelCase{1, "[STEP 001]"}, LabelCase{7, "[STEP 007]"},
                                           LabelCase{10, "[STEP 010]"}, LabelCase{999, "[STEP 999]"},
                                           LabelCase{1000, "[STEP 1000]"}));

class Logging : public test::TempRootTest {
protected:
    std::string run_log() { return test::read_text(setup_.run_log_path); }
    std::string debug_log() { return test::read_text(setup_.debug_log_path); }
    // A second call replaces setup_, so the log readers then follow the paths of the newer run.
    LoggingSetup& start()
    {
        setup_ = configure_logging();
        return setup_;
    }

    LoggingSetup setup_;
};

// Date and time with a comma before the milliseconds. It is a piece of a regular expression, to be
// joined with the rest of a record's pattern.
const std::string TIME = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";

TEST_F(Logging, RunAndDebugLogsUseTheirRecordFormats)
{
    Logger logger = start().logger;
    // The debug log records the line of the call, so this must stay directly above the debug()
    // call; anything put between them makes the expected number wrong.
    const int debug_line = __LINE__ + 1;
    logger.debug("only in the debug log");
    logger.warning("careful");
    logger.child("openpose_3d").critical("from a child");
    logger.flush();

    EXPECT_EQ(setup_.run_log_path.parent_path(), resources() / "logs");
    EXPECT_TRUE(std::regex_match(setup_.run_log_path.filename().string(),
                                 std::regex(R"(quillmore_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")));
    const std::string run = run_log();
    EXPECT_TRUE(std::regex_search(run, std::regex("^" + TIME + R"( \[INFO\] Quillmore session started\.\n)"))) << run;
    EXPECT_NE(run.find("[INFO] Pruned 0 log file(s) older than four hours.\n"), std::string::npos);
    EXPECT_NE(run.find("[INFO] Log file: " + setup_.run_log_path.string() + "\n"), std::string::npos);
    EXPECT_NE(run.find("[INFO] Debug log: " + setup_.debug_log_path.string() + "\n"), std::string::npos);
    EXPECT_TRUE(std::regex_search(run, std::regex(TIME + R"( \[WARNING\] careful\n)")));
    EXPECT_TRUE(std::regex_search(run, std::regex(TIME + R"( \[CRITICAL\] from a child\n)")));
    EXPECT_EQ(run.find("only in the debug log"), std::string::npos);

    // Here a record also names its logger and source line, and a child's name is joined to its
    // parent's with a dot. The run log leaves out both, as well as debug records.
    const std::string debug = debug_log();
    EXPECT_TRUE(std::regex_search(debug, std::regex(TIME + R"( \[DEBUG\] quillmore:)" + std::to_string(debug_line) +
                                                    R"( only in the debug log\n)")))
        << debug;
    EXPECT_TRUE(
        std::regex_search(debug, std::regex(TIME + R"( \[CRITICAL\] quillmore\.openpose_3d:\d+ from a child\n)")));
}

TEST_F(Logging, DebugLogHoldsOnlyTheCurrentRun)
{
    start().logger.info("first run");
    // Puts the first record into the file before logging starts again; otherwise its absence later
    // could just mean it was never written.
    setup_.logger.flush();
    start().logger.info("second run");
    setup_.logger.flush();
    EXPECT_EQ(debug_log().find("first run"), std::string::npos);
    EXPECT_NE(debug_log().find("second run"), std::string::npos);
}

TEST_F(Logging, PruningDeletesOldPlainFilesOnly)
{
    const fs::path logs = resources() / "logs";
    // Five hours here and three hours for recent.log lie on either side of the four-hour limit.
    // The time is set after each write, because writing would make the file new again.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(5);
    for (const char* name : {"quillmore_2020-01-01_00-00-00.log", "latest-crash.log", "latest-bootstrap.log"}) {
        test::write_text(logs / name, "old");
        fs::last_write_time(logs / name, old_time);
    }
    test::write_text(logs / "recent.log", "new");
    fs::last_write_time(logs / "recent.log", fs::file_time_type::clock::now() - std::chrono::hours(3));
    // As old as the deleted files, but a folder, so it must survive and not be counted among the
    // 3.
    fs::create_directories(logs / "archive");
    fs::last_write_time(logs / "archive", old_time);

    EXPECT_EQ(prune_old_logs(), 3);
    EXPECT_TRUE(fs::exists(logs / "recent.log"));
    EXPECT_TRUE(fs::is_directory(logs / "archive"));
    EXPECT_FALSE(fs::exists(logs / "latest-crash.log"));
    // A missing folder counts as nothing to prune and is no error.
    EXPECT_EQ(prune_folder(root() / "no such folder", std::chrono::hours(4)), 0);
}

TEST_F(Logging, StepLoggerCountsStepsAndReportsTheAttemptedOne)
{
    StepLogger steps(start().logger);
    steps.step("QApplication created", "apply app metadata and theme");
    // With no next step the "next=" part is dropped. The fields keep the order given; text is put
    // in single quotes with inner ones escaped, numbers and booleans stay bare.
    steps.step("theme applied", std::nullopt, {{"theme", std::string("dark 'neon'")}, {"tabs", 10LL}, {"dev", false}});
    // A failure is reported under the number the step would have had, 3, but doesn't use it up:
    // count() stays at 2 and the next success is step 3 again.
    steps.fail("build main window", std::make_exception_ptr(std::runtime_error("no display")));
    EXPECT_EQ(steps.count(), 2);
    // wrap() logs one step before the call and one after it, here 3 and 4, and passes the result
    // through. The last argument becomes the "next=" of the finishing line.
    EXPECT_EQ(steps.wrap(
                  "load tabs", [] { return 42; }, "show window"),
              42);
    // The start is logged as step 5, the failure as attempted step 6, and the exception still
    // reaches the caller.
    EXPECT_THROW(steps.wrap("show window", [] { throw std::logic_error("hidden"); }), std::logic_error);
    setup_.logger.flush();

    const std::string run = run_log();
    // Each text is searched for by itself without its timestamp, so the order of the records is
    // shown only by their step numbers.
    for (const std::string line : {
             "[INFO] [STEP 001] OK: QApplication created | next=apply app metadata and theme\n",
             "[INFO] [STEP 002] OK: theme applied | theme='dark \\'neon\\'' tabs=10 dev=false\n",
             "[ERROR] [STEP 003] FAILED: build main window: no display\nstd::runtime_error: no display\n",
             "[INFO] [STEP 003] OK: starting load tabs | next=finish load tabs\n",
             "[INFO] [STEP 004] OK: finished load tabs | next=show window\n",
             "[INFO] [STEP 005] OK: starting show window | next=finish show window\n",
             "[ERROR] [STEP 006] FAILED: show window: hidden\n",
         }) {
        EXPECT_NE(run.find(line), std::string::npos) << line << "\n--- in ---\n" << run;
    }
}

}  // namespace
}  // namespace qmr
