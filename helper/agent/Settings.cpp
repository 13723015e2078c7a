#include "helper/agent/Settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "helper/agent/FileSystemClient.h"
#include "helper/agent/Terminal.h"
#include "helper/common/HelperLog.h"
#include "platform/files/AtomicFile.h"
#include "shared/Bookmark.h"

extern char** environ;

namespace veldrin::agent::Settings {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultsSection = "Default Applications";
constexpr const char* kDesktopSuffix = ".desktop";

std::string trimmed(std::string_view s) {
    const char* space = " \t\r";
    auto begin = s.find_first_not_of(space);
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(space);
    return std::string(s.substr(begin, end - begin + 1));
}

// One line of the file with its own line end ("" for a last line without one), so that lines
// that are not ours can be written back exactly.
struct Line {
    std::string text;
    std::string end;
};

std::vector<Line> splitLines(const std::string& text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back({text.substr(start), ""});
            break;
        }
        lines.push_back({text.substr(start, nl - start), "\n"});
        start = nl + 1;
    }
    return lines;
}

// The section a header line opens, or none for other lines.
std::optional<std::string> sectionOf(const std::string& line) {
    std::string t = trimmed(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
    return t.substr(1, t.size() - 2);
}

// The value of a "key=value" line for the folder type, or none for other lines.
std::optional<std::string> folderValue(const std::string& line) {
    auto eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    if (trimmed(std::string_view(line).substr(0, eq)) != kFolderType) return std::nullopt;
    return trimmed(std::string_view(line).substr(eq + 1));
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
    return helper::Shell::account().home;
}

// Replaces the file in one step: a temporary file beside it, written and synced, renamed over it.
// A symbolic link (a dotfile manager's) is followed, so that the link stays and its target
// changes. The file keeps its permissions.
bool replaceFile(const std::string& path, const std::string& content) {
    std::error_code ec;
    std::string target = path;
    // A file (or folder) that is not there yet is made; only another failure gives up.
    const auto type = fs::symlink_status(path, ec).type();
    if (ec && type != fs::file_type::not_found) return false;
    ec.clear();
    if (type == fs::file_type::symlink) target = fs::weakly_canonical(path, ec).string();
    if (ec) return false;
    fs::create_directories(fs::path(target).parent_path(), ec);
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    return files::replaceAtomically(target, content, mode) == 0;
}

}  // namespace

ModuleStatus moduleStatus(const std::string& bundleDirectory) {
    auto modules = FileSystemClient(bundleDirectory).installedModules();
    if (!modules) return {};
    for (const auto& module : *modules) {
        if (module.bundleIdentifier == kModuleBundleIdentifier) return {true, module.enabled};
    }
    return {};
}

std::string mimeappsPath() {
    if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir && *dir == '/')
        return std::string(dir) + "/mimeapps.list";
    return homeDirectory() + "/.config/mimeapps.list";
}

std::optional<std::string> folderDefault(const std::string& text) {
    bool inDefaults = false;
    for (const auto& line : splitLines(text)) {
        if (auto section = sectionOf(line.text)) {
            inDefaults = *section == kDefaultsSection;
            continue;
        }
        if (!inDefaults) continue;
        if (auto value = folderValue(line.text)) {
            // A list; the first entry is the default.
            std::string first = trimmed(value->substr(0, value->find(';')));
            if (first.empty()) return std::nullopt;
            return first;
        }
    }
    return std::nullopt;
}

std::string withFolderDefault(const std::string& text,
                              const std::optional<std::string>& desktopEntry) {
    const std::vector<Line> lines = splitLines(text);
    const std::string ours = desktopEntry ? std::string(kFolderType) + "=" + *desktopEntry : "";
    std::string out;
    bool inDefaults = false, written = false;
    for (const auto& line : lines) {
        if (auto section = sectionOf(line.text)) {
            inDefaults = *section == kDefaultsSection;
            out += line.text + line.end;
            if (inDefaults && desktopEntry && !written) {
                // Our line goes first in the section; an older folder default below is dropped.
                if (line.end.empty()) out += "\n";
                out += ours + "\n";
                written = true;
            }
            continue;
        }
        if (inDefaults && folderValue(line.text)) continue;
        out += line.text + line.end;
    }
    if (desktopEntry && !written) {
        if (!out.empty() && out.back() != '\n') out += "\n";
        out += std::string("[") + kDefaultsSection + "]\n" + ours + "\n";
    }
    return out;
}

std::optional<std::string> fileViewer() {
    auto text = readWhole(mimeappsPath());
    if (!text) return std::nullopt;
    auto entry = folderDefault(*text);
    // Only a desktop entry's ID names an application.
    const std::string suffix = kDesktopSuffix;
    if (!entry || entry->size() <= suffix.size() ||
        entry->compare(entry->size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    return entry->substr(0, entry->size() - suffix.size());
}

bool setFileViewer(bool on) {
    const std::string path = mimeappsPath();
    auto current = readWhole(path);
    std::error_code ec;
    bool stored;
    if (!current && fs::exists(fs::symlink_status(path, ec))) {
        stored = false;  // there, but unreadable: never overwrite what cannot be kept
    } else {
        std::optional<std::string> entry;
        if (on) entry = std::string(kAppIdentifier) + kDesktopSuffix;
        const std::string text = current.value_or("");
        const std::string wanted = withFolderDefault(text, entry);
        // Nothing to change (no file and nothing to remove, or already so): the file stays.
        stored = (current && wanted == text) || (!current && !on) || replaceFile(path, wanted);
    }
    helper::agentLog().notice("Dateiansicht %{public}s: %{bool}d", on ? "Veldrin" : "Desktop",
                              stored);
    return stored;
}

bool hasFullDiskAccess() {
    // Linux has no permission of this name: a process of the user may read the user's files
    // unless a sandbox or a confinement (Flatpak, Snap, AppArmor, a private mount namespace
    // without the home folder) keeps it out. So the honest answer is whether this agent can read
    // them at all: it must be able to list the home folder and read the mount table, which is
    // what browsing and mounting need.
    bool home = false;
    if (DIR* dir = ::opendir(homeDirectory().c_str())) {
        errno = 0;
        home = ::readdir(dir) != nullptr;
        ::closedir(dir);
    }
    bool mounts = false;
    int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char c;
        mounts = ::read(fd, &c, 1) == 1;
        ::close(fd);
    }
    return home && mounts;
}

std::optional<std::vector<std::uint8_t>> fullAccess() {
    auto mark = bookmark::of("/");
    helper::agentLog().notice("Vollzugriff erteilt: %{bool}d", mark.has_value());
    if (!mark) return std::nullopt;
    return bookmark::encode(*mark);
}

bool openStatusWindow(const std::string& bundleDirectory) {
    const std::string helper = bundleDirectory + "/veldrin-helper";
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // Detached from the agent: its own session, no inherited output, and SIGCHLD ignored by the
    // agent lets the kernel reap it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(helper.c_str()), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        helper::agentLog().error("Statusfenster nicht gestartet: %{public}s", std::strerror(rc));
        return false;
    }
    return true;
}

}  // namespace veldrin::agent::Settings
