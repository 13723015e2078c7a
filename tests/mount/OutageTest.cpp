// A server that stops answering must not hang the programs that use the volume, nor the module
// when it is told to stop; a server that sends listings without end must not make the module
// hold them. Through the kernel, against the real sshd (frozen with SIGSTOP, so its TCP links stay
// open and silent) and against a scripted SFTP server behind the real sshd.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The module in the foreground, so that its log (standard error) can be read, mounted on a fresh
// folder. The destructor takes the mount away and ends the module, whatever state it is in.
class ForegroundMount {
  public:
    explicit ForegroundMount(const std::string& url, std::vector<std::string> options = {})
        : dir_("veldrin-outage"),
          module_(command(url, dir_.path(), std::move(options)), englishEnvironment()) {
        if (!eventually([&] { return mountEntry(dir_.path()).has_value() || !module_.running(); },
                        30s) ||
            !mountEntry(dir_.path())) {
            throw std::runtime_error("the module did not mount: " + module_.output());
        }
    }
    ~ForegroundMount() {
        run({"fusermount3", "-u", "-z", dir_.path()});
        if (module_.running()) ::kill(module_.pid(), SIGKILL);
        module_.wait(10s);
    }
    std::string operator/(const std::string& name) const { return dir_.path() + "/" + name; }
    const std::string& point() const { return dir_.path(); }
    Background& module() { return module_; }

  private:
    static std::vector<std::string> command(const std::string& url, const std::string& point,
                                            std::vector<std::string> options) {
        std::vector<std::string> argv{moduleBinary(), "-f"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(url);
        argv.push_back(point);
        return argv;
    }

    TempDir dir_;
    Background module_;
};

// Stops every process serving the server's open connections; lets them go (SIGKILL) when it
// ends, so the connections they served are closed then.
class Freeze {
  public:
    explicit Freeze(SshServer& server) : pids_(server.sessionProcesses()) {
        for (pid_t p : pids_) ::kill(p, SIGSTOP);
    }
    ~Freeze() {
        for (pid_t p : pids_) ::kill(p, SIGKILL);
    }
    std::size_t size() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

// Resident memory of a process, in KiB (0 when it cannot be read).
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Outage : public ::testing::Test {
  protected:
    World& world = World::get();
    SshServer& server = world.server();
};

// While a lookup in a folder waits for a frozen server, another program looking up a name in the
// same folder is still killable: it waits for its own answer, not behind the first one's lock.
TEST_F(Outage, NeighboursInAFolderStayKillable) {
    const std::string dir = world.makeServerDirectory("neighbours");
    ForegroundMount mount(world.url(dir));

    Freeze freeze(server);
    ASSERT_GT(freeze.size(), 0u);
    Background first({"stat", mount / "first-never-seen"});
    std::this_thread::sleep_for(500ms);
    Background neighbour({"stat", mount / "second-never-seen"});
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(first.running()) << "stat did not block on the frozen server";
    ASSERT_TRUE(neighbour.running());
    const auto killedAt = Clock::now();
    ::kill(neighbour.pid(), SIGKILL);
    auto code = neighbour.wait(5s);
    const double killSeconds = secondsSince(killedAt);
    ASSERT_TRUE(code.has_value()) << "the killed neighbour is still there";
    EXPECT_EQ(*code, 128 + SIGKILL);
    EXPECT_LT(killSeconds, 1.0);
    ::kill(first.pid(), SIGKILL);
    EXPECT_TRUE(first.wait(5s).has_value());
}

// A frozen server: a program blocked in stat dies at once on SIGKILL; a request fails once the
// connection is found dead (about 30 s of silence while answers are awaited, well within 45 s);
// then the volume reconnects and works again.
TEST_F(Outage, FrozenServerKillableCallersFailureAndRecovery) {
    const std::string dir = world.makeServerDirectory("frozen");
    server.writeFile(dir + "/kept", "still here\n");
    ForegroundMount mount(world.url(dir));
    ASSERT_EQ(readWhole(mount / "kept"), "still here\n");

    Freeze freeze(server);
    ASSERT_GT(freeze.size(), 0u);
    const auto frozenAt = Clock::now();

    // Names never seen, so the kernel and the volume must ask the server.
    Background blocked({"stat", mount / "never-seen-1"});
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(blocked.running()) << "stat did not block on the frozen server";
    const auto killedAt = Clock::now();
    ::kill(blocked.pid(), SIGKILL);
    auto code = blocked.wait(5s);
    const double killSeconds = secondsSince(killedAt);
    ASSERT_TRUE(code.has_value()) << "the killed stat is still there";
    EXPECT_EQ(*code, 128 + SIGKILL);
    EXPECT_LT(killSeconds, 1.0);

    // The next caller waits until the connection is given up, then gets an error.
    const auto askedAt = Clock::now();
    Background waiting({"stat", mount / "never-seen-2"});
    auto waitingCode = waiting.wait(50s);
    const double failSeconds = secondsSince(askedAt);
    ASSERT_TRUE(waitingCode.has_value()) << "stat still hangs after 50 s";
    EXPECT_NE(*waitingCode, 0);
    EXPECT_NE(waiting.output().find("not connected"), std::string::npos) << waiting.output();
    EXPECT_LE(secondsSince(frozenAt), 45.0);
    EXPECT_GE(failSeconds + std::chrono::duration<double>(askedAt - frozenAt).count(), 25.0)
        << "given up before the server was silent for long";
    EXPECT_NE(mount.module().output().find("Server antwortet seit"), std::string::npos)
        << mount.module().output();
    std::cout << "killed stat gone after " << killSeconds << " s; waiting stat failed "
              << secondsSince(frozenAt) << " s after the freeze\n";

    // The listener still accepts connections: the volume is back by itself.
    server.writeFile(dir + "/after", "new\n");
    EXPECT_EQ(readOnceBack(mount / "after", 30s), "new\n");
    EXPECT_EQ(readWhole(mount / "kept"), "still here\n");
}

// SIGTERM while the server is frozen, with a file open and a request waiting: the module ends
// within 20 s (it waits a few seconds for the server, then drops the connection).
TEST_F(Outage, StopDuringAnOutageEndsTheModule) {
    const std::string dir = world.makeServerDirectory("stopping");
    server.writeFile(dir + "/open", std::string(100000, 'x'));
    auto mount = std::make_unique<ForegroundMount>(world.url(dir));
    int fd = ::open((*mount / "open").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, 0), 1);

