/*
 * Checks whether a window can open here and, if so, loads the window library and hands control to
 * it. On systems other than Windows and macOS the check reads the display variables and tries to
 * connect to the display server's Unix socket; on those two it reports no problem. A display
 * problem ends in a message and status 1, a library that cannot be loaded in an exception, and
 * otherwise the status is what the library's function returns.
 */
#include "app/library_loader.h"

#include <cstddef>
#include <cstring>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/base/platform.h"
#include "core/logs/logging_setup.h"

#if !defined(_WIN32) && !defined(__APPLE__)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace qmr {

namespace {

using RunWindow = int (*)(const std::vector<std::string>&, const Logger&, StepLogger&);

#if !defined(_WIN32) && !defined(__APPLE__)

// Unset and empty variables both read as empty text, so the checks below treat them alike.
std::string environment_text(const char* name) { return platform::environment(name).value_or(""); }

// Connects and closes again without sending anything. A socket file left behind by a dead server
// does not count, since connecting to it fails.
bool unix_socket_answers(const std::string& path, bool abstract)
{
    // Zeroed, which supplies both the end of a path and the leading zero byte that marks an
    // abstract name.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    // Leaves room for the closing zero: where sun_path has 108 bytes, a path may have 107 and an
    // abstract name 106.
    if (path.size() + offset >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // An abstract name is as long as this length says, so passing the whole structure would add
    // trailing zeros to the name and match no server.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return answered;
}

// Whether an X server answers at `display`. Only a local display (":0",
// "unix:0.0") can be checked cheaply; any other is taken on trust.
bool x_display_answers(const std::string& display)
{
    // The last colon splits host from number: "unix:0.0" gives "unix" and "0.0", and
    // "localhost:10.0" is accepted by its host alone.
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix") {
        return true;
    }
    std::string number = display.substr(colon + 1);
    // Drops the screen, so "0.0" becomes "0"; without a dot the whole text stays. Only digits may
    // go on into the socket path.
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::string socket = "/tmp/.X11-unix/X" + number;
    return unix_socket_answers(socket, false) || unix_socket_answers(socket, true);
}

// An absolute name is the socket itself; any other lies in the runtime folder, so "wayland-0" with
// "/run/user/1000" means "/run/user/1000/wayland-0".
bool wayland_display_answers(const std::string& display)
{
    if (display.empty()) {
        return false;
    }
    if (display.front() == '/') {
        return unix_socket_answers(display, false);
    }
    const std::string runtime = environment_text("XDG_RUNTIME_DIR");
    return !runtime.empty() && unix_socket_answers(runtime + "/" + display, false);
}

// Why the window cannot open here, or nothing when it can as far as can be
// told without opening it. Without this, the widget toolkit aborts the
// process when it finds no display.
std::optional<std::string> display_problem()
{
    const std::string platform_names = environment_text("QT_QPA_PLATFORM");
    if (!platform_names.empty()) {
        // Any platform other than the two display servers (offscreen, vnc,
        // a framebuffer) needs no display.
        std::string_view rest = platform_names;
        // One entry that needs no display is enough to clear this: "xcb;offscreen" passes without
        // a check, "wayland;xcb" does not.
        bool needs_display = true;
        while (!rest.empty()) {
            const std::string_view entry = rest.substr(0, rest.find(';'));
            // Skips the entry and its semicolon. The last entry is as long as the rest, which then
            // becomes empty and ends the loop.
            rest = entry.size() < rest.size() ? rest.substr(entry.size() + 1) : std::string_view();
            // Options after a colon are not part of the name. The test below takes whatever starts
            // with "wayland", such as "wayland-egl".
            const std::string_view name = entry.substr(0, entry.find(':'));
            if (name != "xcb" && name.rfind("wayland", 0) != 0) {
                needs_display = false;
            }
        }
        if (!needs_display) {
            return std::nullopt;
        }
    }
    const std::string x_display = environment_text("DISPLAY");
    const std::string wayland_display = environment_text("WAYLAND_DISPLAY");
    if (x_display_answers(x_display) || wayland_display_answers(wayland_display)) {
        return std::nullopt;
    }
    if (x_display.empty() && wayland_display.empty()) {
        return "no display is available (DISPLAY and WAYLAND_DISPLAY are not set)";
    }
    // With both variables set, only the X display is named, although neither answered.
    return "the display " + (x_display.empty() ? wayland_display : x_display) + " does not answer";
}

#else

std::optional<std::string> display_problem() { return std::nullopt; }

#endif

}  // namespace

int start_window(const std::vector<std::string>& arguments, const Logger& logger, StepLogger& steps)
{
    if (const auto problem = display_problem()) {
        const std::string message = "Quillmore cannot open its window: " + *problem +
                                    ".\nCommands run without one: quillmore <section> <action> [--name value ...]; "
                                    "quillmore --help lists them.";
        logger.error(message);
        std::cerr << message << "\n" << std::flush;
        return 1;
    }
    // The widget layer lies beside the program; it is loaded only here.
    std::string error;
    // The function is found by name and cast, so nothing checks its signature: RunWindow has to
    // change together with the library's function.
    auto run = reinterpret_cast<RunWindow>(platform::load_program_library("quillmore_ui", "qmr_ui_run_window", error));
    if (!run) {
        throw std::runtime_error("Cannot load the window library: " + error);
    }
    return run(arguments, logger, steps);
}

}  // namespace qmr
