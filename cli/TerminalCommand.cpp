// veldrin terminal [DIR]: the user's login shell, started by the agent on a pseudo-terminal,
// attached to the terminal this command runs in. The command copies bytes both ways until the
// shell ends, passes window-size changes on, gives the terminal back as it found it however it
// ends (the shell exits, a signal, an error), and exits with the shell's exit status.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

winsize windowOf(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) {
        size.ws_row = 24;
        size.ws_col = 80;
    }
    return size;
}

// Writes all of `data` to a descriptor that may block (the command's own output, which belongs
// to the terminal it runs in and is left in the mode it has).
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd wait{fd, POLLOUT, 0};
            ::poll(&wait, 1, 1000);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// How a session ended.
struct Ending {
    int signal = 0;                 // a terminating signal the command received
    std::optional<int> waitStatus;  // the shell's, when it was reported
    bool statusLost = false;        // the status descriptor ended without one
};

// Bytes held between a read and the write that takes them: while one side is full, the other
// is not read, so neither direction holds more than this.
constexpr std::size_t kBufferLimit = 64 * 1024;
// After the shell has closed its side of the terminal, how long its status may take to come.
constexpr int kStatusWaitMs = 5000;
// What is still shown of the terminal's output once the shell has ended (its last words; not
// what a background program it left behind goes on printing).
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;

// Reads the 4 bytes of the wait status; false at the end of the descriptor without them.
bool readStatus(int fd, Ending& ending) {
    int raw = 0;
    ssize_t n;
    do {
        n = ::read(fd, &raw, sizeof raw);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof raw)) {
        ending.waitStatus = raw;
        return true;
    }
    if (n < 0 && errno == EAGAIN) return false;
    ending.statusLost = true;
    return false;
}

