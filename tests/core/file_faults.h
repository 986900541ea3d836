#pragma once

// Files that misbehave, for the tests of the code that reads and writes the
// program's own files: a named pipe that no one writes to, and a file system
// that is full.

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace qmr::test {

inline void make_fifo(const std::filesystem::path& path)
{
    std::filesystem::create_directories(path.parent_path());
    ::mkfifo(path.c_str(), 0644);
}

// Runs `action` and waits at most `limit` for it. When it does not finish in
// time (a read blocked on the pipe), a writer opens and closes the pipe so
// that the blocked read ends and the test can fail instead of hanging.
template <typename Action>
bool finishes_within(Action action, std::chrono::seconds limit, const std::filesystem::path& fifo)
{
    auto done = std::async(std::launch::async, std::move(action));
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
        ::close(writer);
    }
    done.wait();
    return false;
}

// Runs `child` in a forked process and returns the text it answers; the
// child never returns into the test. "pipe failed" when no pipe can be made.
inline std::string answer_of_child(const std::function<std::string()>& child)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        return "pipe failed";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(channel[0]);
        std::string answer;
        try {
            answer = child();
        } catch (const std::exception& error) {
            answer = std::string("unexpected exception: ") + error.what();
        }
        const ssize_t ignored = ::write(channel[1], answer.data(), answer.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(channel[0], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return answer;
}

// Runs `action` in a child process that sees a small, private file system
// mounted on `folder` (which must exist), so that writes there run out of
// space. The child's answer comes back as text; "SKIP" when this machine does
// not allow a private mount (no privileges).
inline std::string run_on_small_file_system(const std::filesystem::path& folder, const std::string& size,
                                            const std::function<std::string()>& action)
{
    return answer_of_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            return "SKIP";
        }
        return action();
    });
}

}  // namespace qmr::test
