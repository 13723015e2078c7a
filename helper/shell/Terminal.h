// Terminal sessions of the agent: the user's login shell on a new pseudo-terminal, and the
// private zsh start-up folder that keeps greeting tools quiet in such a terminal.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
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
};

// Starts the user's login shell on a new pseudo-terminal in `directory` (the home folder when
// that is no folder). None when the pseudo-terminal or the process cannot be made; the reason is
// in errno. The caller owns the master descriptor; nobody waits for the shell.
std::optional<Started> start(const std::string& directory, std::int64_t columns, std::int64_t rows,
                             const std::string& language);

}  // namespace Shell

}  // namespace veldrin::helper
