/*
 * Reads facts about processes from the files and links under /proc/<pid>. The link readers share
 * readLink() and keep only targets that are file-system paths, while parent() and startTime() pick
 * their numbers out of the split stat line. Each call reads afresh and keeps nothing, so two calls
 * may describe different moments, or different processes if the pid was reused in between.
 */
#include "platform/dbus/ProcessInfo.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace veldrin::proc {

namespace {

std::string procPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buffer(4096, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        // readlink cuts a long target silently and adds no terminator. Only a result shorter than
        // the buffer is surely whole; exactly 4096 bytes may be a cut one, so it is read again
        // with 8192.
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<pid_t> parsePid(const char* text) {
    pid_t value = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    // The whole text must be a number: "self", "12a", "0" and values too large for pid_t are all
    // rejected.
    if (ec != std::errc() || ptr != end || value < 1) return std::nullopt;
    return value;
}

// The fields of /proc/<pid>/stat after the command name, which is in parentheses and may itself
// contain spaces and parentheses: the last ")" ends it. Field 3 (state) is element 0.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream in(procPath(pid, "stat"));
    std::string text;
    if (!in || !std::getline(in, text)) return {};
    // For "42 (a) b) S 1 42" the last ")" is the one after "b", which leaves "S", "1", "42".
    // Searching for the first would shift every field.
    auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

// A link target that is a path in the file system, not "socket:[123]", "pipe:[4]",
// "anon_inode:..." or similar. A deleted file keeps its old path with " (deleted)" appended.
bool isFileSystemPath(const std::string& target) {
    return !target.empty() && target[0] == '/';
}

}  // namespace

std::vector<pid_t> allPIDs() {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* entry = ::readdir(dir)) {
        // This also skips the entries of /proc that are not processes, such as "meminfo".
        if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::string> currentDirectory(pid_t pid) {
    auto target = readLink(procPath(pid, "cwd"));
    if (!target || !isFileSystemPath(*target)) return std::nullopt;
    return target;
}

std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::pair<int, std::string>> found;
    std::string dirPath = procPath(pid, "fd");
    DIR* dir = ::opendir(dirPath.c_str());
    if (!dir) return {};
    while (dirent* entry = ::readdir(dir)) {
        auto fd = parsePid(entry->d_name);
        // parsePid() refuses 0, which is no process but is a valid descriptor, so it is let in
        // separately; "." and ".." still drop out.
        if (!fd && std::string_view(entry->d_name) == "0") fd = 0;
        if (!fd) continue;
        // The descriptor may be closed between the listing and this read; it is then left out.
        auto target = readLink(dirPath + "/" + entry->d_name);
        if (target && isFileSystemPath(*target)) found.emplace_back(*fd, *target);
    }
    ::closedir(dir);
    // Sorted as numbers, so descriptor 9 comes before 10; as text, "10" would come first.
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> paths;
    paths.reserve(found.size());
    for (auto& [fd, path] : found) paths.push_back(std::move(path));
    return paths;
}

std::string name(pid_t pid) {
    std::ifstream in(procPath(pid, "comm"));
    std::string text;
    if (!in || !std::getline(in, text)) return {};
    return text;
}

std::optional<pid_t> parent(pid_t pid) {
    auto fields = statFields(pid);
    // Element 1 is field 4 of stat, the parent's pid. The value may be 0, for a process without a
    // visible parent.
    if (fields.size() < 2) return std::nullopt;
    pid_t value = 0;
    auto [ptr, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> startTime(pid_t pid) {
    // starttime is field 22 of stat; element 0 here is field 3.
    auto fields = statFields(pid);
    // Field 22 is element 22 - 3 = 19, so at least 20 elements are needed.
    if (fields.size() < 20) return std::nullopt;
    std::uint64_t value = 0;
    const std::string& field = fields[19];
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<std::string> executable(pid_t pid) {
    // After the file is deleted the target ends in " (deleted)" and is returned that way, so it no
    // longer names the running file.
    auto target = readLink(procPath(pid, "exe"));
    if (!target || !isFileSystemPath(*target)) return std::nullopt;
    return target;
}

}  // namespace veldrin::proc
