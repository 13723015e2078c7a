#include "helper/agent/AdminBridge.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "helper/agent/AdminClient.h"
#include "helper/agent/FileSystemClient.h"
#include "helper/common/ExecLine.h"
#include "helper/common/HelperLog.h"
#include "helper/common/RootOnly.h"
#include "platform/errors/Errno.h"
#include "platform/tasks/TaskPool.h"
#include "shared/AdminProtocol.h"

extern char** environ;

namespace veldrin::agent {

namespace fs = std::filesystem;

namespace {

// The policy and the action keep the same file name in the bundle and in the system folders;
// systemFiles() and bundleFiles() differ only in the folders they put in front.
constexpr const char* kActivationName = "KX4TQ8WN2D.dev.veldrin.helper.admin.service";
constexpr const char* kPolicyName = "KX4TQ8WN2D.dev.veldrin.helper.admin.conf";
constexpr const char* kActionName = "dev.veldrin.helper.admin.policy";
constexpr const char* kPkexec = "/usr/bin/pkexec";

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// lstat looks at the name itself, so a symbolic link does not count, even one that leads to a
// regular file.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes `text` to a temporary file beside `path` and renames it over `path`, mode 0644.
std::optional<std::string> writeAtomically(const std::string& path, const std::string& text) {
    const fs::path target(path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return target.parent_path().string() + ": " + ec.message();
    // The temporary file has to be in the target's own folder, because rename replaces a file in
    // one step only within a file system. For "/a/b.conf" the pattern is "/a/.b.conf.XXXXXX";
    // mkstemp writes the real suffix into this string, so the later rename and unlink use the name
    // of the file that was created.
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX"));
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) return temporary + ": " + std::strerror(errno);
    // mkstemp creates the file with mode 0600, which would keep readers other than root out of the
    // installed file.
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    // write may take only part of the text, so each round goes on behind the bytes already
    // written. An interrupted call is repeated; another error ends the loop with ok false.
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The content goes to disk before the rename, so that a crash cannot leave the final name on a
    // file whose text was never stored.
    ok = ok && ::fsync(fd) == 0;
    // close and unlink may change errno, so the cause of a failed write is kept here. When all
    // writing went well and the rename failed, errno itself is the cause.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int cause = ok ? errno : saved;
        ::unlink(temporary.c_str());
        return path + ": " + std::strerror(cause);
    }
    return std::nullopt;
}

// A file that is already gone counts as removed, so a removal that stopped halfway can be run
// again.
std::optional<std::string> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path + ": " + std::strerror(errno);
    return std::nullopt;
}

// The system bus and polkitd notice new files by themselves; asking the bus to read its
// configuration again makes a new policy count at once. Without a system bus nothing is lost.
void reloadSystemBus() {
    try {
        auto bus = sdbus::createSystemBusConnection();
        auto proxy = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        proxy->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
    } catch (const sdbus::Error&) {
    }
}

// Runs "pkexec <helper> <argument>" and waits for its end; what it printed. pkexec asks polkit
// about this process (its parent), so the user's authentication agent shows the dialog.
std::optional<std::string> runPkexec(const std::string& helper, const char* argument,
                                     std::string& output) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the started program; the copies made below as
    // descriptors 1 and 2 do not carry the flag and stay open there.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // The agent ignores SIGCHLD; pkexec and the step start with the default.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // argv needs writable character arrays, so the strings are copied into locals that live until
    // the spawn has returned.
    std::string program = kPkexec;
    std::string step = argument;
    std::string helperCopy = helper;
    char* argv[] = {program.data(), helperCopy.data(), step.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why the message
    // below is made from the result.
    int spawned = ::posix_spawn(&pid, kPkexec, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::string(kPkexec) + ": " + std::strerror(spawned);
    }
    // The end of the output is the end of the step (pkexec becomes the step); its exit status is
    // not needed: the caller reads the outcome from the system's folders.
    char buffer[1024];
    // Reading ends only when every write end is closed, which is why the parent closed its own
    // above; otherwise this loop would wait forever.
    for (;;) {
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the limit is still read but dropped, so the child never blocks on a full
        // pipe. The size is tested before appending: with 4095 bytes held, one more block of 1024
        // still fits, giving at most 5119.
        if (output.size() < 4096) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // Success means only that the program was started and its output has ended. Whether the step
    // did its work must be asked of installed() afterwards.
    return std::nullopt;
}

}  // namespace

