#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "cli/Command.h"

namespace veldrin::cli {

std::optional<std::string> readLine(Context& context, const std::string& prompt, bool secret) {
    const bool terminal = &context.in == &std::cin && isatty(STDIN_FILENO) == 1;
    termios saved{};
    bool echoOff = false;
    if (terminal) {
        context.err << prompt << std::flush;
        if (secret && tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            echoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(context.in, line));
    if (echoOff) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        context.err << "\n";
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace veldrin::cli
