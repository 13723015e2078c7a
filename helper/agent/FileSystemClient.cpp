#include "helper/agent/FileSystemClient.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>

#include "helper/agent/Blockers.h"
#include "helper/agent/Mounts.h"
#include "helper/common/ModuleSetting.h"
#include "platform/errors/Errno.h"
#include "shared/ModuleReport.h"

extern char** environ;

namespace veldrin::agent {

namespace {

// The longest report line a module may write.
constexpr size_t kMaxReport = 64 * 1024;

// The mount points this process has made and whose mount has not finished yet (the module has
// not reported), so that a second mount of the same name never takes a folder that is about to
// be mounted on. Guarded by claimsMutex(), held for one lookup or change.
std::mutex& claimsMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<std::string>& claims() {
    static std::set<std::string> paths;
    return paths;
}
bool claimed(const std::string& path) {
    std::lock_guard lock(claimsMutex());
    return claims().count(path) != 0;
}
std::string claim(const std::string& path) {
    std::lock_guard lock(claimsMutex());
    claims().insert(path);
    return path;
}

FSError systemError(int linuxErrno) {
    const err::Code code = err::fromLinux(linuxErrno);
    return FSError{code, err::describe(code)};
}

// A folder that is ours alone: a real directory (no link), owned by us, not writable by others.
bool isPrivateDirectory(const std::string& path) {
    struct stat st {};
    // `lstat` looks at a link itself, so a link to a private folder fails the test. The mask 022
    // is write permission for group and others: mode 0755 passes, 0775 does not.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

bool ensurePrivateDirectory(const std::string& path, std::string& error) {
    // An existing folder is no error yet; the check below decides whether it may be used, since in
    // /tmp another user can have made one of the same name.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!isPrivateDirectory(path)) {
        error = path + ": not a private folder of this user";
        return false;
    }
    return true;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads up to the first line feed or the end of the stream.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        // One byte at a time, so reading stops right at the line feed and does not wait for the
        // writer to close its end.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') return line;
        // A line over the limit is cut, and its first 64 KiB are returned as the line.
        if (line.size() >= kMaxReport) break;
        line.push_back(c);
    }
    // Text that ends without a line feed still counts as a line. None means that nothing came at
    // all; a lone line feed gives an empty line instead.
    if (line.empty()) return std::nullopt;
    return line;
}

// The completion a report line tells; a line that is no report is a failure with the line as its
// description.
MountCompletion completionOf(const std::string& line) {
    MountCompletion completion;
    auto outcome = report::parse(line);
    if (!outcome) {
        completion.error = FSError{err::kEIO, line};
    } else if (outcome->mountPoint) {
        completion.mountPoint = outcome->mountPoint;
    } else {
        completion.error =
            FSError{outcome->code,
                    outcome->message.empty() ? err::describe(outcome->code) : outcome->message};
    }
    return completion;
}

// A status of -2 means that the program ran but its exit status could not be fetched;
// `unmountVolume` tells the two negative values apart.
struct SpawnResult {
    int status = -1;  // wait status, -1 when the program could not be started
    int spawnErrno = 0;
    std::string errorOutput;
};

// Runs a program to its end, with its standard error captured.
SpawnResult runCapturingErrors(const std::vector<std::string>& argv) {
    SpawnResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        result.spawnErrno = errno;
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 2 does not inherit close-on-exec, so it survives into the
    // program while both original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH for the program and returns the error number itself instead of setting
    // `errno`.
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        result.spawnErrno = rc;
        return result;
    }
    char buffer[1024];
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the limit is read and dropped. Were the reading to stop, the program could
        // block on a full pipe and never end; for the same reason the pipe is drained before
        // `waitpid`.
        if (result.errorOutput.size() < kMaxReport) result.errorOutput.append(buffer, n);
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // Reaped by the kernel (SIGCHLD ignored): the exit status is lost; judge by the table.
            status = -2;
            break;
        }
    }
    result.status = status;
    return result;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