// ---- Registration ------------------------------------------------------------------------------

AdminRegistration::Paths AdminRegistration::systemFiles() {
    return Paths{std::string("/usr/share/dbus-1/system-services/") + kActivationName,
                 std::string("/usr/share/dbus-1/system.d/") + kPolicyName,
                 std::string("/usr/share/polkit-1/actions/") + kActionName};
}

// The activation entry names another file here than in systemFiles(). install() checks its
// ownership but does not copy it: the system's activation file is written from activationText().
AdminRegistration::Paths AdminRegistration::bundleFiles(const std::string& bundleDirectory) {
    return Paths{bundleDirectory + "/" + protocol::kAdminClientsFileName,
                 bundleDirectory + "/dbus-1/system.d/" + kPolicyName,
                 bundleDirectory + "/polkit-1/actions/" + kActionName};
}

AdminRegistration::AdminRegistration(std::string bundleDirectory)
    : bundleDirectory_(std::move(bundleDirectory)) {}

// The Exec line must stay letter for letter the one installed() looks for; if only one of the two
// is changed, a fresh registration is not recognized.
std::string AdminRegistration::activationText() const {
    return std::string("[D-BUS Service]\nName=") + protocol::kAdminBusName +
           "\nExec=" + helper::busExecWord(helper()) + " --admin\nUser=root\n";
}

// All three files must be present, and the activation file must have the exact Exec line of this
// helper. A registration made from another folder therefore reads as not installed.
bool AdminRegistration::installed() const {
    const Paths system = systemFiles();
    if (!isRegularFile(system.policy) || !isRegularFile(system.action)) return false;
    auto text = readWhole(system.activation);
    if (!text) return false;
    // Another installation's daemon does not count as this helper's.
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "Exec=" + helper::busExecWord(helper()) + " --admin") return true;
    }
    return false;
}

bool AdminRegistration::available() const {
    const Paths bundle = bundleFiles(bundleDirectory_);
    return isRegularFile(bundle.activation) && isRegularFile(bundle.policy) &&
           isRegularFile(bundle.action);
}

// Gives the first reason found, or nullopt when all four files pass. setEnabled() asks this before
// showing a dialog, and install() asks again as root.
std::optional<std::string> AdminRegistration::notRootOnly() const {
    const Paths bundle = bundleFiles(bundleDirectory_);
    for (const auto& path : {helper(), bundle.policy, bundle.action, bundle.activation}) {
        if (auto unsafe = helper::notRootOnly(path)) return unsafe;
    }
    return std::nullopt;
}

std::optional<std::string> AdminRegistration::install() const {
    const Paths bundle = bundleFiles(bundleDirectory_);
    const Paths system = systemFiles();
    // The bus would start this helper as root on every call, and the policy and the action
    // decide who may call it: a file that another user could replace would give that user root.
    if (auto unsafe = notRootOnly()) {
        return *unsafe +
               ": belongs to another user than root or others may write to it; install Veldrin "
               "first (scripts/install.sh)";
    }
    // Both texts are read before the first write, so an unreadable bundle file leaves the system
    // folders unchanged.
    auto policy = readWhole(bundle.policy);
    if (!policy) return bundle.policy + ": " + std::strerror(ENOENT);
    auto action = readWhole(bundle.action);
    if (!action) return bundle.action + ": " + std::strerror(ENOENT);
    // The activation file last: until it is in place, nothing starts the daemon.
    if (auto failed = writeAtomically(system.policy, *policy)) return failed;
    if (auto failed = writeAtomically(system.action, *action)) return failed;
    if (auto failed = writeAtomically(system.activation, activationText())) return failed;
    reloadSystemBus();
    return std::nullopt;
}

