/*
 * Decides whether a caller on the bus may be served. The caller's unique bus name is turned into a
 * user and process id by asking the bus daemon, the process id into an executable path through
 * /proc, and that path is looked up in the declared list. Any step that yields nothing refuses the
 * caller.
 */
#include "platform/dbus/PeerCheck.h"

#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/dbus/ProcessInfo.h"

namespace veldrin::dbus {

namespace {

// realpath follows symbolic links and needs the file to exist, so a missing file yields none.
std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

// Stripping "\r" as well lets a declaration with CRLF line ends work.
std::string trimmed(const std::string& text) {
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

ClientDeclaration::ClientDeclaration(std::vector<std::string> executables) {
    for (const auto& entry : executables) {
        // Paths are resolved once, here: a file created or a link changed later is not noticed by
        // this object.
        if (auto path = resolved(entry)) executables_.push_back(*path);
    }
}

ClientDeclaration ClientDeclaration::load(const std::string& file) {
    std::ifstream in(file);
    if (!in) return {};
    std::filesystem::path base = std::filesystem::path(file).parent_path();
    std::vector<std::string> entries;
    for (std::string line; std::getline(in, line);) {
        line = trimmed(line);
        // Tested after trimming, so an indented "#" also starts a comment; a "#" further along
        // belongs to the path.
        if (line.empty() || line[0] == '#') continue;
        std::filesystem::path entry(line);
        // In "/opt/x/clients", the line "bin/tool" becomes "/opt/x/bin/tool".
        entries.push_back(entry.is_absolute() ? entry.string() : (base / entry).string());
    }
    return ClientDeclaration(std::move(entries));
}

bool ClientDeclaration::declares(const std::string& executable) const {
    auto path = resolved(executable);
    if (!path) return false;
    for (const auto& declared : executables_) {
        if (declared == *path) return true;
    }
    return false;
}

PeerCheck::PeerCheck(sdbus::IConnection& bus, ClientDeclaration clients)
    : daemon_(sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus")),
      clients_(std::move(clients)),
      ownUid_(::getuid()) {}

PeerCheck::~PeerCheck() = default;

std::optional<Credentials> PeerCheck::credentials(const std::string& sender) const {
    try {
        std::map<std::string, sdbus::Variant> reply;
        daemon_->callMethod("GetConnectionCredentials")
            .onInterface("org.freedesktop.DBus")
            .withArguments(sender)
            .storeResultsTo(reply);
        auto uid = reply.find("UnixUserID");
        auto pid = reply.find("ProcessID");
        // Both must be present: a default Credentials holds uid 0, which would read as root.
        if (uid == reply.end() || pid == reply.end()) return std::nullopt;
        Credentials result;
        result.uid = static_cast<uid_t>(uid->second.get<uint32_t>());
        result.pid = static_cast<pid_t>(pid->second.get<uint32_t>());
        return result;
    } catch (const std::exception&) {
        // An error reply arrives as an exception; turning it into none is what keeps admits() from
        // throwing.
        return std::nullopt;
    }
}

bool PeerCheck::admits(const std::string& sender) const {
    auto before = credentials(sender);
    // The pid is cast from an unsigned value, so a huge one could turn negative; it is refused
    // here along with 0.
    if (!before || before->uid != ownUid_ || before->pid < 1) return false;
    pid_t pid = before->pid;
    // The executable is read between two readings of the start time, and the connection is asked
    // for again afterwards: if the caller had ended and its pid been given to another process,
    // either the start times differ or the connection is gone.
    auto startedBefore = proc::startTime(pid);
    auto executable = proc::executable(pid);
    auto startedAfter = proc::startTime(pid);
    if (!startedBefore || !executable || !startedAfter || *startedBefore != *startedAfter) {
        return false;
    }
    auto after = credentials(sender);
    if (!after || after->pid != pid || after->uid != before->uid) return false;
    return clients_.declares(*executable);
}

}  // namespace veldrin::dbus
