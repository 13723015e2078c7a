#include "tests/agent/AgentTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shared/HelperProtocol.h"

extern char** environ;

namespace veldrin::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the six X in place, so the string holds the real name afterwards. The
    // directory gets mode 0700.
    std::string pattern = fs::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The mode is set by chmod after the inner scope has closed the file, so the umask does not reduce
// it.
void writeText(const std::string& path, const std::string& text, mode_t mode) {
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

// A file that is missing or can't be opened gives an empty text, not an exception.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string buildDirectory() {
    const char* dir = std::getenv("VELDRIN_BUILD_DIR");
    if (dir && *dir) return dir;
    // Run by hand: the test lies in <build>/bin.
    return fs::path(selfExecutable()).parent_path().parent_path().string();
}

std::string binDirectory() {
    return buildDirectory() + "/bin";
}

// The kernel's link gives the full path of the running executable, however it was started. It
// serves as this test's entry among the declared clients and as the comparison value in Sitter.
std::string selfExecutable() {
    return fs::read_symlink("/proc/self/exe").string();
}

std::string testBinaryDirectory() {
    return fs::path(selfExecutable()).parent_path().string();
}

// Returns only after the daemon has reported its address, so clients can connect at once.
PrivateBus::PrivateBus(const std::vector<std::string>& serviceDirectories) : dir_("veldrin-bus") {
    // Callers of other users must reach the socket.
    ::chmod(dir_.path().c_str(), 0755);
    std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
        dir_.path() + "/socket</listen>\n  <auth>EXTERNAL</auth>\n";
    for (const auto& dir : serviceDirectories) config += "  <servicedir>" + dir + "</servicedir>\n";
    config +=
        "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    std::string configPath = dir_.path() + "/bus.conf";
    writeText(configPath, config);

    // Both pipe ends close on exec; only the copy that dup2 makes as descriptor 1 stays open in
    // the daemon.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Services started by activation inherit this descriptor, so the agent's messages end up in
    // the same log.
    posix_spawn_file_actions_addopen(&actions, 2, logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    std::string configArg = "--config-file=" + configPath;
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), configArg.data(),
                               const_cast<char*>("--nofork"),
                               const_cast<char*>("--print-address=1"), nullptr};
    int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start dbus-daemon");
    }
    // The address ends at the newline. Since the parent's write end is closed by now, a daemon
    // that exits early gives end of file here instead of a read that waits forever.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(out[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TestBundle::TestBundle(const std::vector<std::string>& clients)
    : dir_("veldrin-bundle"), services_("veldrin-services") {
    // A copy, not a link, so that the running executable really lies in this directory, beside the
    // client declaration and the module.
    fs::copy_file(binDirectory() + "/veldrin-helper", helper());
    // One executable path per line after the heading.
    std::string declaration = "# test bundle\n";
    for (const auto& client : clients) declaration += client + "\n";
    writeText(dir_.path() + "/dev.veldrin.helper.clients", declaration);
    writeText(
        services_.path() + "/KX4TQ8WN2D.dev.veldrin.helper.service",
        "[D-BUS Service]\nName=KX4TQ8WN2D.dev.veldrin.helper\nExec=" + helper() + " --agent\n");
}

void TestBundle::installModule(const std::string& executable) const {
    // create_symlink fails if the name exists, so an earlier module has to go first.
    removeModule();
    fs::create_symlink(executable, dir_.path() + "/veldrin-sftp");
}

// Removes the link and not the executable it points to. Without a module this does nothing, so
// tests may call it at any time.
void TestBundle::removeModule() const {
    std::error_code ec;
    fs::remove(dir_.path() + "/veldrin-sftp", ec);
}

// For a program that takes sleep's arguments, 1000 is a number of seconds, long enough that the
// destructor is what ends it.
Sitter::Sitter(const std::string& cwd, const std::vector<std::string>& openFiles,
               const std::string& program)
    : Sitter(cwd, openFiles, std::vector<std::string>{program, "1000"}) {}