std::optional<std::string> AdminRegistration::remove() const {
    const Paths system = systemFiles();
    // The activation file first: from then on nothing starts the daemon any more.
    for (const auto& path : {system.activation, system.policy, system.action}) {
        // The first failure ends the removal and leaves the later files in place. With the
        // activation file gone, installed() already says no.
        if (auto failed = removeFile(path)) return failed;
    }
    reloadSystemBus();
    return std::nullopt;
}

// ---- Bridge ------------------------------------------------------------------------------------

AdminBridge::AdminBridge(std::string bundleDirectory, std::string requestsFile)
    : registration_(std::move(bundleDirectory)), requestsFile_(std::move(requestsFile)) {}

// A relative XDG_DATA_HOME is ignored, as is an empty one. With HOME=/home/u and no XDG_DATA_HOME
// the result is /home/u/.local/share/veldrin/admin-requested.
std::string AdminBridge::defaultRequestsFile() {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (data && *data == '/') {
        base = data;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.local/share";
    }
    return base + "/veldrin/admin-requested";
}

// The marker counts by its existence alone; status() does not read the path written into it.
// Failures to create it are ignored, and the status then reads NotRegistered instead of
// RequiresApproval.
void AdminBridge::markRequested(bool requested) const {
    if (!requested) {
        ::unlink(requestsFile_.c_str());
        return;
    }
    std::error_code ec;
    fs::create_directories(fs::path(requestsFile_).parent_path(), ec);
    std::ofstream(requestsFile_) << registration_.helper() << "\n";
}

// The order decides: a complete registration wins over a leftover marker, and missing bundle files
// win over it too, since no approval could help then.
AdminStatus AdminBridge::status() const {
    if (registration_.installed()) return AdminStatus::Enabled;
    if (!registration_.available()) return AdminStatus::NotFound;
    if (::access(requestsFile_.c_str(), F_OK) == 0) return AdminStatus::RequiresApproval;
    return AdminStatus::NotRegistered;
}

AdminStatus AdminBridge::setEnabled(bool on) {
    const AdminStatus before = status();
    const bool root = ::geteuid() == 0;
    const char* direction = on ? "an" : "ab";
    std::optional<std::string> failure;
    if (on && before != AdminStatus::Enabled) {
        if (before == AdminStatus::NotFound) {
            failure = "keine Dateien des Verwalterdienstes neben " + registration_.helper();
        } else if (auto unsafe = registration_.notRootOnly()) {
            // Nobody is asked: the registration would refuse it anyway.
            failure = *unsafe + " gehoert nicht root allein; erst installieren";
        } else if (root) {
            failure = registration_.install();
        } else {
            std::string output;
            failure = runPkexec(registration_.helper(), kRegisterArgument, output);
            // A refused dialog is no failure of runPkexec, so the folders decide. What the step
            // printed becomes the reason, with a fixed text when it printed nothing.
            if (!failure && !registration_.installed()) {
                failure = output.empty() ? std::string("nicht freigegeben") : output;
            }
            // Asked for, not approved: an administrator can still do it.
            markRequested(failure.has_value());
            if (failure) {
                helper::agentLog().error(
                    "Verwalterdienst wartet auf Freigabe; ein Verwalter kann ihn einschalten mit: "
                    "%{public}s",
                    "sudo " + helper::shellWord(registration_.helper()) + " " + kRegisterArgument);
            }
        }
    } else if (!on && before != AdminStatus::NotRegistered) {
        // Turning off also withdraws a request still waiting for approval; in that case nothing is
        // installed and no dialog is needed.
        markRequested(false);
        if (registration_.installed()) {
            if (root) {
                failure = registration_.remove();
            } else {
                std::string output;
                failure = runPkexec(registration_.helper(), kUnregisterArgument, output);
                if (!failure && registration_.installed()) {
                    failure = output.empty() ? std::string("nicht freigegeben") : output;
                }
            }
        }
    }
    if (failure)
        helper::agentLog().error("Verwalterdienst %{public}s: %{public}s", direction, *failure);
    // Read anew, so the caller gets the state that was reached and not the one that was asked for.
    return status();
}

