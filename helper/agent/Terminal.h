// Terminal sessions of the agent: the user's login shell on a new pseudo-terminal, and the
// private zsh start-up folder that keeps greeting tools quiet in such a terminal.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace veldrin::helper {

namespace ZshProfile {

// The tools whose start-up greeting is suppressed while the user's .zshrc runs, in the order of
// their stubs.
inline constexpr std::array<const char*, 12> greeters = {
    "fastfetch", "neofetch", "screenfetch", "pfetch",   "macchina", "hyfetch",
    "archey",    "archey4",  "nerdfetch",   "cpufetch", "onefetch", "uwufetch"};

// The four start-up files as (file name, wanted content), each content ending in a line feed.
std::vector<std::pair<std::string, std::string>> files();

// The private start-up folder "Veldrin Helper/zsh" under the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share), after bringing its four files to the wanted content.
// None when the folder cannot be found or made, or a file cannot be written.
std::optional<std::string> directory();

}  // namespace ZshProfile

namespace Shell {

// The user's account as a terminal needs it.
struct Account {
    std::string shell;
    std::string home;
    std::string user;
};

// The account record of the real user id, with the fall-backs for missing or unusable fields.
Account account();

// The shell's environment, exactly these entries in this order. `zdotdir` is added only when
// given (the caller decides whether the shell is zsh).
std::vector<std::string> environment(const Account& account, const std::string& language,
                                     const std::string& workingDirectory,
                                     const std::optional<std::string>& zdotdir);

// "-" + the last path component of the shell: the argument that makes it a login shell.
std::string loginArgument(const std::string& shellPath);

// Requested window size clamped to what a terminal can have: rows 2 … 65,535, columns
// 10 … 65,535.
struct WindowSize {
    std::uint16_t rows;
    std::uint16_t columns;
};
WindowSize clampedWindowSize(std::int64_t columns, std::int64_t rows);

struct Started {
    int master;  // the pseudo-terminal's master side, close-on-exec
    pid_t pid;   // the shell
    // Read side of a pipe, close-on-exec, that gives the shell's wait status (an int, as
    // waitpid reports it, in this machine's byte order) once the shell has ended, then its end.
    // An end without the status means the process watching the shell was killed.
    int status;
};

// Why a shell did not start: the pseudo-terminal or a process could not be made, or the shell
// itself could not be executed (missing, not executable, a broken interpreter line).
struct StartFailure {
    int error;  // errno
    bool shellNotExecutable;
    std::string shell;
};

// Starts the user's login shell on a new pseudo-terminal in `directory` (the home folder when
// that is no folder). The shell is the session leader of that terminal. Its parent is a watching
// process, forked from this one, that does nothing but wait for the shell and write its wait
// status into `Started::status`: this process keeps no record of the session and never waits
// for the shell. Returns once the shell has been executed (or failed to be); the caller owns
// both descriptors.
std::variant<Started, StartFailure> start(const std::string& directory, std::int64_t columns,
                                          std::int64_t rows, const std::string& language);

}  // namespace Shell

}  // namespace veldrin::helper
