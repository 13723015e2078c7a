/*
 * Keeps one small text file per served volume, named after its device number, and checks claims
 * about the serving process against /proc. Writing and reading both go through isDeviceText and
 * recordDirectory first, so a malformed device or a folder that is not private ends the call
 * before a record is touched. The readers return what was written without asking whether the
 * process still lives; servesFuse answers that separately.
 */
#include "platform/mounts/VolumeRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/mounts/MountTable.h"

namespace veldrin::mounts {

namespace {

// lstat does not follow a symbolic link, so a link to a directory is refused too. Mode 0700
// passes; 0750 leaves 050 under the mask and fails.
bool isPrivateDirectory(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// A device number as the kernel writes it: digits, ':', digits.
bool isDeviceText(const std::string& device) {
    // The text becomes a file name, so nothing but digits and one colon may pass, which rules out
    // '/' and "..". "0:52" is accepted; ":52", "0:" and "0:5:2" are not.
    auto colon = device.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == device.size()) return false;
    for (std::size_t i = 0; i < device.size(); ++i) {
        if (i != colon && (device[i] < '0' || device[i] > '9')) return false;
    }
    return device.size() < 32;
}

}  // namespace

std::optional<std::string> recordDirectory(bool create) {
    const std::string uid = std::to_string(::getuid());
    const std::string runtime = "/run/user/" + uid;
    const std::string dir =
        isPrivateDirectory(runtime) ? runtime + "/veldrin-volumes" : "/tmp/veldrin-volumes-" + uid;
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    // Checked after mkdir as well, because EEXIST says nothing about who owns the existing entry
    // or what it is.
    if (!isPrivateDirectory(dir)) return std::nullopt;
    return dir;
}

bool writeRecord(const std::string& device, pid_t pid, const LinkState& state) {
    if (!isDeviceText(device)) return false;
    auto dir = recordDirectory(true);
    if (!dir) return false;
    // Written beside and renamed into place, so that a reader never sees half a record.
    const std::string path = *dir + "/" + device;
    // Carries the writer's own process id, so two processes recording the same device do not share
    // a temporary file.
    const std::string temporary = path + ".new-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << pid << "\n" << (state.offline ? "offline " : "connected ") << state.since << "\n";
        // Brings write errors such as a full disk into the stream state before it is tested. A
        // file that could not be opened is caught by the same test.
        out.flush();
        if (!out) {
            ::unlink(temporary.c_str());
            return false;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::optional<pid_t> recordedServer(const std::string& device) {
    if (!isDeviceText(device)) return std::nullopt;
    auto dir = recordDirectory(false);
    if (!dir) return std::nullopt;
    std::ifstream in(*dir + "/" + device);
    long value = 0;
    // A missing file fails the extraction as well. The upper bound keeps the cast to pid_t from
    // changing the value.
    if (!(in >> value) || value <= 0 || value > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(value);
}

std::optional<LinkState> recordedState(const std::string& device) {
    if (!isDeviceText(device)) return std::nullopt;
    auto dir = recordDirectory(false);
    if (!dir) return std::nullopt;
    std::ifstream in(*dir + "/" + device);
    long pid = 0;
    std::string word;
    LinkState state;
    // All three fields must be there: a file holding just a process id has no state, though
    // recordedServer() still reads it.
    if (!(in >> pid >> word >> state.since) || (word != "offline" && word != "connected")) {
        return std::nullopt;
    }
    state.offline = word == "offline";
    return state;
}

void eraseRecord(const std::string& device, pid_t pid) {
    // An absent record compares unequal to `pid` too. A record that another process has since
    // written for a reused device number stays.
    if (recordedServer(device) != pid) return;
    if (auto dir = recordDirectory(false)) ::unlink((*dir + "/" + device).c_str());
}

std::optional<std::string> mountDevice(const std::string& mountPoint, const std::string& type) {
    std::optional<std::string> found;
    for (const auto& entry : entries()) {
        // Later entries overwrite earlier ones: with "0:52" and then "0:60" mounted at the same
        // point, the result is "0:60".
        if (entry.on == mountPoint && entry.kernelType == type) found = entry.device;
    }
    return found;
}

bool servesFuse(pid_t pid, uid_t uid, const std::string& executable) {
    if (pid <= 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat process {};
    if (::stat(proc.c_str(), &process) != 0 || process.st_uid != uid) return false;
    struct stat running {};
    struct stat installed {};
    if (::stat((proc + "/exe").c_str(), &running) != 0 ||
        ::stat(executable.c_str(), &installed) != 0) {
        return false;
    }
    // Device and inode identify the file itself, whatever path it was started by. If a new file
    // has replaced `executable`, a process still running the old one does not match.
    if (running.st_dev != installed.st_dev || running.st_ino != installed.st_ino) return false;
    DIR* fds = ::opendir((proc + "/fd").c_str());
    if (!fds) return false;
    bool holdsFuse = false;
    while (dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.') continue;
        char target[64];
        const std::string link = proc + "/fd/" + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        // A descriptor may be closed between readdir and readlink; it is skipped.
        if (n <= 0) continue;
        // readlink adds no terminator. Longer targets are cut to 63 bytes, which still cannot
        // equal "/dev/fuse".
        target[n] = '\0';
        if (std::string(target) == "/dev/fuse") {
            holdsFuse = true;
            break;
        }
    }
    ::closedir(fds);
    return holdsFuse;
}

}  // namespace veldrin::mounts