void AdminBridge::perform(const std::string& operation, const std::vector<std::string>& paths,
                          const std::optional<std::string>& target, const std::string& prompt,
                          pid_t callerPid, const std::string& language, CodeReply reply) {
    if (status() != AdminStatus::Enabled) {
        reply(err::kENOTSUP, std::nullopt);
        return;
    }
    helper::agentLog().debug("Verwalterauftrag %{public}s: %{public}s", operation, prompt);
    // The process the dialog is shown for: the user's authentication agent answers for the
    // processes of its login session.
    const pid_t self = ::getpid();
    // The agent's own process is used when it belongs to a login session, otherwise the process
    // that made the request.
    auto subject = polkit::subjectOf(polkit::inLoginSession(self) ? self : callerPid);
    if (!subject) {
        // The caller has ended: nobody to show the dialog to.
        reply(err::kEAUTH, std::nullopt);
        return;
    }
    // The reply is shared because two places may need it: the task, and the handler below when the
    // task cannot be started.
    auto shared = std::make_shared<CodeReply>(std::move(reply));
    try {
        // The lambda takes copies of the arguments, since the references end when perform()
        // returns while the task may still be running.
        tasks::detach([shared, operation, paths, target, subject = *subject, language] {
            // Each request has its own connection; nothing of it outlives the request.
            std::unique_ptr<sdbus::IConnection> bus;
            try {
                bus = sdbus::createSystemBusConnection();
            } catch (const sdbus::Error& e) {
                helper::agentLog().error("Verwalterdienst nicht erreichbar: %{public}s", e.what());
                (*shared)(err::kEHOSTUNREACH, std::nullopt);
                return;
            }
            admin::AdminClient client(*bus);
            client.perform(operation, paths, target, subject, language, *shared);
        });
    } catch (const std::exception&) {
        (*shared)(err::kEIO, std::nullopt);
    }
}

// ---- Registration step -------------------------------------------------------------------------

std::optional<int> runRegistrationStep(const std::vector<std::string>& arguments) {
    // Every argument is looked at, so the position of the two switches does not matter and others
    // are ignored. Without either switch the result is nullopt and the caller goes on with its
    // normal start; otherwise it is the exit code: 0 done, 1 failed, 2 contradictory switches.
    bool install = false, uninstall = false;
    for (const auto& argument : arguments) {
        install = install || argument == kRegisterArgument;
        uninstall = uninstall || argument == kUnregisterArgument;
    }
    if (!install && !uninstall) return std::nullopt;
    if (install && uninstall) {
        std::fprintf(stderr, "veldrin-helper: %s and %s exclude each other\n", kRegisterArgument,
                     kUnregisterArgument);
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "veldrin-helper: %s needs root (sudo or pkexec)\n",
                     install ? kRegisterArgument : kUnregisterArgument);
        return 1;
    }
    // The files come from beside this executable, never from the arguments or the environment:
    // pkexec runs this step as root for an ordinary user.
    AdminRegistration registration(FileSystemClient::ownBundleDirectory());
    // Only installing needs the bundle files; removing works without them, so a registration can
    // still be taken away after they are gone.
    if (install && !registration.available()) {
        std::fprintf(stderr, "veldrin-helper: no admin daemon files beside %s\n",
                     registration.helper().c_str());
        return 1;
    }
    auto failure = install ? registration.install() : registration.remove();
    if (failure) {
        std::fprintf(stderr, "veldrin-helper: %s\n", failure->c_str());
        return 1;
    }
    return 0;
}

}  // namespace veldrin::agent
