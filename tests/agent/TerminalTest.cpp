// Terminal sessions through the agent on a private session bus: what the shell sees (its
// environment, its name, its window, its folder), the private zsh start-up folder, the end of a
// session, and `veldrin terminal` driven in tmux.
//
// The account the agent reads comes from a passwd file of the test through nss_wrapper (the
// agent, started by the bus, inherits LD_PRELOAD), so that the login shell and the home folder
// can be chosen without touching the machine's users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "helper/shell/Terminal.h"
#include "shared/HelperProtocol.h"
#include "tests/agent/AgentTestSupport.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";

std::vector<std::string> splitLines(const std::string& text, char separator = '\n') {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line, separator)) lines.push_back(line);
    return lines;
}

// A session as the caller receives it.
struct Session {
    int master = -1;
    int pid = 0;
    std::optional<std::string> error;
    ~Session() {
        if (master >= 0) ::close(master);
    }
    // Everything the shell prints until its side closes; `endErrno` is the errno of the read that
    // ended it (0 for a plain end of file).
    std::string readToEnd(int& endErrno, std::chrono::seconds limit = 30s) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        endErrno = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                out.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            endErrno = n == 0 ? 0 : errno;
            break;
        }
        return out;
    }
    // Reads until `marker` was printed (the shell is ready for input).
    std::string readUntil(const std::string& marker, std::chrono::seconds limit = 30s) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.find(marker) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    void type(const std::string& text) const {
        ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
};

