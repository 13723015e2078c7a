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
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "helper/agent/Terminal.h"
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
    int status = -1;  // gives the shell's wait status when it ends
    ~Session() {
        if (master >= 0) ::close(master);
        if (status >= 0) ::close(status);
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

// `veldrin terminal` on a pseudo-terminal of its own, as in a terminal window: the test types
// into the master side and reads what the window shows, both at once, so that neither side
// waits for the other.
class Attached {
  public:
    Attached(const std::string& directory, const std::string& locale) {
        // Everything the child needs is made before the fork (this process has threads).
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("LANG=", 0) != 0 && entry.rfind("LC_", 0) != 0) env.push_back(entry);
        }
        env.push_back("LANG=" + locale);
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = test::binDirectory() + "/veldrin";
        std::string subcommand = "terminal";
        std::string folder = directory;
        char* argv[] = {program.data(), subcommand.data(), folder.data(), nullptr};
        winsize window{};
        window.ws_row = 24;
        window.ws_col = 80;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &window);
        if (pid_ == 0) {
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        if (pid_ > 0) ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Attached() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& output() const { return output_; }
    // The end of the output, for failure messages that must not print a megabyte.
    std::string tail(std::size_t size = 400) const {
        return output_.size() <= size ? output_ : "..." + output_.substr(output_.size() - size);
    }

    // Types `input` (as fast as the terminal takes it) while reading the output, until all of it
    // is written and `done` holds for the output read since this call began, or the command has
    // ended, or `limit` has passed. True when both hold.
    bool exchange(const std::string& input, const std::function<bool(std::string_view)>& done,
                  std::chrono::seconds limit = 30s) {
        const std::size_t from = output_.size();
        std::size_t written = 0;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto fresh = [&] { return std::string_view(output_).substr(from); };
        while ((written < input.size() || !done(fresh())) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, static_cast<short>(POLLIN | (written < input.size() ? POLLOUT : 0)),
                     0};
            if (::poll(&p, 1, 100) < 0 && errno != EINTR) return false;
            if (p.revents & POLLIN) {
                char buffer[65536];
                ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
            }
            if ((p.revents & POLLOUT) && written < input.size()) {
                ssize_t n = ::write(master_, input.data() + written,
                                    std::min<std::size_t>(input.size() - written, 4096));
                if (n > 0) written += static_cast<std::size_t>(n);
            }
            // The command's side closed: it has ended.
            if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) break;
        }
        return written == input.size() && done(fresh());
    }
    bool type(const std::string& input) {
        return exchange(input, [](std::string_view) { return true; });
    }
    bool waitFor(const std::string& marker, std::chrono::seconds limit = 30s) {
        return exchange(
            "", [&](std::string_view out) { return out.find(marker) != out.npos; }, limit);
    }

    // The command's exit status (128 + the signal when a signal ended it), once it has ended
    // within `limit`; its output is read meanwhile. None when it is still running.
    std::optional<int> exitStatus(std::chrono::seconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            exchange(
                "", [](std::string_view) { return false; }, 1s);
            std::this_thread::sleep_for(10ms);
        }
        // What it printed last.
        char buffer[4096];
        for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;)
            output_.append(buffer, static_cast<std::size_t>(n));
        return status_;
    }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string output_;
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
        std::vector<sdbus::UnixFd> master, status;
        int32_t pid = 0;
        std::vector<std::string> error;
        client.proxy()
            .callMethod("openTerminal")
            .onInterface(protocol::kAgentInterface)
            .withArguments(directory, columns, rows, language)
            .storeResultsTo(master, pid, error, status);
        auto session = std::make_unique<Session>();
        if (!master.empty()) session->master = master.front().release();
        if (!status.empty()) session->status = status.front().release();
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
               "pwd > ~/pwd.out; grep -E '^Sig(Blk|Ign)' /proc/self/status > ~/signals.out");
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
    // A program run in the shell has no signal blocked or ignored: nothing of the agent's own
    // handling (which ignores SIGCHLD) reaches it. (Signals 32 and 33 are the C library's own,
    // which it sets up when it needs them; they may come ignored from whoever started the
    // agent, and no program can change them through the C library.)
    const auto signals = splitLines(test::readText(home() + "/signals.out"));
    ASSERT_EQ(signals.size(), 2u);
    auto mask = [](const std::string& line) {
        return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    };
    EXPECT_EQ(mask(signals[0]), 0u) << signals[0];
    EXPECT_EQ(mask(signals[1]) & 0x7fffffffu, 0u) << signals[1];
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
    test::AgentClient().version();
    const pid_t agent = agentPid();
    ASSERT_GT(agent, 0);
    // The agent's descriptors on pseudo-terminals and pipes, as "fd -> target".
    auto sessionDescriptors = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(agent) + "/fd")) {
            std::error_code ec;
            auto target = fs::read_symlink(entry.path(), ec).string();
            if (target == "/dev/ptmx" || target.rfind("/dev/pts/", 0) == 0 ||
                target.rfind("pipe:", 0) == 0)
                found.push_back(entry.path().filename().string() + " -> " + target);
        }
        return found;
    };
    // The processes whose parent is the agent.
    auto agentChildren = [&] {
        std::vector<pid_t> children;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // pid (comm) state ppid ...: the name may hold spaces, so count from its end.
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (parent == agent) children.push_back(std::stoi(name));
        }
        return children;
    };
    const auto before = sessionDescriptors();
    auto session = open(home(), 80, 24, "C");
    ASSERT_GE(session->master, 0);
    ASSERT_GE(session->status, 0);
    // The reply reaches the caller before the handler's own copies are closed; the agent serves
    // one call at a time, so once a later call is answered that handler has ended.
    test::AgentClient().version();
    EXPECT_EQ(sessionDescriptors(), before);
    // The session's closing "exit" ends the shell with the status of the last command: 3.
    runSession(*session, "BASH-READY", "(exit 3)");
    // The status descriptor gives the shell's wait status, then its end.
    pollfd wait{session->status, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1);
    int raw = -1;
    ASSERT_EQ(::read(session->status, &raw, sizeof raw), static_cast<ssize_t>(sizeof raw));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 3) << raw;
    EXPECT_EQ(::read(session->status, &raw, sizeof raw), 0);
    // The ended shell was reaped without the agent waiting, and the process that watched it has
    // ended too: no zombie and no child is left under the agent.
    const std::string shell = "/proc/" + std::to_string(session->pid);
    for (int i = 0; i < 50 && (fs::exists(shell) || !agentChildren().empty()); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(shell));
    EXPECT_EQ(agentChildren(), std::vector<pid_t>{});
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