Sitter::Sitter(const std::string& cwd, const std::vector<std::string>& openFiles,
               const std::vector<std::string>& command) {
    // posix_spawn does not search PATH, so the first word must be a path; a relative one would be
    // resolved in cwd. An empty command throws here.
    const std::string& program = command.at(0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Three files would become descriptors 20, 21 and 22, clear of the standard ones. The actions
    // run in order, so relative file names are looked up in cwd.
    int fd = 20;
    for (const auto& file : openFiles) {
        posix_spawn_file_actions_addopen(&actions, fd++, file.c_str(), O_RDONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // A group of its own, so that everything it starts ends with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose number is the child's pid, which the destructor relies on
    // when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    // Wait until the program runs (the executable is no longer this test's).
    std::string self = selfExecutable();
    // Waits at most 500 times 10 ms, about 5 seconds, and then returns without an error.
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        auto exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
        if (!ec && exe.string() != self) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The negative pid reaches the whole group. Once waitpid returns, the program itself no longer
// holds its working directory or files, so a volume it kept busy can be unmounted.
Sitter::~Sitter() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Output goes to files instead of pipes, so a child that writes a lot can't block while the parent
// waits for it. There is no time limit.
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              std::optional<uid_t> asUser) {
    TempDir dir("veldrin-run");
    std::string outPath = dir.path() + "/out", errPath = dir.path() + "/err";
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Opened before the change of user, because the directory is closed to other users; the
        // descriptors stay usable afterwards.
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
        if (asUser) {
            // The group has to change first: after setuid the process would no longer have the
            // right to do it. Status 126 marks this failure, 127 a program that could not be
            // executed.
            if (::setgid(*asUser) != 0 || ::setuid(*asUser) != 0) ::_exit(126);
        }
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult result;
    // A child ended by a signal is reported as in a shell: SIGKILL, number 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = readText(outPath);
    result.err = readText(errPath);
    return result;
}

// The proxy works on the connection held in bus_, which must outlive it.
AgentClient::AgentClient()
    : bus_(sdbus::createSessionBusConnection()),
      proxy_(sdbus::createProxy(*bus_, protocol::kAgentBusName, protocol::kAgentObjectPath)) {}

AgentClient::~AgentClient() = default;

std::string AgentClient::version() {
    std::string text;
    proxy_->callMethod("version").onInterface(protocol::kAgentInterface).storeResultsTo(text);
    return text;
}

// An empty text means that the call was answered.
std::string AgentClient::errorOfVersion() {
    try {
        version();
        return {};
    } catch (const sdbus::Error& e) {
        return e.getName();
    }
}

// Mount point and message travel as string lists and become optionals here. A refusal by the
// agent's caller check throws sdbus::Error instead of arriving as a code. The long timeout leaves
// room for a module that has to reach a server.
AgentClient::MountReply AgentClient::mount(const std::string& url) {
    std::vector<std::string> point, message;
    int32_t code = 0;
    proxy_->callMethod("mount")
        .onInterface(protocol::kAgentInterface)
        .withArguments(url)
        .withTimeout(std::chrono::seconds(120))
        .storeResultsTo(point, code, message);
    return {protocol::unwrapOptional(point), code, protocol::unwrapOptional(message)};
}

std::pair<int, std::optional<std::string>> AgentClient::unmount(const std::string& path) {
    std::vector<std::string> message;
    int32_t code = 0;
    proxy_->callMethod("unmount")
        .onInterface(protocol::kAgentInterface)
        .withArguments(path)
        .withTimeout(std::chrono::seconds(60))
        .storeResultsTo(code, message);
    return {code, protocol::unwrapOptional(message)};
}

std::vector<std::string> AgentClient::blockers(const std::string& path) {
    std::vector<std::string> lines;
    proxy_->callMethod("blockers")
        .onInterface(protocol::kAgentInterface)
        .withArguments(path)
        .withTimeout(std::chrono::seconds(60))
        .storeResultsTo(lines);
    return lines;
}

std::string AgentWorld::fakeModule() {
    return buildDirectory() + "/tests/agent/fake-veldrin-sftp";
}
std::string AgentWorld::testClient() {
    return buildDirectory() + "/tests/agent/agent_test_client";
}

AgentWorld::AgentWorld()
    : home("veldrin-home"),
      runtime("veldrin-runtime"),
      config("veldrin-config"),
      data("veldrin-data"),
      state("veldrin-state"),
      bundle({selfExecutable(), testClient(), binDirectory() + "/veldrin"}) {
    ::chmod(runtime.path().c_str(), 0700);
    fs::create_directories(applications());
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (data.path() + "/none").c_str(), 1);
    ::setenv("VELDRIN_FAKE_MODULE_LOG", fakeModuleLog().c_str(), 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
    bus = std::make_unique<PrivateBus>(std::vector<std::string>{bundle.serviceDirectory()});
}

AgentWorld::~AgentWorld() {
    // Stops the bus while the directories still exist, whatever order the members are destroyed
    // in.
    bus.reset();
}

// Asks the bus daemon itself, so the question does not start the agent as a call to its name
// would.
bool nameHasOwner(const std::string& name) {
    auto connection = sdbus::createSessionBusConnection();
    auto daemon = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    daemon->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(name)
        .storeResultsTo(owned);
    return owned;
}

}  // namespace veldrin::test