class Terminal : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(fs::exists(kNssWrapper)) << "libnss-wrapper is missing (scripts/setup.sh)";
        accounts_ = new test::TempDir("veldrin-accounts");
        writeAccount("/usr/bin/zsh");
        test::writeText(accounts_->path() + "/group",
                        "tester:x:" + std::to_string(::getgid()) + ":\n");
        ::setenv("NSS_WRAPPER_PASSWD", (accounts_->path() + "/passwd").c_str(), 1);
        ::setenv("NSS_WRAPPER_GROUP", (accounts_->path() + "/group").c_str(), 1);
        ::setenv("LD_PRELOAD", kNssWrapper, 1);
        runtime_ = new test::TempDir("veldrin-runtime");
        data_ = new test::TempDir("veldrin-data");
        ::chmod(runtime_->path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data_->path().c_str(), 1);
        // The veldrin command is a declared client too, for the tmux test.
        bundle_ = new test::TestBundle({test::selfExecutable(), test::binDirectory() + "/veldrin"});
        bus_ = new test::PrivateBus({bundle_->serviceDirectory()});
        ::unsetenv("LD_PRELOAD");
    }
    static void TearDownTestSuite() {
        delete bus_;
        delete bundle_;
        delete data_;
        delete runtime_;
        delete accounts_;
    }

    // The passwd line of the test user (this process's ids) with the given login shell and the
    // home folder of the current test. nss_wrapper reloads the file when its time changes.
    static void writeAccount(const std::string& shell, const std::string& home = "/nonexistent") {
        static int generation = 0;
        const std::string path = accounts_->path() + "/passwd";
        test::writeText(path, "tester:x:" + std::to_string(::getuid()) + ":" +
                                  std::to_string(::getgid()) + ":Tester:" + home + ":" + shell +
                                  "\n");
        timespec times[2] = {{1000000000 + ++generation, 0}, {1000000000 + generation, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    void useShell(const std::string& shell) { writeAccount(shell, home_.path()); }
    std::string home() const { return home_.path(); }
    std::string zshFolder() const { return data_->path() + "/Veldrin Helper/zsh"; }

    std::unique_ptr<Session> open(const std::string& directory, int64_t columns, int64_t rows,
                                  const std::string& language) {
        test::AgentClient client;
        std::vector<sdbus::UnixFd> master;
        int32_t pid = 0;
        std::vector<std::string> error;
        client.proxy()
            .callMethod("openTerminal")
            .onInterface(protocol::kAgentInterface)
            .withArguments(directory, columns, rows, language)
            .storeResultsTo(master, pid, error);
        auto session = std::make_unique<Session>();
        if (!master.empty()) session->master = master.front().release();
        session->pid = pid;
        session->error = protocol::unwrapOptional(error);
        return session;
    }

    // Runs `commands` in a new session (after `ready` was printed) and returns the output up to
    // the end, which must read as EIO.
    std::string runSession(Session& session, const std::string& ready,
                           const std::string& commands) {
        std::string out = session.readUntil(ready);
        EXPECT_NE(out.find(ready), std::string::npos) << out;
        session.type(commands + "\nexit\n");
        int endErrno = 0;
        out += session.readToEnd(endErrno);
        EXPECT_EQ(endErrno, EIO) << out;
        return out;
    }

    static pid_t agentPid() {
        auto connection = sdbus::createSessionBusConnection();
        auto daemon =
            sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        uint32_t pid = 0;
        daemon->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(protocol::kAgentBusName))
            .storeResultsTo(pid);
        return static_cast<pid_t>(pid);
    }

    test::TempDir home_{"veldrin-home"};
    static test::TempDir *accounts_, *runtime_, *data_;
    static test::TestBundle* bundle_;
    static test::PrivateBus* bus_;
};
test::TempDir* Terminal::accounts_ = nullptr;
test::TempDir* Terminal::runtime_ = nullptr;
test::TempDir* Terminal::data_ = nullptr;
test::TestBundle* Terminal::bundle_ = nullptr;
test::PrivateBus* Terminal::bus_ = nullptr;

std::string initialEnvironmentCommand(const std::string& home) {
    // What the shell was started with, before its start-up files changed anything.
    return "tr '\\0' '\\n' < /proc/$$/environ > '" + home + "/env.out'; print -r -- \"$0\" > '" +
           home + "/argv0.out'";
}

TEST_F(Terminal, ZshGetsExactlyItsEnvironmentAndTheUsersStartupFilesLoadWithoutGreeting) {
    useShell("/usr/bin/zsh");
    fs::create_directories(home() + "/bin");
    // A greeting tool the user's .zshrc calls; it works when typed later.
    test::writeText(home() + "/bin/fastfetch", "#!/bin/sh\necho GREETING-PRINTED\n", 0755);
    test::writeText(home() + "/.zshenv", "echo USER-ZSHENV\n");
    test::writeText(home() + "/.zprofile", "echo USER-ZPROFILE\n");
    test::writeText(home() + "/.zshrc",
                    "path=(\"$HOME/bin\" $path)\necho USER-ZSHRC\nfastfetch\nneofetch\n");
    test::writeText(home() + "/.zlogin", "echo USER-ZLOGIN\n");
    test::TempDir work("veldrin-work");

    auto session = open(work.path(), 80, 24, "de_DE.UTF-8");
    ASSERT_GE(session->master, 0) << session->error.value_or("");
    EXPECT_GT(session->pid, 0);
    std::string out = runSession(
        *session, "USER-ZLOGIN",
        initialEnvironmentCommand(home()) + "; pwd > '" + home() + "/pwd.out'; fastfetch > '" +
            home() + "/typed.out'; print -r -- \"$ZDOTDIR\" > '" + home() + "/zdotdir.out'");

    const std::vector<std::string> expected = {
        "HOME=" + home(),
        "USER=tester",
        "LOGNAME=tester",
        "SHELL=/usr/bin/zsh",
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        "TERM=xterm-256color",
        "COLORTERM=truecolor",
        "TERM_PROGRAM=Veldrin",
        "VELDRIN_TERMINAL=1",
        "LANG=de_DE.UTF-8",
        "PWD=" + work.path(),
        "ZDOTDIR=" + zshFolder(),
    };
    EXPECT_EQ(splitLines(test::readText(home() + "/env.out")), expected);
    EXPECT_EQ(test::readText(home() + "/argv0.out"), "-zsh\n");
    EXPECT_EQ(test::readText(home() + "/pwd.out"), work.path() + "\n");
    // Each of the user's files ran, in zsh's order; the greeting stayed silent.
    auto at = [&](const char* marker) { return out.find(marker); };
    ASSERT_NE(at("USER-ZSHENV"), std::string::npos) << out;
    ASSERT_NE(at("USER-ZPROFILE"), std::string::npos) << out;
    ASSERT_NE(at("USER-ZSHRC"), std::string::npos) << out;
    EXPECT_LT(at("USER-ZSHENV"), at("USER-ZPROFILE"));
    EXPECT_LT(at("USER-ZPROFILE"), at("USER-ZSHRC"));
    EXPECT_LT(at("USER-ZSHRC"), at("USER-ZLOGIN"));
    EXPECT_EQ(out.find("GREETING-PRINTED"), std::string::npos) << out;
    EXPECT_EQ(out.find("command not found"), std::string::npos) << out;
    // The stub is gone after the user's .zshrc: the tool works when typed.
    EXPECT_EQ(test::readText(home() + "/typed.out"), "GREETING-PRINTED\n");
    // The private folder hands over to the home folder for everything after .zshrc.
    EXPECT_EQ(test::readText(home() + "/zdotdir.out"), home() + "\n");

    for (const auto& [name, content] : helper::ZshProfile::files()) {
        EXPECT_EQ(test::readText(zshFolder() + "/" + name), content) << name;
    }
    EXPECT_NE(bus_->logText().find("Terminal in " + work.path() + ", Shell " +
                                   std::to_string(session->pid)),
              std::string::npos)
        << bus_->logText();
}

TEST_F(Terminal, StartupFilesAreRestoredWhenEditedAndLeftAloneOtherwise) {
    useShell("/usr/bin/zsh");
    test::writeText(home() + "/.zlogin", "echo USER-ZLOGIN\n");
    runSession(*open(home(), 80, 24, "C"), "USER-ZLOGIN", "true");

    // An edited file comes back; untouched ones keep their time.
    const std::string edited = zshFolder() + "/.zshrc";
    test::writeText(edited, "echo EDITED\n");
    const std::string untouched = zshFolder() + "/.zshenv";
    timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, untouched.c_str(), old, 0), 0);

    std::string out = runSession(*open(home(), 80, 24, "C"), "USER-ZLOGIN", "true");
    EXPECT_EQ(out.find("EDITED"), std::string::npos) << out;
    auto files = helper::ZshProfile::files();
    EXPECT_EQ(test::readText(edited), files[2].second);
    struct stat st {};
    ASSERT_EQ(::stat(untouched.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    // No temporary file of the atomic writes is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(zshFolder()), fs::directory_iterator()), 4);
}

TEST_F(Terminal, BashUserGetsElevenEntriesAndNoZshFolder) {
    fs::remove_all(data_->path() + "/Veldrin Helper");
    useShell("/bin/bash");
    test::writeText(home() + "/.bash_profile", "echo BASH-READY\n");
    // A folder that does not exist: the shell starts at home, and PWD says so.
    auto session = open(home() + "/missing", 80, 24, "");
    ASSERT_GE(session->master, 0) << session->error.value_or("");
    runSession(*session, "BASH-READY",
               "tr '\\0' '\\n' < /proc/$$/environ > ~/env.out; echo \"$0\" > ~/argv0.out; "
               "pwd > ~/pwd.out");
    const std::vector<std::string> expected = {
        "HOME=" + home(),
        "USER=tester",
        "LOGNAME=tester",
        "SHELL=/bin/bash",
        "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
        "TERM=xterm-256color",
        "COLORTERM=truecolor",
        "TERM_PROGRAM=Veldrin",
        "VELDRIN_TERMINAL=1",
        "LANG=",
        "PWD=" + home(),
    };
    EXPECT_EQ(splitLines(test::readText(home() + "/env.out")), expected);
    EXPECT_EQ(test::readText(home() + "/argv0.out"), "-bash\n");
    EXPECT_EQ(test::readText(home() + "/pwd.out"), home() + "\n");
    EXPECT_FALSE(fs::exists(data_->path() + "/Veldrin Helper"));
}

TEST_F(Terminal, AnAccountWithoutLoginShellGetsZsh) {
    useShell("");
    test::writeText(home() + "/.zlogin", "echo USER-ZLOGIN\n");
    auto session = open(home(), 80, 24, "C");
    ASSERT_GE(session->master, 0) << session->error.value_or("");
    runSession(*session, "USER-ZLOGIN", initialEnvironmentCommand(home()));
    auto env = splitLines(test::readText(home() + "/env.out"));
    EXPECT_NE(std::find(env.begin(), env.end(), "SHELL=/bin/zsh"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "ZDOTDIR=" + zshFolder()), env.end());
    EXPECT_EQ(test::readText(home() + "/argv0.out"), "-zsh\n");
}

TEST_F(Terminal, WindowSizeIsClampedToWhatATerminalCanHave) {
    useShell("/bin/bash");
    test::writeText(home() + "/.bash_profile", "echo BASH-READY\n");
    struct Case {
        int64_t columns, rows;
        const char* stty;  // rows, then columns
    };
    const Case cases[] = {
        {80, 24, "24 80"},
        {0, 0, "2 10"},
        {-5, 1, "2 10"},
        {100000, 100000, "65535 65535"},
        {65535, 65536, "65535 65535"},
    };
    for (const auto& c : cases) {
        auto session = open(home(), c.columns, c.rows, "C");
        ASSERT_GE(session->master, 0);
        runSession(*session, "BASH-READY", "stty size > ~/stty.out");
        EXPECT_EQ(test::readText(home() + "/stty.out"), std::string(c.stty) + "\n")
            << c.columns << "x" << c.rows;
    }
}

TEST_F(Terminal, TheAgentKeepsNoDescriptorAndNoChildOfTheSession) {
    useShell("/bin/bash");
    test::writeText(home() + "/.bash_profile", "echo BASH-READY\n");
    auto session = open(home(), 80, 24, "C");
    ASSERT_GE(session->master, 0);
    const pid_t agent = agentPid();
    ASSERT_GT(agent, 0);
    // The agent's descriptors on pseudo-terminals, as "fd -> target".
    auto ptyDescriptors = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(agent) + "/fd")) {
            std::error_code ec;
            auto target = fs::read_symlink(entry.path(), ec).string();
            if (target == "/dev/ptmx" || target.rfind("/dev/pts/", 0) == 0)
                found.push_back(entry.path().filename().string() + " -> " + target);
        }
        return found;
    };
    // The reply reaches the caller before the handler's own copy is closed; the agent serves one
    // call at a time, so once a later call is answered that handler has ended.
    test::AgentClient().version();
    EXPECT_EQ(ptyDescriptors(), std::vector<std::string>{});
    runSession(*session, "BASH-READY", "true");
    // The ended shell was reaped without the agent waiting: no zombie is left under it.
    const std::string shell = "/proc/" + std::to_string(session->pid);
    for (int i = 0; i < 50 && fs::exists(shell); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(shell));
}

