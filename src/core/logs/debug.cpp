#include "core/logs/debug.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/base/platform.h"

#ifndef _WIN32
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qmr {

namespace fs = std::filesystem;

namespace {

struct CrashCapture {
    Logger logger;
    fs::path crash_path;
    std::thread::id main_thread;
    std::mutex mutex;
};

CrashCapture* capture = nullptr;
std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate()
{
    const std::exception_ptr failure = std::current_exception();
    const std::string stack = stack_text(failure);
    record_uncaught_failure(current_failure_source(), stack);
    std::cerr << "Unhandled exception from " << current_failure_source() << "\n\n" << stack << std::flush;
#ifndef _WIN32
    // The failure is on record already; the abort below is not a fault.
    std::signal(SIGABRT, SIG_DFL);
#endif
    std::abort();
}

#ifndef _WIN32

int fault_fd = -1;
std::atomic_flag fault_entered = ATOMIC_FLAG_INIT;

struct FaultSignal {
    int number;
    const char* name;
};

constexpr FaultSignal FAULT_SIGNALS[] = {
    {SIGSEGV, "Segmentation fault"},
    {SIGABRT, "Aborted"},
    {SIGILL, "Illegal instruction"},
    {SIGFPE, "Floating-point exception"},
    {SIGBUS, "Bus error"},
};

void write_text(int fd, const char* text)
{
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(fd, text, left);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

void write_number(int fd, long value)
{
    char digits[24];
    int i = sizeof digits - 1;
    digits[i] = '\0';
    const bool negative = value < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[--i] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude > 0 && i > 1);
    if (negative) {
        digits[--i] = '-';
    }
    write_text(fd, digits + i);
}

// Only async-signal-safe work in here: fixed texts, write(2), and the stack
// walker that was loaded when the handler was installed.
void on_fault(int number)
{
    if (!fault_entered.test_and_set()) {
        const char* name = "Fatal signal";
        for (const FaultSignal& fault : FAULT_SIGNALS) {
            if (fault.number == number) {
                name = fault.name;
            }
        }
        for (int fd : {fault_fd, STDERR_FILENO}) {
            if (fd < 0) {
                continue;
            }
            write_text(fd, "Fatal fault: ");
            write_text(fd, name);
            write_text(fd, " (signal ");
            write_number(fd, number);
            write_text(fd, ")\n\nThread ");
            write_number(fd, static_cast<long>(::syscall(SYS_gettid)));
            write_text(fd, " (most recent call first):\n");
            void* frames[64];
            const int count = backtrace(frames, 64);
            backtrace_symbols_fd(frames, count, fd);
            write_text(fd, "\n");
        }
    }
    std::signal(number, SIG_DFL);
    ::raise(number);
}

void install_fault_capture(const fs::path& fault_path)
{
    fault_fd = ::open(fault_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The first backtrace() loads the unwinder; doing it now keeps that work
    // out of the signal handler.
    void* warm[2];
    backtrace(warm, 2);
    // A stack overflow leaves no stack for the handler: give it its own.
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fault;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const FaultSignal& fault : FAULT_SIGNALS) {
        ::sigaction(fault.number, &action, nullptr);
    }
}

#else

void install_fault_capture(const fs::path& fault_path)
{
    // Windows writes its own error report for faults; the file is still made
    // so that the logs folder looks the same everywhere.
    std::ofstream(fault_path, std::ios::app);
}

#endif

}  // namespace

void install_exception_logging(const Logger& logger, const fs::path& log_dir)
{
    static CrashCapture instance;
    {
        std::lock_guard lock(instance.mutex);
        instance.logger = logger;
        instance.crash_path = log_dir / "latest-crash.log";
        instance.main_thread = std::this_thread::get_id();
    }
    capture = &instance;
    std::terminate_handler old = std::set_terminate(on_terminate);
    if (old != on_terminate) {
        previous_terminate = old;
    }
    const fs::path fault_path = log_dir / "latest-faulthandler.log";
    install_fault_capture(fault_path);
    logger.info("Exception logging installed. crash_log=" + instance.crash_path.string() +
                " fault_log=" + fault_path.string());
}

bool exception_logging_installed()
{
    return capture != nullptr;
}

std::string current_failure_source()
{
    if (capture && std::this_thread::get_id() == capture->main_thread) {
        return "main thread";
    }
    const std::string name = platform::current_thread_name();
    return "thread " + (name.empty() ? std::string("<unknown>") : name);
}

void record_uncaught_failure(const std::string& source, const std::string& stack)
{
    if (!capture) {
        return;
    }
    std::lock_guard lock(capture->mutex);
    capture->logger.critical("Unhandled exception from " + source + ":\n" + stack);
    capture->logger.flush();
    std::ofstream crash(capture->crash_path, std::ios::binary | std::ios::trunc);
    crash << "Unhandled exception from " << source << "\n\n" << stack;
}

}  // namespace qmr
