#include "helper/agent/Terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "platform/files/AtomicFile.h"

namespace veldrin::helper {

namespace {

namespace fs = std::filesystem;

std::string joinLines(std::initializer_list<std::string> lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// Valid UTF-8, without overlong forms or surrogates.
bool isUtf8(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned char c = *p;
        int extra;
        std::uint32_t code;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            code = (code << 6) | (*p & 0x3F);
        }
        static constexpr std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
    }
    return true;
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

std::optional<std::string> dataHome() {
    if (const char* dir = std::getenv("XDG_DATA_HOME"); dir && *dir == '/') return dir;
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.local/share";
    if (std::string home = Shell::account().home; !home.empty() && home.front() == '/')
        return home + "/.local/share";
    return std::nullopt;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace ZshProfile {

std::vector<std::pair<std::string, std::string>> files() {
    std::string zshrc = "# Veldrin Helper: laedt die eigene .zshrc, ohne Startgruss.\n";
    std::string names;
    for (const char* tool : greeters) {
        zshrc += std::string(tool) + "() { : }\n";
        names += std::string(" ") + tool;
    }
    zshrc += joinLines({
        "ZDOTDIR=\"$HOME\"",
        "# /etc/zshrc hat den Verlauf schon nach ZDOTDIR gelegt, also hierher.",
        "[[ \"$HISTFILE\" == *\"/Veldrin Helper/zsh/\"* ]] && HISTFILE=\"$HOME/.zsh_history\"",
        "[[ -r \"$HOME/.zshrc\" ]] && source \"$HOME/.zshrc\"",
        "unfunction" + names + " 2>/dev/null",
        "true",
    });
    return {
        {".zshenv", joinLines({"# Veldrin Helper: laedt die eigene .zshenv. Siehe ZshProfile.",
                               "[[ -r \"$HOME/.zshenv\" ]] && source \"$HOME/.zshenv\""})},
        {".zprofile", joinLines({"# Veldrin Helper: laedt die eigene .zprofile.",
                                 "[[ -r \"$HOME/.zprofile\" ]] && source \"$HOME/.zprofile\""})},
        {".zshrc", zshrc},
        {".zlogin", joinLines({"# Veldrin Helper: laedt die eigene .zlogin.",
                               "[[ -r \"$HOME/.zlogin\" ]] && source \"$HOME/.zlogin\""})},
    };
}

std::optional<std::string> directory() {
    auto base = dataHome();
    if (!base) return std::nullopt;
    const std::string dir = *base + "/Veldrin Helper/zsh";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
    for (const auto& [name, wanted] : files()) {
        const std::string path = dir + "/" + name;
        // A file that already holds the content is left alone, modification time included.
        if (readWhole(path) == wanted) continue;
        // Replaced in one step, so that a shell starting at the same moment reads either the old or
        // the new content, never a part.
        if (files::replaceAtomically(path, wanted, 0644) != 0) return std::nullopt;
    }
    return dir;
}

}  // namespace ZshProfile

namespace Shell {

Account account() {
    Account result;
    // The reentrant form: other threads of the agent read the account database too.
    passwd record{};
    passwd* entry = nullptr;
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    while (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &entry) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    auto usable = [](const char* text) { return text && isUtf8(text); };
    if (entry && usable(entry->pw_shell) && *entry->pw_shell) {
        result.shell = entry->pw_shell;
    } else {
        result.shell = "/bin/zsh";
    }
    if (entry && usable(entry->pw_dir)) {
        result.home = entry->pw_dir;
    } else if (const char* home = std::getenv("HOME")) {
        result.home = home;
    } else {
        result.home = "/";
    }
    if (entry && usable(entry->pw_name)) {
        result.user = entry->pw_name;
    } else if (const char* name = std::getenv("USER")) {
        result.user = name;
    }
    return result;
}

std::vector<std::string> environment(const Account& account, const std::string& language,
                                     const std::string& workingDirectory,
                                     const std::optional<std::string>& zdotdir) {
    std::vector<std::string> env = {
        "HOME=" + account.home,
        "USER=" + account.user,
        "LOGNAME=" + account.user,
        "SHELL=" + account.shell,
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        "TERM=xterm-256color",
        "COLORTERM=truecolor",
        "TERM_PROGRAM=Veldrin",
        "VELDRIN_TERMINAL=1",
        "LANG=" + language,
        "PWD=" + workingDirectory,
    };
    if (zdotdir) env.push_back("ZDOTDIR=" + *zdotdir);
    return env;
}

std::string loginArgument(const std::string& shellPath) {
    return "-" + lastComponent(shellPath);
}

WindowSize clampedWindowSize(std::int64_t columns, std::int64_t rows) {
    return WindowSize{static_cast<std::uint16_t>(std::clamp<std::int64_t>(rows, 2, 65535)),
                      static_cast<std::uint16_t>(std::clamp<std::int64_t>(columns, 10, 65535))};
}

namespace {

// What the watching process and the shell report to the starting process, one record each
// (smaller than PIPE_BUF, so written whole).
struct Report {
    enum Kind : std::int32_t { ShellPid = 1, ExecFailed = 2, ForkFailed = 3 };
    std::int32_t kind;
    std::int32_t value;
};

// How long the start waits for the shell to be executed. Executing a program takes
// milliseconds; a file system that stalls it (the shell on a stuck network mount) must not stall
// the agent's bus thread for longer. When the time passes, the shell counts as started.
constexpr int kExecWaitMs = 10'000;

// Closes every descriptor of the process except the `count` given ones (each at least 3).
// Only system calls: it runs in a child of a threaded process.
void closeAllExcept(int* keep, int count) {
    for (int i = 1; i < count; ++i) {
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
    }
    unsigned int from = 0;
    for (int i = 0; i < count; ++i) {
        if (static_cast<unsigned int>(keep[i]) > from) {
            ::close_range(from, static_cast<unsigned int>(keep[i]) - 1, 0);
        }
        from = static_cast<unsigned int>(keep[i]) + 1;
    }
    ::close_range(from, ~0U, 0);
}

// A descriptor number of at least 3, so that the standard streams can be set up without
// overwriting it; only system calls.
int aboveStandardStreams(int fd) {
    return fd >= 3 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void writeReport(int fd, Report::Kind kind, std::int32_t value) {
    const Report report{kind, value};
    while (::write(fd, &report, sizeof report) < 0 && errno == EINTR) {
    }
}

// The shell's process after the fork: every signal back to its default and none blocked (the
// agent ignores SIGCHLD, its threads may block signals; a shell must not inherit either), the
// terminal as controlling terminal and standard streams, then the shell. Only system calls.
[[noreturn]] void becomeShell(int slave, int report, int status, const char* cwd,
                              const char* shellPath, char* const* argv, char* const* envp) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(status);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    ::dup2(slave, STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close(slave);
    // A failed chdir leaves the shell where the agent is; PWD still names the requested folder.
    (void)::chdir(cwd);
    ::execve(shellPath, argv, envp);
    // Still here: the shell cannot be executed. `report` closes by itself when execve succeeds.
    writeReport(report, Report::ExecFailed, errno);
    ::_exit(127);
}

// The watching process: starts the shell, tells the starting process its pid, waits for it and
// writes its wait status. Only system calls.
[[noreturn]] void watchShell(int slave, int report, int status, const char* cwd,
                             const char* shellPath, char* const* argv, char* const* envp) {
    struct sigaction action {};
    ::sigemptyset(&action.sa_mask);
    // The shell must stay waitable (the agent ignores SIGCHLD, which would reap it unseen),
    // and a status nobody reads any more must not kill this process.
    action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &action, nullptr);
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // Nothing of the agent's stays open here: no bus connection, no other terminal.
    slave = aboveStandardStreams(slave);
    report = aboveStandardStreams(report);
    status = aboveStandardStreams(status);
    int keep[] = {slave, report, status};
    closeAllExcept(keep, 3);
    const pid_t shell = ::_Fork();
    if (shell == 0) becomeShell(slave, report, status, cwd, shellPath, argv, envp);
    ::close(slave);
    if (shell < 0) {
        writeReport(report, Report::ForkFailed, errno);
        ::_exit(1);
    }
    writeReport(report, Report::ShellPid, shell);
    ::close(report);
    int raw = 0;
    while (::waitpid(shell, &raw, 0) < 0) {
        if (errno != EINTR) ::_exit(1);
    }
    while (::write(status, &raw, sizeof raw) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// The pseudo-terminal pair, both close-on-exec, the window set.
bool openTerminal(int& master, int& slave, const winsize& window) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    if (::grantpt(master) == 0 && ::unlockpt(master) == 0) {
        slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave >= 0) {
            ::ioctl(slave, TIOCSWINSZ, &window);
            return true;
        }
    }
    const int saved = errno;
    ::close(master);
    errno = saved;
    return false;
}

struct Descriptors {
    std::vector<int> fds;
    ~Descriptors() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Hands one over: it is no longer closed here.
    int release(int fd) {
        std::replace(fds.begin(), fds.end(), fd, -1);
        return fd;
    }
    void close(int fd) { ::close(release(fd)); }
};

}  // namespace

std::variant<Started, StartFailure> start(const std::string& directory, std::int64_t columns,
                                          std::int64_t rows, const std::string& language) {
    // Everything the children need is prepared here: after the fork they may only call
    // functions that are safe in the child of a threaded process (no allocation, no locks).
    const Account user = account();
    std::error_code ec;
    const std::string workingDirectory =
        !directory.empty() && fs::is_directory(directory, ec) ? directory : user.home;
    std::optional<std::string> zdotdir;
    if (lastComponent(user.shell) == "zsh") zdotdir = ZshProfile::directory();
    const std::vector<std::string> env = environment(user, language, workingDirectory, zdotdir);
    const std::string argument = loginArgument(user.shell);

    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(argument.c_str()), nullptr};
    const char* shellPath = user.shell.c_str();
    const char* cwd = workingDirectory.c_str();

    const WindowSize size = clampedWindowSize(columns, rows);
    winsize window{};
    window.ws_row = size.rows;
    window.ws_col = size.columns;

    auto failed = [&](int error, bool shell = false) {
        return StartFailure{error, shell, user.shell};
    };
    int master = -1, slave = -1;
    if (!openTerminal(master, slave, window)) return failed(errno);
    Descriptors owned{{master, slave}};
    int report[2], status[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return failed(errno);
    owned.fds.insert(owned.fds.end(), {report[0], report[1]});
    if (::pipe2(status, O_CLOEXEC) != 0) return failed(errno);
    owned.fds.insert(owned.fds.end(), {status[0], status[1]});

    const pid_t watcher = ::fork();
    if (watcher == 0) watchShell(slave, report[1], status[1], cwd, shellPath, argv, envp.data());
    if (watcher < 0) return failed(errno);
    owned.close(slave);
    owned.close(report[1]);
    owned.close(status[1]);

    // The shell's pid, then the end of the pipe once the shell has been executed, or the reason
    // it could not be.
    std::optional<pid_t> shell;
    std::optional<int> execError, forkError;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExecWaitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd wait{report[0], POLLIN, 0};
        const int ready = left > 0 ? ::poll(&wait, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timedOut = true;  // a shell whose pid is known is taken as started
            break;
        }
        Report record{};
        const ssize_t n = ::read(report[0], &record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof record)) break;  // the end
        if (record.kind == Report::ShellPid) shell = record.value;
        if (record.kind == Report::ExecFailed) execError = record.value;
        if (record.kind == Report::ForkFailed) forkError = record.value;
    }
    if (execError) return failed(*execError, true);
    if (forkError) return failed(*forkError);
    if (!shell) return failed(timedOut ? ETIMEDOUT : EIO);
    return Started{owned.release(master), *shell, owned.release(status[0])};
}

}  // namespace Shell

}  // namespace veldrin::helper
