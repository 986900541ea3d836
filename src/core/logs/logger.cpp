/*
 * Passes log records to a shared spdlog backend and turns exceptions into text for them. The level
 * methods funnel into one write call, while exception() first appends the text built by
 * stack_text. That text starts with the failure's type and message, followed by either the frames
 * kept from this thread's last throw or the stack of the caller. A logger without a backend is
 * valid: it drops records, has an empty name and yields children that are just as silent.
 */
#include "core/logs/logger.h"

#include "core/logs/throw_trace.h"

#include <cstdlib>
#include <memory>
#include <sstream>

#include <cxxabi.h>
#include <spdlog/spdlog.h>

#ifndef _WIN32
#include <execinfo.h>
#endif

namespace qmr {

Logger::Logger(std::shared_ptr<spdlog::logger> backend) : backend_(std::move(backend)) {}

void Logger::write(Level level, std::string_view message, int line) const
{
    if (!backend_) {
        return;
    }
    // The level's numeric value is the index, so the rows must keep the order of the Level
    // enumerators, and a new level needs a row here.
    static constexpr spdlog::level::level_enum LEVELS[] = {
        spdlog::level::debug, spdlog::level::info, spdlog::level::warn, spdlog::level::err, spdlog::level::critical,
    };
    // The text is passed with its length and no format arguments, so it needs no terminating null
    // and braces in it are printed as they are.
    backend_->log(spdlog::source_loc{"", line, ""}, LEVELS[static_cast<int>(level)],
                  spdlog::string_view_t(message.data(), message.size()));
}

void Logger::debug(std::string_view message, int line) const { write(Level::Debug, message, line); }
void Logger::info(std::string_view message, int line) const { write(Level::Info, message, line); }
void Logger::warning(std::string_view message, int line) const { write(Level::Warning, message, line); }
void Logger::error(std::string_view message, int line) const { write(Level::Error, message, line); }
void Logger::critical(std::string_view message, int line) const { write(Level::Critical, message, line); }

void Logger::exception(std::string_view message, const std::exception_ptr& failure, int line) const
{
    // write() checks this too, but stopping here saves walking and demangling a stack that nobody
    // would see.
    if (!backend_) {
        return;
    }
    write(Level::Error, std::string(message) + "\n" + stack_text(failure), line);
}

Logger Logger::child(std::string_view suffix) const
{
    if (!backend_) {
        return {};
    }
    // The clone shares the parent's sinks; a parent "app" and the suffix "jobs" give "app.jobs".
    return Logger(backend_->clone(backend_->name() + "." + std::string(suffix)));
}

std::string Logger::name() const { return backend_ ? backend_->name() : std::string(); }

void Logger::flush() const
{
    if (backend_) {
        backend_->flush();
    }
}

namespace {

std::string demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::string describe_frames(void* const* frames, int count, int skip)
{
#ifdef _WIN32
    return "  (no stack available)\n";
#else
    // The array and its strings are one malloc block, so only the array is freed. It is null when
    // memory runs out, and each frame then shows as "?".
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
    std::ostringstream out;
    for (int i = skip; i < count; ++i) {
        std::string line = symbols ? symbols.get()[i] : "?";
        // "binary(mangled+0x1f) [0x...]": show the demangled function name.
        const auto open = line.find('(');
        const auto plus = line.find('+', open == std::string::npos ? 0 : open);
        // "app(_Z3foov+0x1f)" becomes "app(foo()+0x1f)"; "app(+0x1f)" has no name between the
        // marks and stays unchanged.
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = line.substr(open + 1, plus - open - 1);
            line = line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
        }
        out << "  #" << (i - skip) << " " << line << "\n";
    }
    return out.str();
#endif
}

std::string current_stack()
{
#ifdef _WIN32
    return describe_frames(nullptr, 0, 0);
#else
    void* frames[64];
    const int count = backtrace(frames, 64);
    // Skip this function and stack_text itself.
    return describe_frames(frames, count, 2);
#endif
}

}  // namespace

std::string failure_message(const std::exception_ptr& failure)
{
    if (!failure) {
        return {};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        // A failure that is not a std::exception gives the same empty text as no failure.
        return {};
    }
}

std::string stack_text(const std::exception_ptr& failure)
{
    std::string head;
    const std::type_info* type = nullptr;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            // The reference yields the dynamic type, and type_info objects are static, so the
            // pointer outlives this handler.
            type = &typeid(error);
            head = demangle(type->name()) + std::string(": ") + error.what();
        } catch (...) {
            type = abi::__cxa_current_exception_type();
            head = type ? demangle(type->name()) : std::string("unknown failure");
        }
    } else {
        head = "no failure";
    }
    // Where the failure was raised, when this thread's last throw was of its
    // type; otherwise where it is being described.
    const ThrowTrace& thrown = last_throw_trace();
    // Frame 0 of the trace is skipped below, so a depth of 1 would leave nothing to print.
    if (type && thrown.type && *thrown.type == *type && thrown.depth > 1) {
        return head + "\nRaised at (most recent call first):\n" + describe_frames(thrown.frames, thrown.depth, 1);
    }
    return head + "\nStack (most recent call first):\n" + current_stack();
}

}  // namespace qmr