// `veldrin terminal` in a tmux window: commands run, the size follows the window, and the
// terminal settings are the same afterwards.
TEST_F(Terminal, VeldrinTerminalAttachesTheTerminalInTmux) {
    useShell("/bin/bash");
    test::writeText(home() + "/.bash_profile", "PS1='in-shell$ '\n");
    test::TempDir tmux("veldrin-tmux");
    const std::string socket = tmux.path() + "/socket";
    const std::string script = tmux.path() + "/outer.sh";
    test::writeText(script,
                    "#!/bin/sh\nstty -g > '" + tmux.path() + "/before'\n" + test::binDirectory() +
                        "/veldrin terminal '" + home() + "'\necho \"status=$?\" > '" + tmux.path() +
                        "/status'\nstty -g > '" + tmux.path() + "/after'\nexec sleep 600\n",
                    0755);
    auto tmuxRun = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", socket});
        return test::run(args);
    };
    auto capture = [&] { return tmuxRun({"capture-pane", "-p", "-t", "t"}).out; };
    auto waitFor = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 150 && !done(); ++i) std::this_thread::sleep_for(100ms);
        return done();
    };
    ASSERT_EQ(tmuxRun({"-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", "100", "-y", "30",
                       script})
                  .status,
              0);
    struct Kill {
        std::function<void()> f;
        ~Kill() { f(); }
    } kill{[&] { tmuxRun({"kill-server"}); }};

    ASSERT_TRUE(waitFor([&] { return capture().find("in-shell$") != std::string::npos; }))
        << capture();
    tmuxRun({"send-keys", "-t", "t", "echo ran-$((6*7)); stty size", "Enter"});
    EXPECT_TRUE(waitFor([&] { return capture().find("30 100") != std::string::npos; }))
        << capture();
    EXPECT_NE(capture().find("ran-42"), std::string::npos) << capture();

    // Ctrl-C reaches the shell's command, not the attached command.
    tmuxRun({"send-keys", "-t", "t", "sleep 600", "Enter"});
    std::this_thread::sleep_for(300ms);
    tmuxRun({"send-keys", "-t", "t", "C-c"});
    tmuxRun({"resize-window", "-t", "t", "-x", "70", "-y", "20"});
    std::this_thread::sleep_for(300ms);
    tmuxRun({"send-keys", "-t", "t", "clear; stty size", "Enter"});
    EXPECT_TRUE(waitFor([&] { return capture().find("20 70") != std::string::npos; })) << capture();

    tmuxRun({"send-keys", "-t", "t", "exit", "Enter"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(tmux.path() + "/after"); })) << capture();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::readText(tmux.path() + "/status"), "status=0\n");
    EXPECT_EQ(test::readText(tmux.path() + "/after"), test::readText(tmux.path() + "/before"));
    EXPECT_FALSE(test::readText(tmux.path() + "/before").empty());
}

}  // namespace
}  // namespace veldrin
