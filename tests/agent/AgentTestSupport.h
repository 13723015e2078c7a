// Support for the agent's tests: a private session bus with its own services folder, a bundle
// folder with a copy of the helper, child processes that sit in a folder, and a client of the
// agent's interface.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sdbus {
class IConnection;
class IProxy;
}  // namespace sdbus

namespace veldrin::test {

// A fresh temporary folder, removed with the object.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "veldrin-agent-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string readText(const std::string& path);

// A dbus-daemon of type session that activates services from the given folders and admits
// connections of every user. Sets DBUS_SESSION_BUS_ADDRESS in this process while it lives.
// Activated services inherit this process's environment as it was at construction; their
// standard error goes to logPath().
class PrivateBus {
  public:
    explicit PrivateBus(const std::vector<std::string>& serviceDirectories);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    std::string logText() const { return readText(logPath()); }
    std::string logPath() const { return dir_.path() + "/bus.log"; }

  private:
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// A bundle folder holding a copy of the built helper, a clients declaration and an activation
// file (in serviceDirectory()) that starts this copy.
class TestBundle {
  public:
    // `clients` are written to the declaration as given.
    explicit TestBundle(const std::vector<std::string>& clients);

    const std::string& directory() const { return dir_.path(); }
    std::string helper() const { return dir_.path() + "/veldrin-helper"; }
    std::string serviceDirectory() const { return services_.path(); }

    // Puts an executable module beside the helper as "veldrin-sftp" (a symbolic link to it).
    void installModule(const std::string& executable) const;
    void removeModule() const;

  private:
    TempDir dir_;
    TempDir services_;
};

// A child process that sleeps with its working directory in `cwd`, optionally holding the
// listed files open. Killed with the object.
class Sitter {
  public:
    explicit Sitter(const std::string& cwd, const std::vector<std::string>& openFiles = {},
                    const std::string& program = "/bin/sleep");
    // Runs the given command line instead of "program 1000".
    Sitter(const std::string& cwd, const std::vector<std::string>& openFiles,
           const std::vector<std::string>& argv);
    ~Sitter();
    Sitter(const Sitter&) = delete;
    Sitter& operator=(const Sitter&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Runs a program to its end and returns its exit status and what it printed.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              std::optional<uid_t> asUser = std::nullopt);

// Folders of the build.
std::string buildDirectory();
std::string binDirectory();
std::string testBinaryDirectory();
// This test executable's own path.
std::string selfExecutable();

// A client of the agent on the session bus, for calls from this process.
class AgentClient {
  public:
    AgentClient();
    ~AgentClient();

    std::string version();
    struct MountReply {
        std::optional<std::string> mountPoint;
        int code = 0;
        std::optional<std::string> message;
    };
    MountReply mount(const std::string& url);
    std::pair<int, std::optional<std::string>> unmount(const std::string& path);
    std::vector<std::string> blockers(const std::string& path);
    // The D-Bus error name of a call that failed, empty if it succeeded.
    std::string errorOfVersion();

    sdbus::IProxy& proxy() { return *proxy_; }

  private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

// Everything an agent under test needs: private folders for home, runtime, configuration and
// desktop entries (set in this process's environment first, so that the activated agent inherits
// them),
// a test bundle whose declared clients are this test and agent_test_client, and a private bus
// whose services folder activates that bundle's helper.
class AgentWorld {
  public:
    AgentWorld();
    ~AgentWorld();

    TempDir home, runtime, config, data, state;
    TestBundle bundle;
    std::unique_ptr<PrivateBus> bus;

    // Where the agent makes its mount points: in the (test's) home folder.
    std::string volumes() const { return home.path() + "/Veldrin"; }
    std::string applications() const { return data.path() + "/applications"; }
    // The stand-in module and its log of starts.
    static std::string fakeModule();
    std::string fakeModuleLog() const { return config.path() + "/fake-module.log"; }
    // The agent's own log file (XDG_STATE_HOME is `state`).
    std::string agentLogFile() const { return state.path() + "/veldrin/veldrin-agent.log"; }
    static std::string testClient();
};

// True if the name has an owner on the session bus.
bool nameHasOwner(const std::string& name);

}  // namespace veldrin::test
