#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qmr::test {

struct ProcessOutput {
    int exit_code = -1;
    bool crashed = false;
    int signal = 0;
    std::string out;
    std::string err;
};

struct RunOptions {
    // Where the program's standard output goes: a pipe that is collected,
    // nowhere (closed), or a device that is always full.
    enum class Output { Collected, Closed, Full };
    Output output = Output::Collected;
    // Folder permissions hold even for root: the program runs without the
    // power to override them, as an ordinary user would.
    bool honour_file_permissions = false;
    // With a `signal`, it is sent once `awaited` has appeared on the error
    // stream, once `awaited_file` exists, or else `delay_ms` after the start.
    std::string awaited;
    std::string awaited_file;
    int delay_ms = 0;
    int signal = 0;
};

// Runs a program with byte-exact arguments (no text conversion on the way)
// and extra environment entries; collects both output streams. Exit code 126
// means the options could not be applied here.
inline ProcessOutput run_program(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::vector<std::pair<std::string, std::string>>& environment = {},
                                 const RunOptions& options = {})
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        if (options.output == RunOptions::Output::Closed) {
            close(STDOUT_FILENO);
        } else if (options.output == RunOptions::Output::Full) {
            const int full = open("/dev/full", O_WRONLY);
            if (full < 0) {
                _exit(126);
            }
            dup2(full, STDOUT_FILENO);
            close(full);
        }
        // Without this capability in the bounding set, root's program starts
        // without it and folder permissions apply.
        if (options.honour_file_permissions && geteuid() == 0 &&
            prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) {
            _exit(126);
        }
        close(out_pipe[0]);
        close(err_pipe[0]);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProcessOutput output;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&output.out, &output.err};
    int signal = options.signal;
    int open_streams = 2;
    const auto started = std::chrono::steady_clock::now();
    const auto waited_ms = [&started] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };
    const bool by_stream = !options.awaited.empty();
    const bool by_file = !options.awaited_file.empty();
    while (open_streams > 0) {
        const int ready = poll(fds, 2, signal && !by_stream ? 5 : 60000);
        if (ready < 0 || (ready == 0 && (!signal || by_stream || waited_ms() > 60000))) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buffer[8192];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_streams;
                }
            }
        }
        const bool due = by_stream ? output.err.find(options.awaited) != std::string::npos
                         : by_file ? access(options.awaited_file.c_str(), F_OK) == 0
                                   : waited_ms() >= options.delay_ms;
        if (signal && due) {
            kill(child, signal);
            signal = 0;
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        output.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        output.crashed = true;
        output.signal = WTERMSIG(status);
    }
    return output;
}

// Runs a program like run_program, and sends it SIGTERM once `awaited`
// appears on its standard error (as a user pressing Ctrl+C or a service
// manager stopping it would).
inline ProcessOutput terminate_after(const std::string& program, const std::vector<std::string>& arguments,
                                     const std::string& root, const std::string& awaited)
{
    RunOptions options;
    options.awaited = awaited;
    options.signal = SIGTERM;
    return run_program(program, arguments, {{"QMR_APP_ROOT", root}}, options);
}

}  // namespace qmr::test
