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

#include "helper/common/ExecLine.h"
#include "platform/files/AtomicFile.h"
#include "shared/HelperProtocol.h"

namespace veldrin::helper {

namespace {

namespace fs = std::filesystem;

// An unreadable link gives an empty path, which status() reports as NotFound.
std::string ownExecutable() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

// Only absolute paths count; an empty or relative value falls through to the next source.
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
           "\nExec=" + busExecWord(executable) + " --agent\n";
}

std::optional<std::string> AgentService::executableOf(const std::string& text) {
    return busExecProgram(text);
}

ServiceStatus AgentService::status() const {
    struct stat st {};
    // A directory can pass the X_OK test as well, so the file type is tested too.
    if (executable_.empty() || ::stat(executable_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(executable_.c_str(), X_OK) != 0) {
        return ServiceStatus::NotFound;
    }
    std::ifstream in(activationFile(), std::ios::binary);
    // A file that cannot be opened counts the same as a missing one.
    if (!in) return ServiceStatus::NotRegistered;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto named = executableOf(text);
    if (!named) return ServiceStatus::NotRegistered;
    // The same file under another spelling (a link, "..") counts as this executable.
    std::error_code ec;
    // Equal strings settle it without touching the disk; with the error code, a path that does not
    // exist yields false instead of an exception.
    if (*named == executable_ || fs::equivalent(*named, executable_, ec))
        return ServiceStatus::Enabled;
    return ServiceStatus::NotRegistered;
}

// Writes even when the file already names this executable; nullopt means success.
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
    // A non-zero result is an errno value, which reason() turns into text.
    if (int error = files::replaceAtomically(file, activationText(executable_), 0644))
        return reason(file, error);
    return std::nullopt;
}

}  // namespace veldrin::helper