    Freeze freeze(server);
    Background blocked({"stat", *mount / "never-seen"});
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(blocked.running());

    const pid_t module = mount->module().pid();
    const auto stoppedAt = Clock::now();
    ASSERT_EQ(::kill(module, SIGTERM), 0);
    auto code = mount->module().wait(20s);
    const double seconds = secondsSince(stoppedAt);
    EXPECT_TRUE(code.has_value()) << "veldrin-sftp still runs 20 s after SIGTERM";
    EXPECT_LE(seconds, 20.0);
    std::cout << "veldrin-sftp ended " << seconds << " s after SIGTERM\n";
    // The waiting program is answered once the module is gone, not left hanging.
    EXPECT_TRUE(blocked.wait(10s).has_value());
    ::close(fd);
    mount.reset();
}

// Listings from a scripted server behind the real sshd. A second server is set up like the
// shared one: credentials stored, host key trusted after a first refused contact.
class ScriptedListing : public ::testing::Test {
  protected:
    static std::string scriptedServer() {
        return binDir() + "/../tests/mount/scripted-sftp-server";
    }

    // A server whose SFTP subsystem is the scripted server in `mode`, ready to be mounted.
    static std::unique_ptr<SshServer> start(const std::string& mode, std::string& url) {
        World::get();  // the keyring
        SshServer::Options options;
        options.sftpCommand = scriptedServer() + " " + mode;
        auto server = std::make_unique<SshServer>(options);
        url = "sftp://" + server->user() + "@" + server->host() + ":" +
              std::to_string(server->port()) + "/srv";
        auto env = englishEnvironment();
        EXPECT_EQ(
            run({commandBinary(), "login", url, "--key", server->clientKeyPath(), "--no-check"}, "",
                env)
                .exitCode,
            0);
        {
            TempDir point("veldrin-first");
            run({moduleBinary(), url, point.path()}, "", env);
            if (mountEntry(point.path())) run({"fusermount3", "-u", point.path()});
        }
        EXPECT_EQ(run({commandBinary(), "trust", url, "--yes"}, "", env).exitCode, 0);
        return server;
    }
};

// A READDIR that never reaches the end of the directory, and a listing far beyond any real
// folder: the listing fails with an error and a log line, the module's memory comes back, and
// the volume keeps working.
TEST_F(ScriptedListing, EndlessAndOversizedListingsFail) {
    struct Case {
        const char* mode;
        const char* message;  // what ls prints
        const char* log;      // the module's log line
    };
    const Case cases[] = {
        {"endless", "Input/output error", "leere Antworten ohne Verzeichnisende"},
        {"huge", "File too large", "Verzeichnisliste zu gross"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string url;
        auto server = start(c.mode, url);
        ForegroundMount mount(url);
        const auto startedAt = Clock::now();
        RunResult ls = run({"ls", "-f", mount.point()}, "", {}, 120s);
        EXPECT_NE(ls.exitCode, 0);
        EXPECT_LT(secondsSince(startedAt), 60.0);
        EXPECT_NE(ls.err.find(c.message), std::string::npos) << ls.err;
        // What the listing took is given back once the module is idle again.
        const long peak = residentKiB(mount.module().pid());
#if !defined(__SANITIZE_ADDRESS__)
        // (AddressSanitizer's allocator keeps freed memory in quarantine: no figure to check.)
        EXPECT_TRUE(eventually([&] { return residentKiB(mount.module().pid()) < 48 * 1024; }, 15s))
            << residentKiB(mount.module().pid()) << " KiB";
#endif
        std::cout << c.mode << ": RSS " << peak / 1024 << " MiB after the listing, "
                  << residentKiB(mount.module().pid()) / 1024 << " MiB when idle\n";
        const std::string log = mount.module().output();
        EXPECT_NE(log.find("Liste /srv fehlgeschlagen"), std::string::npos) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        // Still usable: a lookup goes to the server and is answered.
        struct stat st {};
        EXPECT_EQ(::stat((mount / "dir").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
}

// A server whose SFTP server never answers some requests (a hung disk) while the SSH connection
// stays well: the request fails by its deadline with ETIMEDOUT, and the next step works on a new
// channel.
TEST_F(ScriptedListing, AnUnansweredRequestFailsByItsDeadline) {
    std::string url;
    auto server = start("hang", url);
    ForegroundMount mount(url, {"-o", "request_timeout=3"});
    const auto askedAt = Clock::now();
    RunResult stuck = run({"stat", mount / "hang-here"}, "", englishEnvironment(), 60s);
    const double seconds = secondsSince(askedAt);
    EXPECT_NE(stuck.exitCode, 0);
    EXPECT_NE(stuck.err.find("Connection timed out"), std::string::npos) << stuck.err;
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 10.0);
    EXPECT_NE(mount.module().output().find("ohne Antwort"), std::string::npos)
        << mount.module().output();
    struct stat st {};
    EXPECT_EQ(::stat((mount / "dir").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The server goes away and comes back on the same address: once the volume knows it gone, every
// call that needs the server fails at once, what was listed before can still be read, and the
// volume is back by itself, without a new mount, soon after the server is.
TEST_F(Outage, OfflineCallsFailFastAndTheVolumeComesBack) {
    const std::string dir = world.makeServerDirectory("offline");
    server.writeFile(dir + "/kept", "still here\n");
    ForegroundMount mount(world.url(dir));
    ASSERT_EQ(run({"ls", mount.point()}).out, "kept\n");
    ASSERT_EQ(readWhole(mount / "kept"), "still here\n");

    // veldrin status: the volume's URL, mount point and the state of its server (other tests'
    // volumes may be listed too: only this volume's line counts).
    auto status = [&] {
        std::istringstream lines(run({commandBinary(), "status"}, "", englishEnvironment()).out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("  " + mount.point() + "  ") != std::string::npos) return line + "\n";
        }
        return std::string("(not listed)\n");
    };
    const std::string row = world.url(dir) + "  " + mount.point() + "  ";
    EXPECT_EQ(status(), row + "connected\n");

    server.kill();
    // Past the time a fresh listing answers for its folder, the kernel's too.
    std::this_thread::sleep_for(6s);
    // The first call finds the server gone.
    struct stat st {};
    EXPECT_NE(::stat((mount / "first-after").c_str(), &st), 0);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const auto askedAt = Clock::now();
        RunResult r =
            run({"stat", mount / ("offline-" + std::to_string(i))}, "", englishEnvironment(), 30s);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find("Host is down"), std::string::npos) << r.err;
        EXPECT_LT(secondsSince(askedAt), 2.0);
    }
    EXPECT_NE(status().find(row + "server unreachable since "), std::string::npos) << status();
    // The folder is still served as it was last listed.
    EXPECT_EQ(run({"ls", mount.point()}).out, "kept\n");
    EXPECT_EQ(::stat((mount / "kept").c_str(), &st), 0);

    server.restart();
    server.writeFile(dir + "/after", "new\n");
    const auto restartedAt = Clock::now();
    EXPECT_EQ(readOnceBack(mount / "after", 40s), "new\n");
    std::cout << "back " << secondsSince(restartedAt) << " s after the server\n";
    EXPECT_EQ(status(), row + "connected\n");
    const std::string log = mount.module().output();
    EXPECT_NE(log.find("verloren"), std::string::npos) << log;
    EXPECT_NE(log.find("wieder verbunden"), std::string::npos) << log;
}

}  // namespace
}  // namespace veldrin::test::mount
