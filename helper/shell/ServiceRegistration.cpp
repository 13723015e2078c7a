#include "helper/shell/ServiceRegistration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "shared/HelperProtocol.h"

namespace veldrin::helper {

namespace {

namespace fs = std::filesystem;

std::string ownExecutable() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

std::string dataHome() {
    if (const char* dir = std::getenv("XDG_DATA_HOME"); dir && *dir == '/') return dir;
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::string(home) + "/.local/share";
    if (passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir == '/')
        return std::string(entry->pw_dir) + "/.local/share";
    return "/";
}

std::string reason(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

// Characters after which a path needs quoting for the bus's shell-like Exec parser.
bool needsQuoting(const std::string& text) {
    return text.find_first_of(" \t\n'\"\\$`;&|<>()*?#~") != std::string::npos;
}

// The path as one word for the bus's Exec parser: single quotes (each ' written as '\''), and
// then, because the bus first reads the file as a desktop file, every backslash doubled and a
// line feed written as \n.
std::string quoted(const std::string& text) {
    if (!needsQuoting(text)) return text;
    std::string shell = "'";
    for (char c : text) {
        if (c == '\'')
            shell += "'\\''";
        else
            shell += c;
    }
    shell += "'";
    std::string out;
    for (char c : shell) {
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The value of a desktop-file line with its escapes (\s \n \t \r \\) resolved; none for any other
// escape, which makes the bus ignore the whole file.
std::optional<std::string> desktopValue(std::string_view raw) {
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            value += raw[i];
            continue;
        }
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i]) {
            case 's':
                value += ' ';
                break;
            case 'n':
                value += '\n';
                break;
            case 't':
                value += '\t';
                break;
            case 'r':
                value += '\r';
                break;
            case '\\':
                value += '\\';
                break;
            default:
                return std::nullopt;
        }
    }
    return value;
}

}  // namespace

AgentService::AgentService() : executable_(ownExecutable()) {}

AgentService::AgentService(std::string executable) : executable_(std::move(executable)) {}

std::string AgentService::servicesDirectory() {
    return dataHome() + "/dbus-1/services";
}

std::string AgentService::activationFile() {
    return servicesDirectory() + "/" + protocol::kAgentBusName + ".service";
}

std::string AgentService::activationText(const std::string& executable) {
    return std::string("[D-BUS Service]\nName=") + protocol::kAgentBusName +
           "\nExec=" + quoted(executable) + " --agent\n";
}

std::optional<std::string> AgentService::executableOf(const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view raw(text.data() + start, end - start);
        start = end + 1;
        if (raw.substr(0, 5) != "Exec=") continue;
        auto value = desktopValue(raw.substr(5));
        if (!value) return std::nullopt;
        std::string_view line(*value);
        // The first word of the command line, with the shell's quoting rules that the bus
        // applies: single quotes literal, double quotes with backslash escapes, a backslash
        // outside quotes escaping the next character.
        std::string word;
        std::size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        char quote = 0;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (quote == '\'') {
                if (c == '\'')
                    quote = 0;
                else
                    word += c;
            } else if (quote == '"') {
                if (c == '"') {
                    quote = 0;
                } else if (c == '\\' && i + 1 < line.size() &&
                           std::strchr("\"\\$`", line[i + 1]) != nullptr) {
                    word += line[++i];
                } else {
                    word += c;
                }
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '\\' && i + 1 < line.size()) {
                word += line[++i];
            } else if (c == ' ' || c == '\t' || c == '\r') {
                break;
            } else {
                word += c;
            }
        }
        if (quote != 0 || word.empty()) return std::nullopt;
        return word;
    }
    return std::nullopt;
}

ServiceStatus AgentService::status() const {
    struct stat st {};
    if (executable_.empty() || ::stat(executable_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(executable_.c_str(), X_OK) != 0) {
        return ServiceStatus::NotFound;
    }
    std::ifstream in(activationFile(), std::ios::binary);
    if (!in) return ServiceStatus::NotRegistered;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto named = executableOf(text);
    if (!named) return ServiceStatus::NotRegistered;
    // The same file under another spelling (a link, "..") counts as this executable.
    std::error_code ec;
    if (*named == executable_ || fs::equivalent(*named, executable_, ec))
        return ServiceStatus::Enabled;
    return ServiceStatus::NotRegistered;
}

std::optional<std::string> AgentService::registerAgent() const {
    // A file that starts nothing is no registration.
    if (status() == ServiceStatus::NotFound)
        return reason(executable_.empty() ? std::string("veldrin-helper") : executable_, ENOENT);
    std::string directory = servicesDirectory();
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return directory + ": " + ec.message();
    // Replaced in one step, so that a bus reading its services folder at the same moment sees
    // the old file or the new one, never a part.
    const std::string file = activationFile();
    if (int error = files::replaceAtomically(file, activationText(executable_), 0644))
        return reason(file, error);
    return std::nullopt;
}

}  // namespace veldrin::helper
