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

#ifdef __GLIBCXX__
#include <cxxabi.h>
#endif

#ifndef _WIN32
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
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
// The thread that took the first fault; 0 until one does.
std::atomic<long> fault_thread{0};

struct FaultSignal {
    int number;
    const char* name;
};

constexpr FaultSignal FAULT_SIGNALS[] = {
    {SIGSEGV, "Segmentation fault"},      {SIGABRT, "Aborted"},  {SIGILL, "Illegal instruction"},
    {SIGFPE, "Floating-point exception"}, {SIGBUS, "Bus error"},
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

// Writes the calling thread's own stack, under a heading that names it, to
// each open dump target.
void dump_own_stack(const char* heading)
{
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    void* frames[64];
    const int count = backtrace(frames, 64);
    for (int fd : {fault_fd, STDERR_FILENO}) {
        if (fd < 0) {
            continue;
        }
        write_text(fd, heading);
        write_number(fd, static_cast<long>(::syscall(SYS_gettid)));
        write_text(fd, " \"");
        write_text(fd, name);
        write_text(fd, "\" (most recent call first):\n");
        backtrace_symbols_fd(frames, count, fd);
        write_text(fd, "\n");
    }
}

// Every other thread dumps its own stack when asked through this signal: a
// thread's stack can only be walked from inside that thread. The faulting
// thread asks them one at a time, so that their dumps never interleave.
int dump_signal = -1;
std::atomic<long> dump_target{0};
std::atomic<long> dump_answered{0};

void on_dump_request(int)
{
    const int saved_errno = errno;
    const long self = static_cast<long>(::syscall(SYS_gettid));
    // A stray signal, or one that comes after the asking thread gave up on
    // this one, writes nothing.
    if (dump_target.load() == self) {
        dump_own_stack("Thread ");
        dump_answered.store(self);
    }
    errno = saved_errno;
}

void pause_briefly()
{
    timespec step{0, 2 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
}

// The thread ids of this process, read from /proc with plain system calls.
// Returns how many fit into `ids`.
int list_threads(long* ids, int capacity)
{
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return 0;
    }
    int found = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long length = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        for (long offset = 0; offset < length;) {
            // struct linux_dirent64: inode, offset, record length, type, name.
            unsigned short record = 0;
            std::memcpy(&record, buffer + offset + 16, sizeof record);
            const char* name = buffer + offset + 19;
            long id = 0;
            bool digits = *name != '\0';
            for (const char* c = name; *c != '\0'; ++c) {
                if (*c < '0' || *c > '9') {
                    digits = false;
                    break;
                }
                id = id * 10 + (*c - '0');
            }
            if (record == 0) {
                break;
            }
            if (digits && found < capacity) {
                ids[found++] = id;
            }
            offset += record;
        }
    }
    ::close(dir);
    return found;
}

// Asks every other thread of the process for its stack. A thread that does
// not answer within a second (signals blocked, or stuck in the stack walker)
// is named and skipped, so a fault never hangs the process.
void dump_other_threads()
{
    if (dump_signal < 0) {
        return;
    }
    constexpr int MAX_THREADS = 512;
    constexpr int PATIENCE_STEPS = 500;  // 2 ms each
    constexpr int TOTAL_STEPS = 2500;    // at most five seconds for all
    long ids[MAX_THREADS];
    const int count = list_threads(ids, MAX_THREADS);
    const long self = static_cast<long>(::syscall(SYS_gettid));
    const long process = static_cast<long>(::getpid());
    int spent = 0;
    for (int i = 0; i < count; ++i) {
        if (ids[i] == self) {
            continue;
        }
        dump_target.store(ids[i]);
        if (::syscall(SYS_tgkill, process, ids[i], dump_signal) != 0) {
            // Ended since the listing: nothing to show.
            dump_target.store(0);
            continue;
        }
        bool answered = false;
        for (int step = 0; step < PATIENCE_STEPS && spent < TOTAL_STEPS; ++step, ++spent) {
            if (dump_answered.load() == ids[i]) {
                answered = true;
                break;
            }
            pause_briefly();
        }
        dump_target.store(0);
        if (!answered) {
            for (int fd : {fault_fd, STDERR_FILENO}) {
                if (fd >= 0) {
                    write_text(fd, "Thread ");
                    write_number(fd, ids[i]);
                    write_text(fd, " gave no stack.\n\n");
                }
            }
        }
    }
}

// Only async-signal-safe work in here and in what it calls: fixed texts,
// plain system calls, and the stack walker that was loaded when the handler
// was installed.
void on_fault(int number)
{
    const long self = static_cast<long>(::syscall(SYS_gettid));
    long first = 0;
    if (fault_thread.compare_exchange_strong(first, self)) {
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
            write_text(fd, ")\n\n");
        }
        dump_own_stack("Current thread ");
        dump_other_threads();
    } else if (first != self) {
        // Another thread faulted first and is writing the dump, which ends
        // the process; this one waits (answering its request for a stack)
        // rather than cutting the dump short.
        for (int step = 0; step < 5000; ++step) {
            pause_briefly();
        }
    }
    std::signal(number, SIG_DFL);
    ::raise(number);
}

// The highest real-time signal that nothing else in the process has claimed.
int free_realtime_signal()
{
    for (int number = SIGRTMAX; number >= SIGRTMIN; --number) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            !(current.sa_flags & SA_SIGINFO)) {
            return number;
        }
    }
    return -1;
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
    if (dump_signal < 0) {
        dump_signal = free_realtime_signal();
        if (dump_signal >= 0) {
            struct sigaction request {};
            request.sa_handler = on_dump_request;
            request.sa_flags = SA_RESTART;
            sigemptyset(&request.sa_mask);
            ::sigaction(dump_signal, &request, nullptr);
        }
    }
    struct sigaction action {};
    action.sa_handler = on_fault;
    // No SA_RESETHAND: a second thread that faults while the first writes
    // the dump waits in the handler instead of ending the process at once.
    action.sa_flags = SA_ONSTACK;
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

bool exception_logging_installed() { return capture != nullptr; }

std::string current_failure_source()
{
    if (capture && std::this_thread::get_id() == capture->main_thread) {
        return "main thread";
    }
    const std::string name = platform::current_thread_name();
    return "thread " + (name.empty() ? std::string("<unknown>") : name);
}

void run_thread_body(const std::function<void()>& body)
{
    try {
        body();
    }
#ifdef __GLIBCXX__
    catch (abi::__forced_unwind&) {
        // pthread_exit and cancellation unwind through here: not a failure,
        // and the runtime requires them to pass on.
        throw;
    }
#endif
    catch (...) {
        try {
            const std::string source = current_failure_source();
            const std::string stack = stack_text(std::current_exception());
            record_uncaught_failure(source, stack);
            // What the default handling of a thread would show.
            std::cerr << "Unhandled exception from " << source << "\n\n" << stack << std::flush;
        } catch (...) {
            // Recording itself failed (out of memory): a fixed line is all
            // that is left, and the thread still ends quietly.
            static const char LINE[] = "Unhandled exception from a worker thread; it could not be recorded.\n";
#ifndef _WIN32
            [[maybe_unused]] const auto written = ::write(STDERR_FILENO, LINE, sizeof LINE - 1);
#else
            std::fputs(LINE, stderr);
#endif
        }
    }
}

std::thread start_thread(std::string name, std::function<void()> body)
{
    return std::thread([name = std::move(name), body = std::move(body)] {
        run_thread_body([&] {
            platform::set_current_thread_name(name);
            body();
        });
    });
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