// One loop moves both directions without blocking on the terminal's master side: typed bytes
// to the shell (held while the terminal takes no more), the shell's output to this terminal
// (read even while typed bytes wait). It passes window-size changes on and ends when the shell's
// side of the terminal is closed (reading the master gives EIO on Linux, or 0), when the shell
// has ended (its status arrived; what it printed last is still shown), or on a terminating
// signal.
Ending attach(int master, int statusFd) {
    SignalRoute route;
    std::optional<RawMode> raw(std::in_place);
    Ending ending;
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string toShell, toScreen;
    bool inputOpen = true, outputOpen = true;
    char buffer[16384];
    auto show = [&](const char* data, std::size_t size) {
        return writeAll(STDOUT_FILENO, data, size);
    };
    while (outputOpen && !ending.waitStatus) {
        enum { kMaster, kSignals, kInput, kOutput, kStatus, kCount };
        pollfd fds[kCount] = {};
        const short masterEvents = static_cast<short>(
            (toScreen.size() < kBufferLimit ? POLLIN : 0) | (!toShell.empty() ? POLLOUT : 0));
        fds[kMaster] = {masterEvents ? master : -1, masterEvents, 0};
        fds[kSignals] = {signalPipe[0], POLLIN, 0};
        fds[kInput] = {inputOpen && toShell.size() < kBufferLimit ? STDIN_FILENO : -1, POLLIN, 0};
        fds[kOutput] = {!toScreen.empty() ? STDOUT_FILENO : -1, POLLOUT, 0};
        fds[kStatus] = {statusFd, POLLIN, 0};
        if (::poll(fds, kCount, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[kSignals].revents & POLLIN) {
            unsigned char signal = 0;
            while (::read(signalPipe[0], &signal, 1) == 1) {
                if (signal == SIGWINCH) {
                    winsize size = windowOf(STDIN_FILENO);
                    ::ioctl(master, TIOCSWINSZ, &size);
                } else {
                    ending.signal = signal;
                    return ending;
                }
            }
        }
        if (fds[kMaster].revents & (POLLIN | POLLHUP | POLLERR)) {
            // The master is read only while there is room, and its end is seen by reading.
            if (toScreen.size() < kBufferLimit) {
                ssize_t n =
                    ::read(master, buffer, std::min(sizeof buffer, kBufferLimit - toScreen.size()));
                if (n > 0) {
                    toScreen.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    // EIO once the shell's side is closed: the end of its output.
                    outputOpen = false;
                }
            }
        }
        if (!toShell.empty() && (fds[kMaster].revents & POLLOUT)) {
            ssize_t n = ::write(master, toShell.data(), toShell.size());
            if (n > 0) {
                toShell.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                outputOpen = false;  // the terminal is gone
            }
        }
        if (fds[kInput].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::read(STDIN_FILENO, buffer,
                               std::min(sizeof buffer, kBufferLimit - toShell.size()));
            if (n > 0) {
                toShell.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // Input that ends (not a terminal) ends the shell's input as a typed ^D would.
                inputOpen = false;
                toShell += '\x04';
            }
        }
        if (fds[kOutput].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t n =
                ::write(STDOUT_FILENO, toScreen.data(), std::min(toScreen.size(), sizeof buffer));
            if (n > 0) {
                toScreen.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                // Nobody sees the output any more: the session ends, which hangs the shell up.
                ending.statusLost = true;
                return ending;
            }
        }
        if (fds[kStatus].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!readStatus(statusFd, ending) && ending.statusLost) statusFd = -1;
        }
    }
    if (!show(toScreen.data(), toScreen.size())) return ending;
    if (ending.waitStatus) {
        // The shell has ended: what it wrote is in the terminal now; show it and stop at the first
        // moment nothing more is there.
        std::size_t drained = 0;
        for (ssize_t n; drained < kDrainLimit && (n = ::read(master, buffer, sizeof buffer)) > 0;) {
            if (!show(buffer, static_cast<std::size_t>(n))) break;
            drained += static_cast<std::size_t>(n);
        }
        return ending;
    }
    // The shell's side is closed; its status follows at once (the shell has ended) or, for a shell
    // that closed its terminal and goes on, not in time. The terminal is given back first, so
    // that Ctrl-C ends the wait.
    raw.reset();
    if (statusFd >= 0) {
        ::fcntl(statusFd, F_SETFL, ::fcntl(statusFd, F_GETFL) | O_NONBLOCK);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStatusWaitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            pollfd fds[2] = {{statusFd, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                unsigned char signal = 0;
                if (::read(signalPipe[0], &signal, 1) == 1 && signal != SIGWINCH) {
                    ending.signal = signal;
                    return ending;
                }
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) &&
                (readStatus(statusFd, ending) || ending.statusLost))
                break;
        }
    }
    return ending;
}

// The exit status of the command for the shell's wait status: the shell's own, or 128 + the
// signal that ended it (as shells give it for their commands).
int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 1;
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

    std::vector<sdbus::UnixFd> master, status;
    int32_t pid = 0;
    std::vector<std::string> error;
    withAgent(context, [&](sdbus::IProxy& proxy) {
        proxy.callMethod("openTerminal")
            .onInterface(protocol::kAgentInterface)
            .withArguments(directory, int64_t{size.ws_col}, int64_t{size.ws_row},
                           std::string(lang ? lang : ""))
            .storeResultsTo(master, pid, error, status);
    });
    if (master.size() != 1 || !master.front().isValid()) {
        throw Failure(context.messages(
            Msg::TerminalFailed, {protocol::unwrapOptional(error).value_or(std::string("?"))}));
    }
    context.out.flush();
    Ending ending;
    {
        FdCloser terminalSide{master.front().release()};
        FdCloser statusSide{
            status.size() == 1 && status.front().isValid() ? status.front().release() : -1};
        ending = attach(terminalSide.fd, statusSide.fd);
    }
    // Ended by a signal: the terminal is restored and the shell's side closed (which hangs the
    // shell up); now end the way that signal ends a program, so that the caller sees it.
    if (ending.signal != 0) {
        ::signal(ending.signal, SIG_DFL);
        ::raise(ending.signal);
    }
    if (!ending.waitStatus) throw Failure(context.messages(Msg::TerminalStatusUnknown));
    const int exitStatus = exitStatusOf(*ending.waitStatus);
    if (exitStatus != 0) {
        context.out.flush();
        context.err.flush();
        std::exit(exitStatus);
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
