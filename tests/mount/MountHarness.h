// End-to-end harness: the built veldrin-sftp module mounted through the kernel on a real OpenSSH
// server, with its credentials in a real Secret Service.
//
// One World per test process: a private D-Bus bus with gnome-keyring (children inherit its
// address), an sshd on loopback, and the credentials of the server's test user stored with
// `veldrin login --key` and trusted with `veldrin trust --yes` after a first, refused mount
// attempt (the way a user meets a new server).
//
// A Mount runs `veldrin-sftp URL MOUNTPOINT` on a fresh folder and waits until the kernel shows the
// mount; its destructor unmounts with `fusermount3 -u` (lazily when the volume is busy) and waits
// for the module process to end, also when the test failed half-way.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/SecretService.h"
#include "tests/fixtures/SshServer.h"
#include "tests/fixtures/TestSupport.h"

namespace veldrin::test::mount {

struct RunResult {
    int exitCode = -1;  // 128 + signal when killed by a signal
    std::string out;
    std::string err;
};

// Runs a program (argv[0] searched in PATH) with optional standard input and extra environment
// entries ("NAME=value"); stdout and stderr are captured separately. Gives up on the program after
// `timeout` (kills it, exit code -1).
RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
              const std::vector<std::string>& environment = {},
              std::chrono::seconds timeout = std::chrono::seconds(120));
// Runs a shell command line with /bin/sh -c.
RunResult sh(const std::string& commandLine);

// A program left running in the background, its output going to a file. The destructor kills it
// (SIGKILL) if it is still running.
class Background {
  public:
    explicit Background(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment = {});
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    pid_t pid() const { return pid_; }
    // The exit code once it ended within `timeout`, else nothing.
    std::optional<int> wait(std::chrono::seconds timeout);
    bool running();
    std::string output() const;  // stdout and stderr so far

  private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
    std::string outputPath_;
};

// The build tree's folder of executables ($VELDRIN_BUILD_DIR/bin).
std::string binDir();
std::string moduleBinary();   // veldrin-sftp
std::string commandBinary();  // veldrin

// Environment that makes the programs' messages English (they choose the language from it).
std::vector<std::string> englishEnvironment();

// The kernel's mount-table entry of a folder (from /proc/self/mountinfo).
using test::MountEntry;
using test::mountEntry;

// Pids of running veldrin-sftp processes whose command line names `mountPoint`.
std::vector<pid_t> modulePids(const std::string& mountPoint);
// Waits up to `timeout` until the process is gone (reaped or not our child).
bool waitForExit(pid_t pid, std::chrono::seconds timeout);

// Polls `condition` every 50 ms until it holds or `timeout` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A fresh folder under /tmp, removed (recursively) with the object.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "veldrin-mount");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class World {
  public:
    // The process-wide instance, started on first use.
    static World& get();

    SshServer& server() { return *server_; }
    SecretService& secrets() { return *secrets_; }

    // sftp://veldrintest@127.0.0.1:<port><root()>[/relative]
    std::string url(const std::string& relative = "") const;
    // The same server behind a link with `rttMs` of round-trip time (veldrin-delay-proxy, started
    // on first use and kept for the process; its credentials and host key stored like url()'s).
    std::string delayedUrl(int rttMs, const std::string& relative = "");
    // The server-side path of a test path.
    std::string serverPath(const std::string& relative) const;
    // A fresh folder below the server's root, owned by the login user; its name is returned.
    std::string makeServerDirectory(const std::string& name);

    // What the first mount attempt printed (refused host key) before trusting it.
    const RunResult& firstContact() const { return firstContact_; }

  private:
    World();
    ~World();
    // Stores the credentials of `url` and trusts its host key after a first, refused mount.
    void introduce(const std::string& url);
    std::unique_ptr<SecretService> secrets_;
    std::map<int, std::pair<pid_t, int>> proxies_;  // rtt → (proxy pid, its port)
    std::unique_ptr<SshServer> server_;
    RunResult firstContact_;
};

// One volume mounted with veldrin-sftp.
class Mount {
  public:
    // Mounts `url` (all of World's server by default) with extra -o options. Throws with the
    // module's output when the command fails or the mount does not show up.
    explicit Mount(const std::string& url, const std::vector<std::string>& options = {});
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    const std::string& point() const { return dir_.path(); }
    std::string operator/(const std::string& relative) const { return point() + "/" + relative; }
    pid_t pid() const { return pid_; }
    const std::string& url() const { return url_; }

    // Unmounts with `fusermount3 -u`; true when the mount is gone and the module process ended.
    bool unmount();
    bool mounted() const;

  private:
    std::string url_;
    TempDir dir_;
    pid_t pid_ = -1;
};

// ---- The server's request log (sftp-server -l DEBUG3) ----

// The requests the server received in a piece of its log, one line each ("request 12: opendir"),
// without its replies ("request 12: sent status 0").
std::vector<std::string> serverRequests(const std::string& log);
// How many of them match the regular expression `what`, anchored after "request N: "
// (e.g. "stat$", "opendir$", "readdir ", "(l|f)?stat").
std::size_t countRequests(const std::string& log, const std::string& what);

// ---- Small file helpers used through the mount and on the server side -------------------------

// Where two byte strings first differ, for failure messages.
std::string firstDifference(const std::string& a, const std::string& b);
// A command's output, line by line (without the line ends).
std::vector<std::string> lines(const std::string& text);
std::string readWhole(const std::string& path);  // throws on failure
// The file's content once it can be read, tried every 50 ms for `timeout`; nothing when it could
// not be read in that time (a volume coming back after its server was gone).
std::optional<std::string> readOnceBack(const std::string& path, std::chrono::seconds timeout);
void writeWhole(const std::string& path, const std::string& bytes, mode_t mode = 0644);
// Writes all of `bytes` at `offset` of an open file; false (errno set) on the first failure.
bool pwriteAll(int fd, const std::string& bytes, off_t offset);
// Deterministic pseudo-random bytes.
std::string randomBytes(std::size_t size, std::uint64_t seed);

// ---- template implementation ----

template <typename F>
bool eventually(F condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct timespec ts {
            0, 50'000'000
        };
        ::nanosleep(&ts, nullptr);
    }
}

}  // namespace veldrin::test::mount
