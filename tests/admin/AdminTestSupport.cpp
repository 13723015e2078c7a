#include "tests/admin/AdminTestSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace veldrin::test {

namespace fs = std::filesystem;

namespace {

// Clears the immutable and append-only flags of everything below a folder, so that it can go.
void unlockTree(const std::string& path) {
    std::error_code ec;
    setFlags(path, 0);
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
        if (!entry.is_symlink()) unlockTree(entry.path().string());
    }
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
    std::string pattern = fs::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Folders of other users may lie inside.
    ::chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    unlockTree(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

TestUser::TestUser(const std::optional<std::string>& password) {
    std::random_device random;
    name_ = "vt" + std::to_string(::getpid()) + "x" + std::to_string(random() % 100000);
    home_ = "/tmp/" + name_ + "-home";
    if (runCommand({"useradd", "--create-home", "--home-dir", home_, "--shell", "/bin/sh",
                    "--user-group", name_}) != 0) {
        throw std::runtime_error("useradd failed for " + name_);
    }
    struct passwd* record = ::getpwnam(name_.c_str());
    if (!record) throw std::runtime_error("no record for " + name_);
    uid_ = record->pw_uid;
    gid_ = record->pw_gid;
    if (password) {
        std::string line = name_ + ":" + *password;
        std::string script = "echo '" + line + "' | chpasswd";
        if (runCommand({"/bin/sh", "-c", script}) != 0) throw std::runtime_error("chpasswd");
    }
}

TestUser::~TestUser() {
    unlockTree(home_);
    runCommand({"userdel", "--remove", "--force", name_});
    std::error_code ec;
    fs::remove_all(home_, ec);
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat failed: " + path);
    return st;
}

bool setFlags(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int current = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
    if (ok) {
        current = (current & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
    }
    ::close(fd);
    return ok;
}

int flagsOf(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    ::close(fd);
    return flags;
}

int runCommand(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace veldrin::test
