/*
 * Turns a format text and its arguments into one line and sends it to the first output that
 * applies: journald, then the log file, then standard error. Logger::emit drives this path. It
 * hands the line to the live captures before it picks an output, so they also see debug lines that
 * are dropped later. One lock guards the list of captures and another the log file, while each
 * capture locks its own lines. The journal and debug checks run once per process, so later changes
 * to either go unnoticed.
 */
#include "platform/log/Log.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace veldrin::log {
namespace {

// The log file of a process without a terminal, when one was set.
struct LogFile {
    std::mutex mutex;
    std::string path;
    std::size_t maxBytes = 0;
    std::FILE* file = nullptr;
    bool alsoStandardError = false;
};

LogFile& logFile() {
    static LogFile* instance = new LogFile;  // outlives every logging thread
    return *instance;
}

// Appends a line to the log file; false when there is none or the line goes to standard error
// as well.
bool writeToFile(const std::string& text) {
    LogFile& log = logFile();
    std::lock_guard lock(log.mutex);
    if (!log.file) return false;
    long size = std::ftell(log.file);
    // An empty file is not rotated, so a single line longer than maxBytes is still written. With
    // maxBytes 100 and 80 bytes in the file, a line of 30 makes 110 and rotates first, while a
    // line of 20 still fits.
    if (size > 0 && static_cast<std::size_t>(size) + text.size() > log.maxBytes) {
        std::fclose(log.file);
        std::rename(log.path.c_str(), (log.path + ".1").c_str());
        log.file = std::fopen(log.path.c_str(), "a");
        // The handle is null now, so this line and later ones go to standard error until
        // logToFile() sets a new file.
        if (!log.file) return false;
    }
    std::fputs(text.c_str(), log.file);
    // Without the flush, lines would wait in the stdio buffer and be lost in a crash.
    std::fflush(log.file);
    return !log.alsoStandardError;
}

std::mutex& captureMutex() {
    static std::mutex m;
    return m;
}
// The pointers are not owned. Read or change the list only with captureMutex() held.
std::vector<Capture*>& captures() {
    static std::vector<Capture*> c;
    return c;
}

// libsystemd reports success even when nobody listens, so the socket decides.
bool journalAvailable() {
    static const bool available = [] {
        struct stat st {};
        return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
    }();
    return available;
}

bool debugToStderr() {
    static const bool on = [] {
        const char* v = std::getenv("VELDRIN_LOG_DEBUG");
        // Unset, empty and exactly "0" mean off; any other value, even "false", means on.
        return v != nullptr && *v != '\0' && std::string_view(v) != "0";
    }();
    return on;
}

// Syslog severities, as journald expects them in PRIORITY: 7 is debug, 5 notice, 3 error.
int journalPriority(Level level) {
    switch (level) {
        case Level::Debug:
            return 7;
        case Level::Default:
            return 5;
        case Level::Error:
            return 3;
    }
    return 5;
}

// The stored type decides the text more than the conversion does: a string stays as it is even
// under %d. The conversion matters only for integers, where 'f' turns 3 into "3.000000". `asBool`
// affects booleans and integers, not strings or doubles.
std::string render(const Arg& arg, char conversion, bool asBool) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                if (asBool) return v ? "true" : "false";
                return v ? "1" : "0";
            } else if constexpr (std::is_same_v<T, double>) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "%f", v);
                return buf;
            } else {
                if (asBool) return v != 0 ? "true" : "false";
                if (conversion == 'f') {
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
                    return buf;
                }
                return std::to_string(v);
            }
        },
        arg);
}

}  // namespace

const char* levelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "Debug";
        case Level::Default:
            return "Default";
        case Level::Error:
            return "Error";
    }
    return "?";
}

