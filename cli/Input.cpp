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
        // Echo goes off before the prompt shows: an answer typed the moment it appears must
        // neither be echoed nor thrown away by the flush of what was typed ahead of it.
        if (secret && tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            echoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
        context.err << prompt << std::flush;
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(context.in, line));
    if (echoOff) {
        tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
        context.err << "\n";
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace veldrin::cli