// A paste far larger than what the pseudo-terminals buffer reaches the shell's program whole
// while that program prints all of it back (as an editor or a shell's line editor does): the
// command must take the shell's output while the paste waits to be read.
TEST_F(Terminal, AMegabytePasteArrivesWhole) {
    useShell("/bin/bash");
    test::writeText(home() + "/.bash_profile", "PS1='in-shell$ '\n");
    Attached terminal(home(), "C.UTF-8");
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.waitFor("in-shell$ ")) << terminal.tail();
    // "go-42" is printed once the line runs (the typed line shows "go-$((6*7))"), and by then
    // the terminal is in the line mode tee reads in.
    ASSERT_TRUE(
        terminal.exchange("echo go-$((6*7)); tee /dev/tty | wc -c\n",
                          [](std::string_view out) { return out.find("go-42") != out.npos; }))
        << terminal.tail();
    // 1 MiB in lines of 1,024 bytes (a line of the terminal's line mode holds at most 4,095),
    // letters only, then the end of input.
    std::string paste;
    for (int line = 0; line < 1024; ++line) {
        paste += std::string(1023, static_cast<char>('a' + line % 26)) + "\n";
    }
    ASSERT_EQ(paste.size(), 1048576u);
    EXPECT_TRUE(terminal.exchange(
        paste + "\x04", [](std::string_view out) { return out.find("1048576") != out.npos; }))
        << terminal.output().size() << " bytes shown, ending in " << terminal.tail();
    ASSERT_TRUE(terminal.type("exit\n"));
    EXPECT_EQ(terminal.exitStatus(), 0) << terminal.tail();
}

// The command ends with the shell's exit status; a shell ended by a signal gives 128 + the
// signal, as shells report it. When the process that watches the shell is killed, the status is
// lost, and the command says so.
TEST_F(Terminal, VeldrinTerminalEndsWithTheShellsExitStatus) {
    useShell("/bin/bash");
    test::writeText(home() + "/.bash_profile", "PS1='in-shell$ '\n");
    struct Case {
        const char* typed;
        int status;
        const char* message;  // printed at the end, when not empty
    };
    const Case cases[] = {
        {"exit 7", 7, ""},
        {"exit", 0, ""},
        {"false; exit", 1, ""},
        {"kill -KILL $$", 128 + SIGKILL, ""},
        {"kill -KILL $PPID; exit 5", 1, "how it ended is not known"},
    };
    for (const auto& c : cases) {
        Attached terminal(home(), "C.UTF-8");
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(terminal.waitFor("in-shell$ ")) << terminal.tail();
        ASSERT_TRUE(terminal.type(std::string(c.typed) + "\n"));
        EXPECT_EQ(terminal.exitStatus(), c.status) << c.typed << ": " << terminal.tail();
        if (*c.message) {
            EXPECT_NE(terminal.output().find(c.message), std::string::npos) << terminal.tail();
        }
    }
}

// A login shell that cannot be started is named, in the caller's language, and the command
// fails; the bus reply carries no terminal then.
TEST_F(Terminal, AShellThatCannotStartIsNamed) {
    const std::string notExecutable = home() + "/not-a-program";
    test::writeText(notExecutable, "#!/bin/sh\necho never\n", 0644);
    struct Case {
        std::string shell;
        std::string locale;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"/bin/nosuch", "C.UTF-8",
         "the shell /bin/nosuch cannot be started: No such file or directory"},
        {notExecutable, "de_DE.UTF-8",
         "Die Shell " + notExecutable + " kann nicht gestartet werden: Permission denied"},
    };
    for (const auto& c : cases) {
        useShell(c.shell);
        auto session = open(home(), 80, 24, "C");
        EXPECT_LT(session->master, 0) << c.shell;
        EXPECT_NE(session->error.value_or("").find(c.shell), std::string::npos)
            << session->error.value_or("(no error)");

        Attached terminal(home(), c.locale);
        ASSERT_TRUE(terminal.started());
        const auto status = terminal.exitStatus();
        EXPECT_EQ(status, 1) << c.shell << ": " << terminal.tail();
        EXPECT_NE(terminal.output().find(c.message), std::string::npos)
            << c.shell << ": " << terminal.tail();
    }
}

}  // namespace
}  // namespace veldrin
