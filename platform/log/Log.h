// Process-wide structured logging in the style of the unified log: a logger has a subsystem and
// a category, three levels (debug, default, error), and printf-like format texts with privacy
// markers ("%{public}s", "%{public}@", "%{bool}d", "%d", "%ld", "%f", ...).
//
// Lines go to journald when its socket exists, otherwise to standard error with a time stamp, or
// to a log file once logToFile() was called (a process without a terminal).
// Tests watch what a piece of code logged through log::Capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace veldrin::log {

enum class Level { Debug, Default, Error };

const char* levelName(Level level);

// One argument of a format text. Strings, integers, floating point and booleans.
using Arg = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

template <class T>
Arg toArg(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return Arg{value};
    } else if constexpr (std::is_floating_point_v<T>) {
        return Arg{static_cast<double>(value)};
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return Arg{static_cast<std::int64_t>(value)};
    } else if constexpr (std::is_integral_v<T>) {
        return Arg{static_cast<std::uint64_t>(value)};
    } else if constexpr (std::is_enum_v<T>) {
        return Arg{static_cast<std::int64_t>(value)};
    } else {
        return Arg{std::string(std::string_view(value))};
    }
}

// Expands a format text with its arguments. Unknown or surplus directives are kept literally,
// a missing argument renders as "<?>"; formatting never fails.
std::string format(std::string_view fmt, const std::vector<Arg>& args);

struct Line {
    Level level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class Logger {
  public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... A>
    void debug(std::string_view fmt, const A&... args) const {
        emit(Level::Debug, fmt, {toArg(args)...});
    }
    // The "default" level of the unified log (journald's notice).
    template <class... A>
    void notice(std::string_view fmt, const A&... args) const {
        emit(Level::Default, fmt, {toArg(args)...});
    }
    template <class... A>
    void error(std::string_view fmt, const A&... args) const {
        emit(Level::Error, fmt, {toArg(args)...});
    }

    void emit(Level level, std::string_view fmt, const std::vector<Arg>& args) const;

  private:
    std::string subsystem_;
    std::string category_;
};

// From now on, lines that would go to standard error are appended to the file instead. When a line
// would make the file larger than `maxBytes`, the file is renamed to "<path>.1" (replacing the
// older one) and started afresh, so the two never hold much more than 2 * maxBytes. With
// `alsoStandardError` the lines go to both. Returns false (and changes nothing) when the file
// cannot be opened.
bool logToFile(const std::string& path, std::size_t maxBytes, bool alsoStandardError = false);

// The log file of a program on a machine without a journal:
// "$XDG_STATE_HOME/veldrin/<fileName>" (default ~/.local/state/veldrin/), 1 MiB and one older
// file. Creates the folder; false when there is no home folder or the file cannot be opened.
bool logToStateFile(const std::string& fileName, bool alsoStandardError = false);

// While alive, collects every line logged in this process (by any logger, at every level),
// in addition to the normal output. Captures may nest; each sees the lines of its lifetime.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Line> lines() const;
    // Lines whose message contains the given text.
    std::vector<Line> matching(std::string_view text) const;
    void clear();

  private:
    friend class Logger;
    void add(const Line& line);
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace veldrin::log