FileSystemClient::FileSystemClient(std::string bundleDirectory)
    : bundleDirectory_(std::move(bundleDirectory)) {}

std::string FileSystemClient::ownBundleDirectory() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return self.parent_path().string();
}

bool FileSystemClient::fuseUsable() {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// None means that the bundle folder is unreadable, while an empty list means that it is readable
// but holds no executable module. A module that is present but unusable or switched off is listed
// with `enabled` false.
std::optional<std::vector<InstalledModule>> FileSystemClient::installedModules() const {
    if (!isDirectory(bundleDirectory_) || ::access(bundleDirectory_.c_str(), R_OK | X_OK) != 0) {
        return std::nullopt;
    }
    std::vector<InstalledModule> modules;
    std::string executable = bundleDirectory_ + "/" + kModuleExecutableName;
    struct stat st {};
    if (::stat(executable.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(executable.c_str(), X_OK) == 0) {
        InstalledModule module;
        module.bundleIdentifier = kModuleBundleIdentifier;
        module.executable = executable;
        module.enabled = fuseUsable() && ModuleSetting::isSwitchedOn();
        modules.push_back(module);
    }
    return modules;
}

std::optional<std::string> FileSystemClient::volumesDirectory(std::string& error) {
    // In the home folder, where file managers (GIO's list of mounts) show what is mounted, so
    // that a volume appears in their sidebar and can be ejected there.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        struct stat st {};
        if (::stat(home, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
            std::string folder = std::string(home);
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            folder += folder == "/" ? kVolumesFolderName : std::string("/") + kVolumesFolderName;
            if (!ensurePrivateDirectory(folder, error)) return std::nullopt;
            return folder;
        }
    }
    std::string runtime;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') {
        runtime = dir;
    } else if (std::string fallback = "/run/user/" + std::to_string(::getuid());
               isPrivateDirectory(fallback)) {
        runtime = fallback;
    }
    std::string folder =
        runtime.empty() ? "/tmp/veldrin-" + std::to_string(::getuid()) : runtime + "/veldrin";
    if (!ensurePrivateDirectory(folder, error)) return std::nullopt;
    return folder;
}

std::optional<std::string> FileSystemClient::makeMountPoint(const std::string& directory,
                                                            const std::string& name,
                                                            int& linuxErrno) {
    std::string safe;
    for (unsigned char c : name) {
        const bool plain = std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' ||
                           c == '@' || c == '+' || c == ',' || c == '%' || c >= 0x80;
        safe += plain ? static_cast<char>(c) : '-';
    }
    if (safe.empty()) safe = "-";
    for (int number = 1; number < 10000; ++number) {
        std::string candidate =
            directory + "/" + (number == 1 ? safe : safe + "-" + std::to_string(number));
        if (::mkdir(candidate.c_str(), 0700) == 0) return claim(candidate);
        if (errno != EEXIST) {
            linuxErrno = errno;
            return std::nullopt;
        }
        // An empty folder left behind by a volume that ended without the agent (unmounted in a
        // file manager, with fusermount3, or its module killed) is taken again, unless a mount of
        // this agent has claimed it and not finished yet. rmdir fails for anything else: a
        // folder with entries, a mount point, "." and "..".
        if (safe != "." && safe != ".." && !claimed(candidate) && ::rmdir(candidate.c_str()) == 0 &&
            ::mkdir(candidate.c_str(), 0700) == 0) {
            return claim(candidate);
        }
    }
    linuxErrno = EEXIST;
    return std::nullopt;
}

void FileSystemClient::releaseMountPoint(const std::string& mountPoint) {
    std::lock_guard lock(claimsMutex());
    claims().erase(mountPoint);
}

MountCompletion FileSystemClient::mountSingleVolume(
    const std::string& url, const std::string& volumeName, const InstalledModule& module,
    const std::vector<std::string>& environment) const {
    MountCompletion completion;
    std::string problem;
    auto directory = volumesDirectory(problem);
    if (!directory) {
        completion.error = FSError{err::kEACCES, problem};
        return completion;
    }
    int mkdirErrno = 0;
    auto mountPoint = makeMountPoint(*directory, volumeName, mkdirErrno);
    if (!mountPoint) {
        completion.error = systemError(mkdirErrno);
        return completion;
    }
    // Mounted or not, the folder is no longer about to be mounted on once this returns.
    struct Release {
        const std::string& path;
        ~Release() { releaseMountPoint(path); }
    } release{*mountPoint};

    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0) {
        completion.error = systemError(errno);
        ::rmdir(mountPoint->c_str());
        return completion;
    }
    // The module gets the write end as descriptor 3 and nothing else of ours: every other
    // descriptor of this process is close-on-exec.
    constexpr int kReportFd = 3;
    int writeEnd = ::fcntl(reportPipe[1], F_DUPFD_CLOEXEC, 10);
    ::close(reportPipe[1]);
    if (writeEnd < 0) {
        completion.error = systemError(errno);
        ::close(reportPipe[0]);
        ::rmdir(mountPoint->c_str());
        return completion;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, kReportFd);
    std::string fdText = std::to_string(kReportFd);
    std::vector<char*> argv = {const_cast<char*>(module.executable.c_str()),
                               const_cast<char*>("--report-fd"),
                               fdText.data(),
                               const_cast<char*>(url.c_str()),
                               mountPoint->data(),
                               nullptr};
    // This process's environment, with the given entries in place of those of the same name.
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        auto named = [&](const std::string& other) {
            return other.substr(0, other.find('=') + 1) == entry.substr(0, entry.find('=') + 1);
        };
        if (std::none_of(environment.begin(), environment.end(), named)) entries.emplace_back(*e);
    }
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc =
        ::posix_spawn(&pid, module.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(writeEnd);
    if (rc != 0) {
        completion.error = systemError(rc);
        ::close(reportPipe[0]);
        ::rmdir(mountPoint->c_str());
        return completion;
    }
    auto line = readLine(reportPipe[0]);
    ::close(reportPipe[0]);
    // The module's first process ends once it has reported (its child serves the volume). It is
    // not waited for: the agent ignores SIGCHLD, so the kernel reaps it.
    if (line) completion = completionOf(*line);
    if (!completion.mountPoint) ::rmdir(mountPoint->c_str());
    return completion;
}

