/*
 * Runs a helper program as a child process, learns its port from the first line it prints, and
 * ends it with the object. The constructor blocks until that line or end of output arrives, so
 * port() and url() can be used as soon as it returns. The render log is read separately, from a
 * file under the same root.
 */
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "free_port.h"

namespace qmr::test {

// The ComfyUI stand-in running on 127.0.0.1 for the life of this object.
class StandIn {
public:
    StandIn(const std::filesystem::path& root, const std::vector<std::string>& options = {})
    {
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            std::vector<std::string> args{QMR_STANDIN, "--root", root.string()};
            args.insert(args.end(), options.begin(), options.end());
            // These pointers refer into args, so args must not change before execv.
            std::vector<char*> argv;
            for (std::string& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        // "PORT 5000" gives 5000; a line without the prefix leaves port_ at 0.
        if (line.rfind("PORT ", 0) == 0) {
            port_ = std::stoi(line.substr(5));
        }
    }
    ~StandIn()
    {
        // pid_ stays -1 when no child was started, and kill with -1 would signal every process
        // within reach.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // A copy would stop and reap the same child twice.
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// What each render of a stand-in serving `root` received (image, size,
// length and the prompt texts reaching the samplers), one JSON text per
// render, oldest first.
inline std::vector<std::string> standin_renders(const std::filesystem::path& root)
{
    std::vector<std::string> lines;
    std::ifstream file(root / "standin-renders.jsonl");
    for (std::string line; std::getline(file, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

}  // namespace qmr::test
