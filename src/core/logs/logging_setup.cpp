/*
 * Builds the two log files behind one logger and words the numbered start-up lines.
 * configure_logging makes the folders, prunes stale logs, opens one sink per file and wraps the
 * shared backend in the Logger it returns. Each sink's level then decides which records reach its
 * file. StepLogger turns a step or a failure into one line of text and passes it to its Logger,
 * keeping only a counter of its own.
 */
#include "core/logs/logging_setup.h"

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <system_error>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "core/base/platform.h"
#include "core/config/paths.h"

namespace qmr {

namespace fs = std::filesystem;

int prune_folder(const fs::path& folder, std::chrono::seconds max_age)
{
    // Taken from the file clock, because last_write_time answers in that clock's time. A file
    // changed exactly at the cutoff stays: only strictly older ones go.
    const auto cutoff = fs::file_time_type::clock::now() - max_age;
    int deleted = 0;
    std::error_code error;
    // With an error_code, a missing or unreadable folder counts as nothing to prune instead of
    // throwing.
    fs::directory_iterator it(folder, error);
    if (error) {
        return 0;
    }
    for (const fs::directory_entry& entry : it) {
        std::error_code entry_error;
        if (!entry.is_regular_file(entry_error) || entry_error) {
            continue;
        }
        const auto modified = entry.last_write_time(entry_error);
        if (entry_error || modified >= cutoff) {
            continue;
        }
        // remove returns false without an error when the file is already gone, so the count holds
        // only what this call deleted.
        if (fs::remove(entry.path(), entry_error) && !entry_error) {
            ++deleted;
        }
    }
    return deleted;
}

int prune_old_logs(std::chrono::seconds max_age)
{
    ensure_resource_dirs();
    return prune_folder(layout().LOG_DIR, max_age);
}

namespace {

// Level names as the log files spell them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    // trace shares DEBUG with debug, and the default branch covers critical.
    void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        std::string_view name;
        switch (message.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            default:
                name = "CRITICAL";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones custom flags when it clones a formatter. This one has no state, so a new
    // object serves as the copy.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern)
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag must be added before set_pattern, which compiles the pattern and looks up %* at
    // that moment.
    formatter->add_flag<LevelNameFlag>('*').set_pattern(pattern);
    return formatter;
}

}  // namespace

LoggingSetup configure_logging()
{
    ensure_resource_dirs();
    // The count is kept until the logger exists to report it. Pruning also has to finish before
    // the sinks open their files in the same folder.
    const int pruned = prune_old_logs();
    const fs::path log_dir = layout().LOG_DIR;
    LoggingSetup setup;
    setup.run_log_path = log_dir / ("quillmore_" + platform::local_time_text("%Y-%m-%d_%H-%M-%S") + ".log");
    setup.debug_log_path = log_dir / "latest-debug.log";

    // The name is exact to the second, so two sessions started within one second share a file.
    // Appending keeps the lines of both.
    auto run_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(setup.run_log_path.string(), false);
    run_sink->set_level(spdlog::level::info);
    run_sink->set_formatter(make_formatter("%Y-%m-%d %H:%M:%S,%e [%*] %v"));
    auto debug_sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(setup.debug_log_path.string(), true);
    debug_sink->set_level(spdlog::level::debug);
    // %e is the milliseconds, as in 14:03:07,042. %n is the logger's name and %# the source line
    // carried by the record.
    debug_sink->set_formatter(make_formatter("%Y-%m-%d %H:%M:%S,%e [%*] %n:%# %v"));

    auto backend = std::make_shared<spdlog::logger>("quillmore", spdlog::sinks_init_list{run_sink, debug_sink});
    // The logger checks its own level before any sink sees the record. At spdlog's default of
    // info, the debug log would get no DEBUG lines.
    backend->set_level(spdlog::level::debug);
    // Records are few and a crash must not swallow the last ones.
    backend->flush_on(spdlog::level::debug);
    setup.logger = Logger(backend);

    setup.logger.info("Quillmore session started.");
    // The wording spells out LOG_MAX_AGE, the default used above, so the two have to change
    // together.
    setup.logger.info("Pruned " + std::to_string(pruned) + " log file(s) older than four hours.");
    setup.logger.info("Log file: " + setup.run_log_path.string());
    setup.logger.info("Debug log: " + setup.debug_log_path.string());
    return setup;
}

// Zeros pad to three digits but nothing is cut: 1234 gives "[STEP 1234]". The buffer has room for
// the longest int.
std::string step_label(int number)
{
    char text[32];
    std::snprintf(text, sizeof text, "[STEP %03d]", number);
    return text;
}

StepLogger::StepLogger(Logger logger) : logger_(std::move(logger)) {}

namespace {

// Writes a detail value so that its kind shows: text is quoted, with quotes and backslashes
// escaped, so it's becomes 'it\'s'. Numbers and flags stay bare.
std::string literal(const StepLogger::DetailValue& value)
{
    struct Visitor {
        std::string operator()(const std::string& text) const
        {
            std::string quoted = "'";
            for (char c : text) {
                if (c == '\'' || c == '\\') {
                    quoted += '\\';
                }
                quoted += c;
            }
            return quoted + "'";
        }
        std::string operator()(long long number) const { return std::to_string(number); }
        std::string operator()(double number) const
        {
            // A stream writes 0.5 as "0.5", where std::to_string would give "0.500000".
            std::ostringstream out;
            out << number;
            return out.str();
        }
        std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace

// Counts first, so the first step is 001. A second step "fonts" with the detail count=3 and next
// "window" reads "[STEP 002] OK: fonts | count=3 | next=window".
void StepLogger::step(const std::string& name, const std::optional<std::string>& next_expected, const Details& details)
{
    ++counter_;
    std::string text = step_label(counter_) + " OK: " + name;
    if (!details.empty()) {
        text += " |";
        for (const auto& [key, value] : details) {
            text += " " + key + "=" + literal(value);
        }
    }
    if (next_expected) {
        text += " | next=" + *next_expected;
    }
    logger_.info(text);
}

// Uses the number the unfinished step would have had, without storing it. If wrap logged
// "starting" as 004, the failure shows 005, count() stays 4, and the next successful step is 005
// too.
void StepLogger::fail(const std::string& name, const std::exception_ptr& failure)
{
    logger_.exception(step_label(counter_ + 1) + " FAILED: " + name + ": " + failure_message(failure), failure);
}

}  // namespace qmr
