#include "tests/admin/AdminTestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

extern char** environ;

namespace veldrin::test {

namespace fs = std::filesystem;

namespace {

// Clears the immutable and append-only flags of everything below a folder, so that it can go.
void unlockTree(const std::string& path) {
    // Errors are swallowed here because this runs from destructors. The folder's own flags go
    // first, since an immutable folder refuses the removal of its entries whatever their own flags
    // are.
    std::error_code ec;
    setFlags(path, 0);
    // symlink_status looks at the link itself, so a link to a folder elsewhere is not descended
    // into.
    if (!fs::is_directory(fs::symlink_status(path, ec))) return;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
        if (!entry.is_symlink()) unlockTree(entry.path().string());
    }
}

}  // namespace

// mkdtemp replaces the six X in place, so the pattern holds the real name afterwards: prefix "a"
// and parent "/var/lib" give "/var/lib/a-" plus six characters.
ScratchDir::ScratchDir(const std::string& prefix, const std::string& parent) {
    std::string base = parent.empty() ? fs::temp_directory_path().string() : parent;
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    // Folders of other users may lie inside.
    ::chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

// Flags must be cleared before remove_all, which fails on immutable entries. The error_code
// overload reports failure without throwing out of the destructor.
ScratchDir::~ScratchDir() {
    unlockTree(path_);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {

// Test users are named "vt<pid of the test>x<number>". A test that was killed (by ctest's time
// limit, say) left its users behind: administrators with a known password, and, as members of
// the sudo group, identities that polkit's agent then offers to choose from instead of asking
// for the one password. Those of tests that no longer run are removed before a new one is made.
void removeUsersOfEndedTests() {
    std::vector<std::string> stale;
    ::setpwent();
    while (struct passwd* record = ::getpwent()) {
        const std::string name = record->pw_name;
        const auto x = name.find('x', 2);
        if (name.rfind("vt", 0) != 0 || x == std::string::npos || x == 2) continue;
        const std::string pid = name.substr(2, x - 2);
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!fs::exists("/proc/" + pid)) stale.push_back(name);
    }
    ::endpwent();
    for (const auto& name : stale) {
        const std::string home = "/tmp/" + name + "-home";
        unlockTree(home);
        runCommand({"userdel", "--remove", "--force", name});
        std::error_code ec;
        fs::remove_all(home, ec);
    }
}

}  // namespace

TestUser::TestUser(const std::optional<std::string>& password, bool administrator) {
    static std::once_flag cleaned;
    std::call_once(cleaned, removeUsersOfEndedTests);
    std::random_device random;
    name_ = "vt" + std::to_string(::getpid()) + "x" + std::to_string(random() % 100000);
    home_ = "/tmp/" + name_ + "-home";
    std::vector<std::string> command = {"useradd", "--create-home", "--home-dir",  home_,
                                        "--shell", "/bin/sh",       "--user-group"};
    if (administrator) command.insert(command.end(), {"--groups", "sudo"});
    command.push_back(name_);
    if (runCommand(command) != 0) {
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

// userdel cannot delete a home folder that still holds immutable files, so these are unlocked
// first. remove_all then takes whatever userdel left behind.
TestUser::~TestUser() {
    unlockTree(home_);
    runCommand({"userdel", "--remove", "--force", name_});
    std::error_code ec;
    fs::remove_all(home_, ec);
}

// Replaces existing content. The inner block closes the stream before the mode is set, and the
// explicit chmod makes the mode exact whatever the umask is.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A dangling link counts as existing, because lstat does not look at its target.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat failed: " + path);
    return st;
}

// O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a FIFO without
// a writer.
bool setFlags(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int current = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
    if (ok) {
        // Only the immutable and append-only bits are replaced; other inode flags stay as read.
        // Passing 0 clears both, and passing FS_APPEND_FL on an immutable file leaves it
        // append-only.
        current = (current & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
    }
    ::close(fd);
    return ok;
}

// Returns -1 on failure. That value has every bit set, so compare with -1 before testing single
// flags.
int flagsOf(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
    ::close(fd);
    return flags;
}

// Looks the program up in PATH and discards its output and errors. Returns -1 when it could not be
// started or was ended by a signal.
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

// A missing folder gives an empty list. Sorting is needed because directory order is unspecified.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemSocket = "/run/dbus/system_bus_socket";
constexpr const char* kActionFile = "/usr/share/polkit-1/actions/dev.veldrin.helper.admin.policy";

// The result points into the given strings, so they must outlive it and stay unchanged. The
// closing null is what execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Entries have the form NAME=value. The prefix compared includes the "=", so "LANG=de" replaces
// "LANG=en" but leaves "LANGUAGE=en" alone.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& entry : extra) {
        auto name = entry.substr(0, entry.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.rfind(name, 0) == 0; }),
                  env.end());
        env.push_back(entry);
    }
    return env;
}