UnmountCompletion unmountVolume(const std::string& path) {
    UnmountCompletion completion;
    if (::geteuid() == 0) {
        // With UMOUNT_NOFOLLOW a path that is a symbolic link is not followed to another mount.
        if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) != 0) completion.error = systemError(errno);
    } else {
        auto result = runCapturingErrors({"fusermount3", "-u", path});
        bool failed = false;
        if (result.status == -1) {
            completion.error = systemError(result.spawnErrno);
        } else if (result.status == -2) {
            // The exit status was lost to an ignored SIGCHLD: the mount table tells.
            failed = Mounts::isMountPoint(path, Mounts::entries());
        } else {
            failed = result.status != 0;
        }
        if (failed) {
            std::string text = trimmed(result.errorOutput);
            // Each failure of `fusermount3` gets the busy code, whatever its cause; its own
            // message, if any, tells the details.
            completion.error =
                FSError{err::kEBUSY, text.empty() ? err::describe(err::kEBUSY) : text};
        }
    }
    if (completion.error) {
        // Looked up after the failure, so the blocker may have gone by then and the field be
        // empty.
        completion.dissenter = Blockers::firstBlocker(path);
        return completion;
    }
    std::string problem;
    if (auto directory = FileSystemClient::volumesDirectory(problem)) {
        // Only a direct child of the volumes folder is removed, and `rmdir` leaves a folder that
        // is not empty. Its result is ignored, as the unmount has already succeeded.
        if (std::filesystem::path(path).parent_path() == *directory) ::rmdir(path.c_str());
    }
    return completion;
}

}  // namespace veldrin::agent