// Length, width and precision are read past but not applied, so "%.2f" with 1.5 gives "1.500000".
// Of the markers, only "bool" changes the result: "%{bool}d" with 1 gives "true". Directives kept
// literally use up no argument, and surplus arguments are dropped.
std::string format(std::string_view fmt, const std::vector<Arg>& args) {
    std::string out;
    out.reserve(fmt.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool asBool = false;
        if (j < fmt.size() && fmt[j] == '{') {
            auto close = fmt.find('}', j);
            // Without the closing brace the end of the directive is unknown, so the rest of the
            // text is copied as it stands.
            if (close == std::string_view::npos) {
                out.append(fmt.substr(i));
                break;
            }
            std::string_view marker = fmt.substr(j + 1, close - j - 1);
            asBool = marker == "bool";
            j = close + 1;
        }
        while (j < fmt.size() &&
               (fmt[j] == 'l' || fmt[j] == 'h' || fmt[j] == 'z' || fmt[j] == 'j' || fmt[j] == 'q' ||
                fmt[j] == '.' || (fmt[j] >= '0' && fmt[j] <= '9'))) {
            ++j;
        }
        if (j >= fmt.size()) {
            out.append(fmt.substr(i));
            break;
        }
        char conversion = fmt[j];
        // "50% off" gets here with the space as its conversion: "% " is copied and scanning goes
        // on at "off".
        if (std::string_view("sdiufx@c").find(conversion) == std::string_view::npos) {
            out.append(fmt.substr(i, j - i + 1));
            i = j;
            continue;
        }
        if (next < args.size()) {
            out += render(args[next++], conversion, asBool);
        } else {
            out += "<?>";
        }
        i = j;
    }
    return out;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::emit(Level level, std::string_view fmt, const std::vector<Arg>& args) const {
    Line line{level, subsystem_, category_, format(fmt, args)};
    {
        // Held for the whole loop, so that no Capture can be destroyed while its add() runs. The
        // order is this lock first, then the capture's own; taking them the other way round could
        // deadlock.
        std::lock_guard lock(captureMutex());
        for (Capture* c : captures()) c->add(line);
    }
    if (journalAvailable()) {
        // The message passes through "%s" so that percent signs in it are not read as directives.
        // The null pointer ends the argument list.
        sd_journal_send("MESSAGE=%s", line.message.c_str(), "PRIORITY=%d", journalPriority(level),
                        "VELDRIN_SUBSYSTEM=%s", subsystem_.c_str(), "VELDRIN_CATEGORY=%s",
                        category_.c_str(), nullptr);
        return;
    }
    // This also keeps debug lines out of the log file, not just off standard error.
    if (level == Level::Debug && !debugToStderr()) return;
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    char head[128];
    std::snprintf(head, sizeof head, "%s.%03lld %s[%d] <%s> ", stamp,
                  static_cast<long long>(millis), program_invocation_short_name,
                  static_cast<int>(::getpid()), levelName(level));
    // Built as one string and written with one stdio call, so that lines of different threads do
    // not mix.
    std::string text = head + subsystem_ + ":" + category_ + " " + line.message + "\n";
    if (!writeToFile(text)) std::fputs(text.c_str(), stderr);
}

bool logToFile(const std::string& path, std::size_t maxBytes, bool alsoStandardError) {
    // Opened before the current file is given up, so a failure leaves that one in use.
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (!file) return false;
    ::fchmod(::fileno(file), 0600);
    LogFile& log = logFile();
    std::lock_guard lock(log.mutex);
    if (log.file) std::fclose(log.file);
    log.file = file;
    log.path = path;
    log.maxBytes = maxBytes;
    log.alsoStandardError = alsoStandardError;
    return true;
}

bool logToStateFile(const std::string& fileName, bool alsoStandardError) {
    std::string state;
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory specification demands. The
    // user database is asked only when HOME is unset or empty.
    if (const char* dir = std::getenv("XDG_STATE_HOME"); dir && dir[0] == '/') {
        state = dir;
    } else {
        const char* home = std::getenv("HOME");
        passwd* entry = home && *home ? nullptr : ::getpwuid(::getuid());
        std::string base = home && *home ? home : entry && entry->pw_dir ? entry->pw_dir : "";
        if (base.empty()) return false;
        state = base + "/.local/state";
    }
    // The error is not looked at here: if the folder is missing, opening the file in logToFile()
    // fails and gives false.
    std::error_code ec;
    std::filesystem::create_directories(state + "/veldrin", ec);
    return logToFile(state + "/veldrin/" + fileName, 1024 * 1024, alsoStandardError);
}

Capture::Capture() {
    std::lock_guard lock(captureMutex());
    captures().push_back(this);
}

// Waits for an emit() that is walking the list; after that no logging thread can reach this
// object.
Capture::~Capture() {
    std::lock_guard lock(captureMutex());
    auto& all = captures();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void Capture::add(const Line& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<Line> Capture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// The comparison is case-sensitive, and an empty text matches every line.
std::vector<Line> Capture::matching(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines_) {
        if (l.message.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
}

void Capture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace veldrin::log