// Connecting tells a live bus from a leftover socket file, which refuses the connection.
bool socketAnswers(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

void stop(pid_t pid) {
    // kill with 0 or -1 would signal a whole process group or every process, so an unset pid must
    // stop here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Allows 100 × 20 ms, about two seconds, for an orderly end before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

// Arguments and environment are built before the fork, leaving the child little to do before
// execve. execve does not search PATH, so argv[0] must be a path.
Child::Child(const std::vector<std::string>& argv, const Options& options) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environmentWith(options.environment);
    auto argp = pointers(args);
    auto envp = pointers(env);
    // The order matters: after setuid the process may no longer change its groups. Exit status 126
    // means the switch failed, 127 that execve did.
    auto becomeUser = [&] {
        if (options.gid) {
            ::setgroups(0, nullptr);
            if (::setgid(*options.gid) != 0) ::_exit(126);
        }
        if (options.uid && ::setuid(*options.uid) != 0) ::_exit(126);
    };
    if (options.terminal) {
        int master = -1;
        pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            becomeUser();
            ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        in_ = master;
        // A second descriptor for the same master lets the destructor close in_ and out_
        // independently.
        out_ = ::dup(master);
        return;
    }
    int input[2], output[2];
    // Close-on-exec keeps the pipe ends out of executed programs; the dup2 copies on 0, 1 and 2
    // lose the flag and survive.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(input[0], 0);
        ::dup2(output[1], 1);
        if (options.mergeErrors) ::dup2(output[1], 2);
        becomeUser();
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    // The child's ends are closed on this side by now; an open write end here would keep readUntil
    // from ever seeing the end of the output.
    in_ = input[1];
    out_ = output[0];
}

Child::~Child() {
    // Once finish has reaped the child, its pid may belong to another process and must not be
    // signalled.
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
}

void Child::write(const std::string& text) {
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("write to child failed");
    }
}

