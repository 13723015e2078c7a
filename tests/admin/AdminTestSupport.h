// Support for the admin tests: a throw-away user account with a home folder, temporary folders
// and small file helpers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace veldrin::test {

// A fresh temporary folder, removed with everything in it (immutable flags cleared first).
class ScratchDir {
  public:
    // In `parent` when given, else in the temporary folder.
    explicit ScratchDir(const std::string& prefix = "veldrin-admin-test",
                        const std::string& parent = "");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// An ordinary user account made with useradd, with its own home folder and primary group, and
// a password when one is given; removed with its home folder at the end.
class TestUser {
  public:
    // An administrator is a member of the group polkit's default rules name ("sudo").
    explicit TestUser(const std::optional<std::string>& password = std::nullopt,
                      bool administrator = false);
    ~TestUser();
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    const std::string& home() const { return home_; }
    std::string trash() const { return home_ + "/.local/share/Trash"; }

  private:
    std::string name_;
    std::string home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);         // without following a link
struct stat statOf(const std::string& path);  // without following a link
// Sets or clears inode flags (FS_IMMUTABLE_FL, FS_APPEND_FL); false when the file system has none.
bool setFlags(const std::string& path, int flags);
int flagsOf(const std::string& path);
// Runs a command line to its end; its exit status.
int runCommand(const std::vector<std::string>& argv);
// The sorted names in a folder.
std::vector<std::string> namesIn(const std::string& folder);

}  // namespace veldrin::test

namespace veldrin::test {

// A child process with its standard input and output on pipes (standard error goes to the
// test's), or with a pseudo-terminal as its controlling terminal; optionally as another user.
// Killed with the object if still running.
class Child {
  public:
    struct Options {
        std::optional<uid_t> uid;
        std::optional<gid_t> gid;
        bool terminal = false;
        bool mergeErrors = false;              // standard error into the same pipe as the output
        std::vector<std::string> environment;  // added to the test's own
    };
    Child(const std::vector<std::string>& argv, const Options& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void write(const std::string& text);
    // Reads until `marker` has been seen (true) or the time is up or the output ends (false).
    bool readUntil(const std::string& marker, int timeoutMs);
    // Everything read so far.
    const std::string& output() const { return output_; }
    // Reads to the end and waits for the exit status (-1 when killed or out of time).
    int finish(int timeoutMs);

  private:
    pid_t pid_ = -1;
    int in_ = -1;   // our end of its input (the terminal's master side when it has one)
    int out_ = -1;  // our end of its output (the same master side when it has a terminal)
    std::string output_;
    bool reaped_ = false;
};

// A system bus of its own on the path polkit's password helper insists on
// (/run/dbus/system_bus_socket), with the admin daemon's real bus policy, an activation folder
// whose daemon is `helper` ("--admin"), polkitd on it, and the daemon's polkit action
// installed. Tests that use it are serialized by a lock file. `environment` is given to the
// bus and through it to the daemons it starts.
//
// With `systemFolders` the bus reads activation files and policies from the system's own folders
// (/usr/share/dbus-1/system-services, /usr/share/dbus-1/system.d) as an installed system bus
// does, `helper` is not used and the action is not installed: what a registration puts there
// is what counts.
class SystemBus {
  public:
    SystemBus(const std::string& helper, const std::vector<std::string>& environment,
              bool systemFolders = false);
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    // What the bus and the services it started wrote to standard error (the daemon's log).
    std::string log() const { return readFile(dir_.path() + "/bus.log"); }
    // Takes the daemon's activation file away, or puts it back.
    void setDaemonInstalled(bool installed);
    // True if the name has an owner.
    bool hasOwner(const std::string& name) const;

  private:
    ScratchDir dir_;
    int lock_ = -1;
    pid_t bus_ = -1;
    pid_t polkitd_ = -1;
    bool installedAction_ = false;
};

// The built files the admin tests use.
std::string buildDirectory();
std::string testClient();  // admin_test_client

// A folder that only root can change, all the way up (the temporary folder is writable by
// everybody): what an installation looks like to the admin daemon's registration.
inline constexpr const char* kRootOnlyParent = "/var/lib";

// A copy of the built helper in a folder of its own, with a declaration of the executables that
// may call its admin daemon.
class AdminBundle {
  public:
    explicit AdminBundle(const std::vector<std::string>& clients);
    std::string helper() const { return dir_ / "veldrin-helper"; }

  private:
    ScratchDir dir_;
};

}  // namespace veldrin::test
