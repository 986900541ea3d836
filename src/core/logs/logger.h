#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace qmr {

// The application logger: a cheap handle that the window, tabs and jobs pass
// around. Records reach the run log (INFO and above) and the debug log (every
// level, with the logger's name and the source line of the call, which the
// default argument fills in at the call site) as whole
// lines, whatever thread logs them. A default-constructed Logger drops
// everything, which suits engines called from tests.
class Logger {
public:
    Logger() = default;
    explicit Logger(std::shared_ptr<spdlog::logger> backend);

    void debug(std::string_view message, int line = __builtin_LINE()) const;
    void info(std::string_view message, int line = __builtin_LINE()) const;
    void warning(std::string_view message, int line = __builtin_LINE()) const;
    void error(std::string_view message, int line = __builtin_LINE()) const;
    void critical(std::string_view message, int line = __builtin_LINE()) const;

    // Logs at ERROR with the failure's stack text on the lines after the message.
    void exception(std::string_view message, const std::exception_ptr& failure, int line = __builtin_LINE()) const;

    // A named child ("quillmore.openpose_3d") writing through the same files.
    Logger child(std::string_view suffix) const;

    std::string name() const;
    void flush() const;
    bool enabled() const { return backend_ != nullptr; }

private:
    enum class Level { Debug, Info, Warning, Error, Critical };
    void write(Level level, std::string_view message, int line) const;

    std::shared_ptr<spdlog::logger> backend_;
};

// A readable account of a failure: its type, its message, and the call stack
// of the thread at the point where it is described.
std::string stack_text(const std::exception_ptr& failure);

// The message a failure carries ("" for one that carries none).
std::string failure_message(const std::exception_ptr& failure);

}  // namespace qmr
