/*
 * Starts the user's login shell on a new pseudo-terminal. Shell::start() leads: it reads the
 * account, settles the working folder, prepares the zsh startup folder where needed, builds the
 * environment and only then forks. ZshProfile writes startup files that load the user's own ones
 * with certain commands silenced. The caller gets the terminal's master descriptor and the child's
 * process id.
 */
#include "helper/shell/Terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Every line ends in a newline, the last one included.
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
            // The closing zero byte fails this test as well, so a sequence cut off at the end
            // never leads to reading past it.
            if ((*p & 0xC0) != 0x80) return false;
            code = (code << 6) | (*p & 0x3F);
        }
        // Indexed by the number of following bytes: the smallest code that needs that length. C0
        // AF gives 0x2F, below 0x80, and is refused as overlong; ED A0 80 gives 0xD800, a
        // surrogate.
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

// Each source counts only if it is an absolute path; with none, directory() gives up and the shell
// starts without ZDOTDIR.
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

// With ZDOTDIR set, zsh looks for its startup files in that folder instead of the home folder, so
// each file here has to source its counterpart from $HOME.
std::vector<std::pair<std::string, std::string>> files() {
    std::string zshrc = "# Veldrin Helper: laedt die eigene .zshrc, ohne Startgruss.\n";
    std::string names;
    // Each name becomes an empty function ahead of the user's .zshrc, so a call to it there prints
    // nothing. The same names, each with a leading space, are collected for the unfunction line,
    // which makes the real commands reachable again.
    for (const char* tool : greeters) {
        zshrc += std::string(tool) + "() { : }\n";
        names += std::string(" ") + tool;
    }
    // The order matters: ZDOTDIR and HISTFILE are put right before the user's .zshrc runs, so that
    // it sees normal values and can still change them. The closing "true" keeps a failed
    // unfunction from leaving an error status behind.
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

// Brings the folder up to date on every call. One file that cannot be written makes the whole
// result empty, because zsh would skip the user's own counterpart of a missing file.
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
    // sysconf() may return -1 when it knows no limit; 16384 bytes is then the starting size.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    // ERANGE means the buffer was too small. Doubling from 16384 reaches the limit of 1 MiB after
    // six steps; if that fails too, entry stays null and the fallbacks below apply.
    while (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &entry) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // A field that is not valid UTF-8 is treated like a missing one. The fields point into the
    // local buffer, so they are copied into strings before returning.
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

// The list is complete: nothing of this process's own environment is passed on unless it is named
// here.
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

// A leading dash in argument zero tells a shell to act as a login shell: "/bin/zsh" gives "-zsh".
std::string loginArgument(const std::string& shellPath) {
    return "-" + lastComponent(shellPath);
}

// Clamps before narrowing to 16 bits, where 65536 would turn into 0. The parameters come as
// columns, rows but the structure takes rows first: (0, 0) gives 2 rows and 10 columns.
WindowSize clampedWindowSize(std::int64_t columns, std::int64_t rows) {
    return WindowSize{static_cast<std::uint16_t>(std::clamp<std::int64_t>(rows, 2, 65535)),
                      static_cast<std::uint16_t>(std::clamp<std::int64_t>(columns, 10, 65535))};
}

// Empty only when no terminal or process could be created. A shell that cannot be executed still
// counts as started and shows up as a child ending with status 127.
std::optional<Started> start(const std::string& directory, std::int64_t columns, std::int64_t rows,
                             const std::string& language) {
    // Everything the child needs is prepared here: after the fork it may only call functions that
    // are safe in the child of a threaded process (no allocation, no locks).
    const Account user = account();
    std::error_code ec;
    // An empty, missing or non-folder path falls back to the home folder.
    const std::string workingDirectory =
        !directory.empty() && fs::is_directory(directory, ec) ? directory : user.home;
    std::optional<std::string> zdotdir;
    if (lastComponent(user.shell) == "zsh") zdotdir = ZshProfile::directory();
    const std::vector<std::string> env = environment(user, language, workingDirectory, zdotdir);
    const std::string argument = loginArgument(user.shell);

    // These pointers refer to the strings in env, which must stay alive and unchanged until the
    // child has called execve().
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

    int master = -1;
    // The child gets the terminal's other end as its standard streams and controlling terminal,
    // with the window size already set when the shell starts.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &window);
    if (pid == 0) {
        // The child: a failed chdir leaves the shell where the agent is; PWD still names the
        // requested folder.
        (void)::chdir(cwd);
        ::execve(shellPath, argv, envp.data());
        ::_exit(127);
    }
    if (pid < 0) return std::nullopt;
    // The master must not reach shells or other programs this process starts later.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    // Closing the descriptor and waiting for the child are left to the caller.
    return Started{master, pid};
}

}  // namespace Shell

}  // namespace veldrin::helper
