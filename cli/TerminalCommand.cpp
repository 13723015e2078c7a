// veldrin terminal [DIR]: the user's login shell, started by the agent on a pseudo-terminal,
// attached to the terminal this command runs in. The command copies bytes both ways until the
// shell's side closes, passes window-size changes on, and gives the terminal back as it found it
// however it ends (the shell exits, a signal, an error).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "cli/AgentCommands.h"
#include "shared/HelperProtocol.h"

namespace veldrin::cli {
namespace {

// Signals reach the copying loop through this pipe (written from the handler, which may only
// call async-signal-safe functions).
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int signal) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// Raw mode on the standard input while it lives, when that is a terminal; the saved settings
// come back on destruction.
class RawMode {
  public:
    RawMode() {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        ::cfmakeraw(&raw);
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) active_ = true;
    }
    ~RawMode() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

  private:
    termios saved_{};
    bool active_ = false;
};

// Handlers for the signals the loop answers, replaced by the previous ones on destruction.
class SignalRoute {
  public:
    SignalRoute() {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe");
        struct sigaction action {};
        action.sa_handler = onSignal;
        ::sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    ~SignalRoute() {
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            ::sigaction(kSignals[i], &previous_[i], nullptr);
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }
    SignalRoute(const SignalRoute&) = delete;
    SignalRoute& operator=(const SignalRoute&) = delete;

    static constexpr int kSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  private:
    struct sigaction previous_[std::size(kSignals)]{};
};

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

winsize windowOf(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        size.ws_row = 24;
        size.ws_col = 80;
    }
    return size;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd wait{fd, POLLOUT, 0};
            ::poll(&wait, 1, -1);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies between the terminal and the master side until the shell's side is closed (read gives
// EIO or 0) or a terminating signal arrives; returns that signal, or 0.
int attach(int master) {
    SignalRoute route;
    RawMode raw;
    char buffer[16384];
    bool inputOpen = true;
    for (;;) {
        pollfd fds[3] = {{master, POLLIN, 0},
                         {signalPipe[0], POLLIN, 0},
                         {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (fds[1].revents & POLLIN) {
            unsigned char signal = 0;
            while (::read(signalPipe[0], &signal, 1) == 1) {
                if (signal == SIGWINCH) {
                    winsize size = windowOf(STDIN_FILENO);
                    ::ioctl(master, TIOCSWINSZ, &size);
                } else {
                    return signal;
                }
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // The end of a pseudo-terminal's output reads as EIO once the shell's side is closed.
            if (n <= 0) return 0;
            if (!writeAll(STDOUT_FILENO, buffer, static_cast<std::size_t>(n))) return 0;
        }
        if (inputOpen && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                // Input that ends (not a terminal) ends the shell's input as a typed ^D would.
                inputOpen = false;
                writeAll(master, "\x04", 1);
                continue;
            }
            if (!writeAll(master, buffer, static_cast<std::size_t>(n))) return 0;
        }
    }
}

void terminal(Context& context, const std::string& given) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string directory = given.empty() ? fs::current_path(ec).string()
                                          : fs::absolute(given, ec).lexically_normal().string();
    if (!given.empty() && !fs::is_directory(directory, ec)) {
        context.err << "veldrin: " << context.messages(Msg::TerminalNoFolder, {given}) << "\n";
    }
    const winsize size = windowOf(STDIN_FILENO);
    const char* lang = std::getenv("LANG");

    std::vector<sdbus::UnixFd> master;
    int32_t pid = 0;
    std::vector<std::string> error;
    withAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("openTerminal")
            .onInterface(protocol::kAgentInterface)
            .withArguments(directory, int64_t{size.ws_col}, int64_t{size.ws_row},
                           std::string(lang ? lang : ""))
            .storeResultsTo(master, pid, error);
    });
    if (master.size() != 1 || !master.front().isValid()) {
        throw Failure(context.messages(
            Msg::TerminalFailed, {protocol::unwrapOptional(error).value_or(std::string("?"))}));
    }
    context.out.flush();
    int signal = 0;
    {
        FdCloser closer{master.front().release()};
        signal = attach(closer.fd);
    }
    // Ended by a signal: the terminal is restored and the shell's side closed (which hangs the
    // shell up); now end the way that signal ends a program, so that the caller sees it.
    if (signal != 0) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
}

}  // namespace

void addTerminalCommand(CLI::App& app, Context& context) {
    const auto& m = context.messages;
    auto directory = std::make_shared<std::string>();
    auto* cmd = app.add_subcommand("terminal", m(Msg::TerminalDescription));
    cmd->add_option("dir", *directory, m(Msg::DirectoryOption));
    cmd->callback([&context, directory] { terminal(context, *directory); });
}

}  // namespace veldrin::cli
