// The report line of the file-system module: once its activation is decided, veldrin-sftp writes
// one line to the program that started it (the agent, through --report-fd) and to its own waiting
// parent process (when it goes to the background):
//     "OK <mount point>"         mounted there
//     "ERR <code> <message>"     failed; the code is of the system's error numbering (not 0)
// followed by a line feed. The mount point and the message are the rest of the line as they are.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/Errno.h"

namespace veldrin::report {

inline constexpr std::string_view kMounted = "OK ";
inline constexpr std::string_view kFailed = "ERR ";

// The line without its line feed.
inline std::string mounted(const std::string& mountPoint) {
    return std::string(kMounted) + mountPoint;
}
inline std::string failed(err::Code code, const std::string& message) {
    return std::string(kFailed) + std::to_string(code.value()) + " " + message;
}

struct Outcome {
    std::optional<std::string> mountPoint;  // set when mounted
    err::Code code;                         // set (not 0) when failed
    std::string message;                    // of a failure; may be empty
};

// The outcome a line (without its line feed) reports; none when it is no report line: another
// start, no mount point, or a code that is no number other than 0.
inline std::optional<Outcome> parse(std::string_view line) {
    if (line.substr(0, kMounted.size()) == kMounted && line.size() > kMounted.size()) {
        return Outcome{std::string(line.substr(kMounted.size())), err::Code{}, {}};
    }
    if (line.substr(0, kFailed.size()) != kFailed) return std::nullopt;
    std::string_view rest = line.substr(kFailed.size());
    const auto space = rest.find(' ');
    const std::string_view codeText = rest.substr(0, space);
    int number = 0;
    auto [end, ec] = std::from_chars(codeText.data(), codeText.data() + codeText.size(), number);
    if (ec != std::errc() || end != codeText.data() + codeText.size() || number == 0) {
        return std::nullopt;
    }
    const std::string_view message =
        space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return Outcome{std::nullopt, err::fromWire(number), std::string(message)};
}

}  // namespace veldrin::report