// Searches everything read since the start, so a marker that has already appeared returns true at
// once.
bool Child::readUntil(const std::string& marker, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_.find(marker) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the loop, where the deadline decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        // Zero is the end of a pipe; a terminal's master reports an error instead once the other
        // side is closed.
        if (n <= 0) return output_.find(marker) != std::string::npos;
        output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

int Child::finish(int timeoutMs) {
    // A zero byte is not expected in text output, so the search runs on to the end.
    readUntil(std::string(1, '\0'), timeoutMs);  // to the end of the output or the time limit
    // The wait has its own time limit: with 5000 ms the whole call can take about 10 seconds. On
    // -1 for lack of time the child is still running, and the destructor kills it.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

std::string buildDirectory() {
    const char* dir = std::getenv("VELDRIN_BUILD_DIR");
    if (dir && *dir) return fs::absolute(dir).string();
    // Without the variable, the folder is two levels above the running executable: "/b/bin/t"
    // gives "/b".
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

std::string testClient() {
    return buildDirectory() + "/tests/admin/admin_test_client";
}

// The declaration lies beside the copied helper, one client path per line after a comment line.
AdminBundle::AdminBundle(const std::vector<std::string>& clients) : dir_("veldrin-admin-bundle") {
    fs::copy_file(buildDirectory() + "/bin/veldrin-helper", helper());
    std::string declaration = "# test bundle\n";
    for (const auto& client : clients) declaration += client + "\n";
    writeFile(dir_ / "dev.veldrin.helper.admin.clients", declaration);
}

SystemBus::SystemBus(const std::string& helper, const std::vector<std::string>& environment,
                     bool systemFolders)
    : dir_("veldrin-system-bus") {
    ::mkdir("/run/dbus", 0755);
    // flock blocks until the previous holder lets go. Close-on-exec matters because a bus or
    // polkitd that inherited the descriptor would keep the lock held.
    lock_ = ::open("/run/dbus/veldrin-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) throw std::runtime_error("no test lock");
    // With the lock held, a socket that answers belongs to a bus outside these tests, which must
    // not be replaced. A dead socket file is unlinked next, as it would block the new bus from
    // binding.
    if (socketAnswers(kSystemSocket)) {
        throw std::runtime_error("a system bus is running already on " +
                                 std::string(kSystemSocket));
    }
    ::unlink(kSystemSocket);

    std::string services = dir_ / "services";
    fs::create_directory(services);
    writeFile(services + "/KX4TQ8WN2D.dev.veldrin.helper.admin.service",
              "[D-BUS Service]\nName=KX4TQ8WN2D.dev.veldrin.helper.admin\nExec=" + helper +
                  " --admin\nUser=root\n");
    std::string policy =
        buildDirectory() + "/bin/dbus-1/system.d/KX4TQ8WN2D.dev.veldrin.helper.admin.conf";
    std::string policies = "  <include>" + policy + "</include>\n";
    if (systemFolders) {
        services = "/usr/share/dbus-1/system-services";
        policies = "  <includedir>/usr/share/dbus-1/system.d</includedir>\n";
    }
    // By default everybody may connect, send and receive, but own no name. The included policies
    // come last because later rules override earlier ones within the same context.
    writeFile(dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n  <type>system</type>\n"
              "  <listen>unix:path=" +
                  std::string(kSystemSocket) +
                  "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <servicedir>" +
                  services +
                  "</servicedir>\n"
                  "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                  "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                  "    <deny own=\"*\"/>\n  </policy>\n"
                  "  <policy user=\"polkitd\">\n"
                  "    <allow own=\"org.freedesktop.PolicyKit1\"/>\n  </policy>\n"
                  "  <policy user=\"root\">\n"
                  "    <allow own=\"org.freedesktop.PolicyKit1\"/>\n  </policy>\n" +
                  policies + "</busconfig>\n");

    // An action file already present is left alone, and the flag makes the destructor delete only
    // a copy made here.
    if (!systemFolders && !exists(kActionFile)) {
        fs::copy_file(buildDirectory() + "/bin/polkit-1/actions/dev.veldrin.helper.admin.policy",
                      kActionFile);
        installedAction_ = true;
    }

    std::vector<std::string> env = environmentWith(environment);
    auto envp = pointers(env);
    std::string logPath = dir_ / "bus.log";
    bus_ = ::fork();
    if (bus_ == 0) {
        // The bus and polkitd write to the same log, so both open it in append mode to avoid
        // overwriting each other.
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log, 2);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        std::string config = "--config-file=" + (dir_ / "bus.conf");
        // Staying in the foreground keeps the forked pid valid for stop().
        std::vector<std::string> args = {"/usr/bin/dbus-daemon", config, "--nofork"};
        auto argp = pointers(args);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    // Waits up to 250 × 20 ms, about five seconds. If the bus does not come up, the polkitd check
    // below is what throws.
    for (int i = 0; i < 250 && !socketAnswers(kSystemSocket); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // polkitd needs the bus to claim its name, so it is started after the wait above.
    polkitd_ = ::fork();
    if (polkitd_ == 0) {
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::vector<std::string> args = {"/usr/lib/polkit-1/polkitd", "--no-debug"};
        auto argp = pointers(args);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    for (int i = 0; i < 250 && !hasOwner("org.freedesktop.PolicyKit1"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!hasOwner("org.freedesktop.PolicyKit1")) throw std::runtime_error("polkitd did not start");
}

SystemBus::~SystemBus() {
    // The admin daemon, if it runs, ends with the bus.
    stop(polkitd_);
    stop(bus_);
    ::unlink(kSystemSocket);
    if (installedAction_) ::unlink(kActionFile);
    // The lock is released last, so the next test finds neither this socket nor this action file.
    if (lock_ >= 0) ::close(lock_);
}

// The file is moved within dir_, out of the folder the bus reads, so its content is kept for the
// way back. Repeating a call changes nothing, as the rename then finds no source.
void SystemBus::setDaemonInstalled(bool installed) {
    std::string file = dir_ / "services/KX4TQ8WN2D.dev.veldrin.helper.admin.service";
    std::string away = dir_ / "KX4TQ8WN2D.dev.veldrin.helper.admin.service";
    if (installed) {
        ::rename(away.c_str(), file.c_str());
    } else {
        ::rename(file.c_str(), away.c_str());
    }
    // The bus reads its activation folder again when asked to.
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto proxy =
            sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        proxy->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
    } catch (const sdbus::Error&) {
    }
}

// NameHasOwner does not activate the service, so asking about the daemon does not start it. Any
// bus error counts as "no owner", which lets the constructor poll while polkitd is starting.
bool SystemBus::hasOwner(const std::string& name) const {
    try {
        auto connection = sdbus::createSystemBusConnection();
        auto proxy =
            sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        bool owned = false;
        proxy->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(owned);
        return owned;
    } catch (const sdbus::Error&) {
        return false;
    }
}

}  // namespace veldrin::test
