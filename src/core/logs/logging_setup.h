#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/logs/logger.h"

namespace qmr {

inline constexpr const char* APP_NAME = "Quillmore";
inline constexpr const char* APP_VERSION = "0.9.1";
// The version handed to the Qt application object differs on purpose.
inline constexpr const char* APPLICATION_OBJECT_VERSION = "0.9.2";
inline constexpr const char* ORGANIZATION_NAME = "Wrenfield";

inline constexpr std::chrono::hours LOG_MAX_AGE{4};

// Deletes the plain files of `folder` last changed before now - max_age; files
// that cannot be examined or deleted are skipped. Returns how many went.
int prune_folder(const std::filesystem::path& folder, std::chrono::seconds max_age);

// prune_folder over the logs folder, after making the folder layout.
int prune_old_logs(std::chrono::seconds max_age = LOG_MAX_AGE);

struct LoggingSetup {
    Logger logger;
    std::filesystem::path run_log_path;
    std::filesystem::path debug_log_path;
};

// Makes the folder layout, prunes old logs, and opens the run log
// "quillmore_<start time>.log" (appended, INFO and above) and the debug log
// "latest-debug.log" (emptied, every level) behind the logger "quillmore".
LoggingSetup configure_logging();

// Counts the start-up steps so that a crash can be placed between two of them.
class StepLogger {
public:
    using DetailValue = std::variant<std::string, long long, double, bool>;
    using Details = std::vector<std::pair<std::string, DetailValue>>;

    explicit StepLogger(Logger logger);

    void step(const std::string& name, const std::optional<std::string>& next_expected = std::nullopt,
              const Details& details = {});
    void fail(const std::string& name, const std::exception_ptr& failure);

    template <typename Action>
    auto wrap(const std::string& name, Action&& action, const std::optional<std::string>& next_expected = std::nullopt)
    {
        step("starting " + name, "finish " + name);
        try {
            if constexpr (std::is_void_v<decltype(action())>) {
                action();
                step("finished " + name, next_expected);
            } else {
                auto result = action();
                step("finished " + name, next_expected);
                return result;
            }
        } catch (...) {
            fail(name, std::current_exception());
            throw;
        }
    }

    int count() const { return counter_; }

private:
    Logger logger_;
    int counter_ = 0;
};

// "[STEP 007]": the number with at least three digits.
std::string step_label(int number);

}  // namespace qmr
