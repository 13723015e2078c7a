// Everyday use of an installed Veldrin, the way a new user meets it. The build is installed with
// `cmake --install --prefix` into a temporary folder; the Secret Service's private bus activates
// the agent from that folder's activation file; every program is run from the installed layout.
// The mount helper runs in a private mount namespace, where an overlay puts it into /sbin and a
// bind mount gives the namespace its own /etc/fstab: the host's own files are never changed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "tests/fixtures/SecretService.h"
#include "tests/fixtures/SshServer.h"
#include "tests/mount/MountHarness.h"

namespace veldrin::test {
namespace {

namespace fs = std::filesystem;
using mount::RunResult;
using mount::TempDir;

std::vector<std::string> english() {
    return {"LC_ALL=en_US.UTF-8", "LANG=en_US.UTF-8"};
}

std::string readFileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class Everyday : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A folder name with a space, as in a home folder's "My Programs": every file that names
        // an installed program must still name it whole.
        prefix_ = new TempDir("veldrin prefix");
        ::chmod(prefix_->path().c_str(), 0755);
        install_ = new RunResult(mount::run(
            {"cmake", "--install", std::getenv("VELDRIN_BUILD_DIR"), "--prefix", prefix_->path()}));
        // Processes of other users may reach the keyring: an fstab mount runs as the user.
        secrets_ = new SecretService({prefix_->path() + "/share/dbus-1/services"}, true);
        server_ = new SshServer();
        server_->writeFile("hello.txt", "hallo\n");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete secrets_;
        delete install_;
        delete prefix_;
    }
    void SetUp() override { ASSERT_EQ(install_->exitCode, 0) << install_->out << install_->err; }

    static std::string installed(const std::string& relative) {
        return prefix_->path() + "/" + relative;
    }
    static std::string veldrin() { return installed("bin/veldrin"); }
    static std::string module() { return installed("bin/veldrin-sftp"); }
    static std::string url() {
        return "sftp://" + server_->user() + "@" + server_->host() + ":" +
               std::to_string(server_->port()) + server_->root();
    }
    static std::string hostKey() { return server_->hostKeyFingerprint("ed25519"); }

    // Stored and trusted the way a script does it: key login, host key trusted with --yes.
    static void loginWithKey() {
        mount::run({veldrin(), "forget", url()}, "", english());
        RunResult r = mount::run(
            {veldrin(), "login", url(), "--key", server_->clientKeyPath(), "--yes"}, "", english());
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(contains(r.out, "The key " + hostKey() + " of")) << r.out;
    }

    static TempDir* prefix_;
    static RunResult* install_;
    static SecretService* secrets_;
    static SshServer* server_;
};
TempDir* Everyday::prefix_ = nullptr;
RunResult* Everyday::install_ = nullptr;
SecretService* Everyday::secrets_ = nullptr;
SshServer* Everyday::server_ = nullptr;

TEST_F(Everyday, InstallPutsEachPartWhereItsUserLooksForIt) {
    const std::string bundle = installed("libexec/veldrin");
    for (const char* program : {"veldrin", "veldrin-sftp", "veldrin-helper"}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(::access((bundle + "/" + program).c_str(), X_OK), 0);
    }
    for (const char* declaration : {"veldrin.entitlements.json", "veldrin-sftp.entitlements.json",
                                    "dev.veldrin.helper.clients"}) {
        EXPECT_TRUE(fs::is_regular_file(bundle + "/" + declaration)) << declaration;
    }
    // The commands in bin are links into the bundle, so each finds its declaration.
    for (const char* program : {"veldrin", "veldrin-sftp", "veldrin-helper"}) {
        EXPECT_EQ(fs::canonical(installed("bin/") + program),
                  fs::canonical(bundle + "/" + program));
    }
    EXPECT_EQ(
        readFileText(installed("share/dbus-1/services/KX4TQ8WN2D.dev.veldrin.helper.service")),
        "[D-BUS Service]\nName=KX4TQ8WN2D.dev.veldrin.helper\nExec='" + bundle +
            "/veldrin-helper' --agent\n");
    // The session starts the agent at login (the prefix's folder name has a space: quoted).
    const std::string autostart =
        readFileText(installed("etc/xdg/autostart/dev.veldrin.helper.agent.desktop"));
    EXPECT_TRUE(contains(autostart, "\nExec=\"" + bundle + "/veldrin-helper\" --agent\n"))
        << autostart;
    const std::string helper = installed("sbin/mount.fuse.veldrinsftp");
    EXPECT_EQ(::access(helper.c_str(), X_OK), 0);
    EXPECT_TRUE(contains(readFileText(helper), "module='" + bundle + "/veldrin-sftp'"));
    for (const char* page :
         {"share/man/man1/veldrin.1", "share/man/man1/veldrin-sftp.1",
          "share/man/man1/veldrin-helper.1", "share/man/man8/mount.fuse.veldrinsftp.8",
          "share/bash-completion/completions/veldrin"}) {
        EXPECT_TRUE(fs::is_regular_file(installed(page))) << page;
    }
    // An install into another prefix leaves /sbin alone.
    std::error_code ec;
    auto link = fs::read_symlink("/sbin/mount.fuse.veldrinsftp", ec);
    EXPECT_FALSE(!ec && contains(link.string(), prefix_->path())) << link;

    // Every executable answers --help and --version.
    struct Case {
        std::string program;
        std::string helpText;
    };
    for (const Case& c : {Case{veldrin(), "login"}, Case{module(), "veldrin-sftp.log"},
                          Case{bundle + "/veldrin-helper", "--agent"}, Case{helper, "noauto"}}) {
        SCOPED_TRACE(c.program);
        RunResult help = mount::run({c.program, "--help"}, "", english());
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_TRUE(contains(help.out, c.helpText)) << help.out;
        RunResult version = mount::run({c.program, "--version"}, "", english());
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_TRUE(contains(version.out, "0.1.0")) << version.out;
    }
    TempDir folder("veldrin-point");
    for (const std::string& wrong :
         {std::string("me@files.example:/srv"), std::string("http://h/x")}) {
        RunResult refused = mount::run({module(), wrong, folder.path()}, "", english());
        EXPECT_EQ(refused.exitCode, 22);
        EXPECT_EQ(refused.err, "veldrin-sftp: not an sftp URL with a host: " + wrong +
                                   " (the form is sftp://[user@]host[:port][/path])\n");
    }
    RunResult probe = mount::run({module(), "--probe", url()}, "", english());
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_TRUE(contains(probe.out, "only the URL was checked; the server was not contacted"))
        << probe.out;
    RunResult completion = mount::run(
        {"bash", "-c",
         "source '" + installed("share/bash-completion/completions/veldrin") +
             "'; COMP_WORDS=(veldrin tr); COMP_CWORD=1; _veldrin; echo \"${COMPREPLY[@]}\""});
    EXPECT_EQ(completion.out, "trust\n") << completion.err;
    for (const auto& [words, expected] :
         {std::pair<std::string, std::string>{"veldrin mount --re", "--remember\n"},
          {"veldrin unmount --fo", "--forget\n"}}) {
        RunResult option =
            mount::run({"bash", "-c",
                        "source '" + installed("share/bash-completion/completions/veldrin") +
                            "'; COMP_WORDS=(" + words +
                            "); COMP_CWORD=2; _veldrin; echo \"${COMPREPLY[@]}\""});
        EXPECT_EQ(option.out, expected) << words << ": " << option.err;
    }
    // Every subcommand the command has is completed and described in its manual page.
    RunResult help = mount::run({veldrin(), "--help"}, "", english());
    const auto subcommands = help.out.substr(help.out.find("Subcommands:"));
    RunResult offered = mount::run(
        {"bash", "-c",
         "source '" + installed("share/bash-completion/completions/veldrin") +
             "'; COMP_WORDS=(veldrin ''); COMP_CWORD=1; _veldrin; echo \" ${COMPREPLY[*]} \""});
    std::ifstream manual(installed("share/man/man1/veldrin.1"));
    const std::string page((std::istreambuf_iterator<char>(manual)), {});
    std::istringstream lines(subcommands);
    std::string line;
    int listed = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name;
        if (line.rfind("  ", 0) != 0 || !(words >> name)) continue;
        ++listed;
        EXPECT_TRUE(contains(offered.out, " " + name + " ")) << name << ": " << offered.out;
        EXPECT_TRUE(contains(page, ".B veldrin " + name)) << name << " has no synopsis line";
    }
    EXPECT_GE(listed, 10) << help.out;
    RunResult helperHelp = mount::run({bundle + "/veldrin-helper", "--help"});
    EXPECT_TRUE(contains(helperHelp.out, "--admin")) << helperHelp.out;
    RunResult unknown = mount::run({veldrin(), "mnt", url()}, "", english());
    EXPECT_NE(unknown.exitCode, 0);
    EXPECT_EQ(unknown.err,
              "veldrin: unknown subcommand \u201cmnt\u201d (see \u201cveldrin --help\u201d)\n");
}

// The application menu's entry starts the status window, which registers the agent for the user
// who opened it.
TEST_F(Everyday, MenuEntryOpensTheStatusWindowWhichRegistersTheAgent) {
    const std::string helper = installed("libexec/veldrin/veldrin-helper");
    const std::string entry = installed("share/applications/dev.veldrin.helper.desktop");
    const std::string text = readFileText(entry);
    EXPECT_TRUE(contains(text, "\nName=Veldrin Helper\n")) << text;
    EXPECT_TRUE(contains(text, "\nExec=\"" + helper + "\"\n")) << text;
    EXPECT_TRUE(contains(text, "\nIcon=dev.veldrin.helper\n")) << text;
    EXPECT_TRUE(
        fs::is_regular_file(installed("share/icons/hicolor/scalable/apps/dev.veldrin.helper.svg")));

    TempDir data("veldrin-menu-data");
    const std::string registration =
        data.path() + "/dbus-1/services/KX4TQ8WN2D.dev.veldrin.helper.service";
    RunResult launch = mount::run({"sh", "-c", "exec gio launch \"$0\" >/dev/null 2>&1", entry}, "",
                                  {"QT_QPA_PLATFORM=offscreen", "XDG_DATA_HOME=" + data.path()},
                                  std::chrono::seconds(30));
    EXPECT_EQ(launch.exitCode, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(registration) && std::chrono::steady_clock::now() < deadline)
        ::usleep(50 * 1000);
    EXPECT_EQ(
        readFileText(registration),
        "[D-BUS Service]\nName=KX4TQ8WN2D.dev.veldrin.helper\nExec='" + helper + "' --agent\n");

    // The window stays open until closed; close it (its process is the helper without arguments).
    int windows = 0;
    for (const auto& process : fs::directory_iterator("/proc")) {
        std::error_code ec;
        if (fs::read_symlink(process.path() / "exe", ec) != helper) continue;
        std::string arguments = readFileText(process.path().string() + "/cmdline");
        if (arguments != helper + std::string(1, '\0')) continue;
        ::kill(std::stoi(process.path().filename().string()), SIGTERM);
        ++windows;
    }
    EXPECT_EQ(windows, 1);
}

TEST_F(Everyday, CopiesWithoutTheirDeclarationSaySoInOneLine) {
    TempDir elsewhere("veldrin-copy");
    for (const char* program : {"veldrin", "veldrin-sftp"}) {
        fs::copy_file(installed("bin/") + program, elsewhere / program);
    }
    RunResult login =
        mount::run({elsewhere / "veldrin", "login", url(), "--password-stdin"}, "pw\n", english());
    EXPECT_NE(login.exitCode, 0);
    EXPECT_EQ(login.err,
              "veldrin: This program (" + (elsewhere / "veldrin") + ") has no declaration " +
                  (elsewhere / "veldrin.entitlements.json") +
                  " beside it; without it, it cannot find Veldrin's credentials. Please use the "
                  "installed \u201cveldrin\u201d (scripts/install.sh).\n");
    fs::copy_file(installed("libexec/veldrin/veldrin-helper"), elsewhere / "veldrin-helper");
    RunResult agent = mount::run({elsewhere / "veldrin-helper", "--agent"}, "",
                                 {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
    EXPECT_TRUE(
        contains(agent.err, "veldrin-helper: " + (elsewhere / "dev.veldrin.helper.clients") +
                                " is missing: the agent admits no caller without it\n"))
        << agent.err;
    TempDir point("veldrin-point");
    RunResult mountRun =
        mount::run({elsewhere / "veldrin-sftp", url(), point.path()}, "", english());
    EXPECT_EQ(mountRun.exitCode, 80);
    EXPECT_TRUE(contains(mountRun.err, "no declaration beside it")) << mountRun.err;
    EXPECT_FALSE(mount::mountEntry(point.path()));

    // With its declaration but outside the installation, the agent refuses it and says why, in
    // the caller's language.
    fs::copy_file(installed("libexec/veldrin/veldrin.entitlements.json"),
                  elsewhere / "veldrin.entitlements.json");
    RunResult refused = mount::run({elsewhere / "veldrin", "version"}, "", english());
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_EQ(refused.err,
              "veldrin: The Veldrin helper refused the request: it serves only the "
              "programs of its installation, not " +
                  (elsewhere / "veldrin") + " (access denied: " + (elsewhere / "veldrin") +
                  " is not declared in " + installed("libexec/veldrin/dev.veldrin.helper.clients") +
                  ").\n");
}

// Output of a program on a pseudo-terminal, read until a text appears or it ends.
class Terminal {
  public:
    Terminal(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Terminal() {
        if (master_ >= 0) ::close(master_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Reads until `text` is in the output (true) or the program ends or 30 s pass (false).
    bool readUntil(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!contains(output_, text)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buffer[512];
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return false;  // the end reads as EIO
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void type(const std::string& text) {
        ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The program's exit status; -1 when it has not ended 30 s after its output did (it is then
    // killed, so that a hanging program fails the test with its output instead of stopping it).
    int wait() {
        readUntil("\x04never");  // drain to the end
        int status = 0;
        for (int waited = 0; ::waitpid(pid_, &status, WNOHANG) == 0; waited += 100) {
            if (waited >= 30000) return -1;  // the destructor kills it
            ::usleep(100 * 1000);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& output() const { return output_; }

  private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string output_;
};

TEST_F(Everyday, FirstContactOnATerminalThenMountThroughTheAgent) {
    if (!server_->passwordLogins()) GTEST_SKIP() << "password logins need root";
    mount::run({veldrin(), "forget", url()}, "", english());
    {
        Terminal login({veldrin(), "login", url()}, english());
        // The server's key first, as ssh shows it at first contact, then the question.
        ASSERT_TRUE(login.readUntil("Trust this key? [y/N] ")) << login.output();
        EXPECT_TRUE(contains(login.output(), "is not known yet")) << login.output();
        EXPECT_TRUE(contains(login.output(), hostKey())) << login.output();
        login.type("y\n");
        ASSERT_TRUE(login.readUntil("Password for")) << login.output();
        login.type(server_->password() + "\n");
        EXPECT_EQ(login.wait(), 0) << login.output();
        // Typed without echo.
        EXPECT_FALSE(contains(login.output(), server_->password())) << login.output();
        EXPECT_TRUE(contains(login.output(), "is now trusted")) << login.output();
    }
    // Nothing else to do: the installed veldrin reaches the agent through bus activation, the
    // agent starts the installed module.
    RunResult mounted = mount::run({veldrin(), "mount", url()}, "", english());
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    std::string point = mounted.out.substr(0, mounted.out.find('\n'));
    EXPECT_EQ(readFileText(point + "/hello.txt"), "hallo\n");
    auto entry = mount::mountEntry(point);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.veldrinsftp");
    // The installed helper finds its admin service's files: it could be switched on.
    RunResult admin = mount::run({veldrin(), "admin", "status"}, "", english());
    EXPECT_EQ(admin.exitCode, 0) << admin.err;
    EXPECT_TRUE(contains(admin.out, "switched off")) << admin.out;

    // A busy volume: the blocking program is named in the refusal.
    {
        std::string program = "/bin/sleep", seconds = "60";
        char* argv[] = {program.data(), seconds.data(), nullptr};
        pid_t sitter = ::fork();
        if (sitter == 0) {
            if (::chdir(point.c_str()) != 0) ::_exit(1);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        mount::eventually([&] {
            std::error_code ec;
            return fs::read_symlink("/proc/" + std::to_string(sitter) + "/cwd", ec).string() ==
                   point;
        });
        RunResult busy = mount::run({veldrin(), "unmount", point}, "", english());
        ::kill(sitter, SIGKILL);
        ::waitpid(sitter, nullptr, 0);
        EXPECT_NE(busy.exitCode, 0);
        EXPECT_TRUE(contains(busy.err, "\u201csleep\u201d (PID " + std::to_string(sitter) +
                                           ") still has something open there."))
            << busy.err;
    }
    RunResult unmounted = mount::run({veldrin(), "unmount", point}, "", english());
    EXPECT_EQ(unmounted.exitCode, 0) << unmounted.err;
    EXPECT_FALSE(mount::mountEntry(point));
}

TEST_F(Everyday, TrustFetchesTheKeyWhenNothingWasOfferedYet) {
    mount::run({veldrin(), "forget", url()}, "", english());
    RunResult trusted = mount::run({veldrin(), "trust", url(), "--yes"}, "", english());
    ASSERT_EQ(trusted.exitCode, 0) << trusted.err;
    EXPECT_TRUE(contains(trusted.out, "to fetch its host key")) << trusted.out;
    EXPECT_TRUE(contains(trusted.out, "The key " + hostKey() + " of")) << trusted.out;
    // A login afterwards keeps the trust and needs no question.
    RunResult login =
        mount::run({veldrin(), "login", url(), "--key", server_->clientKeyPath()}, "", english());
    ASSERT_EQ(login.exitCode, 0) << login.err;
    TempDir point("veldrin-point");
    RunResult mounted = mount::run({module(), url(), point.path()}, "", english());
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err;
    mount::run({"fusermount3", "-u", point.path()});
}

TEST_F(Everyday, AChangedHostKeyIsLoudInTheCallersLanguage) {
    loginWithKey();
    const std::string other = "SHA256:LCa0a2j/xo/5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564";
    ASSERT_EQ(
        mount::run({veldrin(), "trust", url(), "--fingerprint", other}, "", english()).exitCode, 0);
    TempDir point("veldrin-point");
    RunResult direct = mount::run({module(), url(), point.path()}, "", english());
    EXPECT_EQ(direct.exitCode, 81);
    for (const std::string& part :
         {std::string("has CHANGED"), other, hostKey(), std::string("may be an attack")}) {
        EXPECT_TRUE(contains(direct.err, part)) << part << "\n" << direct.err;
    }
    // A login does not replace the trusted key: it warns, keeps it and fails with 81.
    RunResult relogin = mount::run(
        {veldrin(), "login", url(), "--key", server_->clientKeyPath(), "--yes"}, "", english());
    EXPECT_EQ(relogin.exitCode, 81);
    EXPECT_TRUE(
        contains(relogin.err, "has CHANGED!\n  trusted: " + other + "\n  offered: " + hostKey()))
        << relogin.err;
    EXPECT_TRUE(contains(relogin.err, "The trusted key stays")) << relogin.err;
    // Through the agent, the module's message is in the language of the caller, not the agent's:
    // the C locale is English, a German one German.
    RunResult inC = mount::run({veldrin(), "mount", url()}, "",
                               {"LC_ALL=C.UTF-8", "LANG=C.UTF-8", "LC_MESSAGES="});
    EXPECT_EQ(inC.exitCode, 81);
    EXPECT_TRUE(contains(inC.err, "has CHANGED")) << inC.err;
    RunResult inGerman = mount::run({veldrin(), "mount", url()}, "",
                                    {"LC_ALL=", "LC_MESSAGES=", "LANG=de_DE.UTF-8"});
    EXPECT_NE(inGerman.exitCode, 0);
    EXPECT_TRUE(contains(inGerman.err, "hat sich GEÄNDERT")) << inGerman.err;

    // First contact stays quiet: no warning when nothing was trusted before.
    mount::run({veldrin(), "forget", url()}, "", english());
    ASSERT_EQ(
        mount::run({veldrin(), "login", url(), "--key", server_->clientKeyPath(), "--no-check"}, "",
                   english())
            .exitCode,
        0);
    RunResult first = mount::run({module(), url(), point.path()}, "", english());
    EXPECT_EQ(first.exitCode, 81);
    EXPECT_TRUE(contains(first.err, "is not trusted")) << first.err;
    EXPECT_FALSE(contains(first.err, "CHANGED")) << first.err;
    loginWithKey();
}

TEST_F(Everyday, ASecondMountOnTheSameFolderIsRefused) {
    loginWithKey();
    TempDir state("veldrin-state");
    TempDir point("veldrin-point");
    std::vector<std::string> env = english();
    env.push_back("XDG_STATE_HOME=" + state.path());
    RunResult first = mount::run({module(), url(), point.path()}, "", env);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    RunResult second = mount::run({module(), url(), point.path()}, "", env);
    EXPECT_EQ(second.exitCode, 16);
    EXPECT_EQ(second.err,
              "veldrin-sftp: " + point.path() + " already has a Veldrin volume mounted (" + url() +
                  "); unmount it first with \"fusermount3 -u " + point.path() + "\".\n");
    std::size_t mounts = 0;
    for (const auto& line : mount::sh("grep -c ' " + point.path() + " ' /proc/self/mounts").out) {
        if (line >= '0' && line <= '9') mounts = mounts * 10 + static_cast<std::size_t>(line - '0');
    }
    EXPECT_EQ(mounts, 1u);
    EXPECT_EQ(readFileText(point / "hello.txt"), "hallo\n");
    mount::run({"fusermount3", "-u", point.path()});
    // Detached, without journald, the module logged to its file in the state folder.
    const std::string log = state.path() + "/veldrin/veldrin-sftp.log";
    EXPECT_TRUE(
        mount::eventually([&] { return !readFileText(log).empty(); }, std::chrono::seconds(10)))
        << log;
}

TEST_F(Everyday, MountHelperServesMountTypeAndAnFstabLine) {
    loginWithKey();
    TempDir work("veldrin-fstab");
    ::chmod(work.path().c_str(), 0755);
    for (const char* folder : {"lower", "by-type", "by-fstab", "by-user"}) {
        fs::create_directories(work / folder);
    }
    // An ordinary user's fstab mount: the user owns the mount point (as fusermount3 requires).
    ASSERT_EQ(::chown((work / "by-user").c_str(), server_->uid(), server_->gid()), 0);
    fs::create_symlink(installed("sbin/mount.fuse.veldrinsftp"),
                       work / "lower/mount.fuse.veldrinsftp");
    {
        std::ofstream fstab(work / "fstab");
        fstab << "# private fstab of the test\n"
              << url() << " " << (work / "by-fstab")
              << " fuse.veldrinsftp noauto,user,_netdev,ro 0 0\n"
              << url() << " " << (work / "by-user")
              << " fuse.veldrinsftp noauto,user,_netdev 0 0\n";
    }
    // Everything runs inside a private mount namespace: the overlay on /usr/sbin (where /sbin
    // points) and the fstab exist only there. $1 is the test folder, $2 the URL, $3 the user.
    const std::string script = R"sh(set -e
mount --make-rprivate /
mount -t overlay overlay -o "lowerdir=$1/lower:/usr/sbin" /usr/sbin
mount --bind "$1/fstab" /etc/fstab
mount -t fuse.veldrinsftp "$2" "$1/by-type" 2>"$1/by-type.err"
echo "type: $(cat "$1/by-type/hello.txt")"
grep " $1/by-type " /proc/self/mounts | cut -d' ' -f3
mount "$1/by-fstab" 2>"$1/by-fstab.err"
echo "fstab: $(cat "$1/by-fstab/hello.txt")"
grep " $1/by-fstab " /proc/self/mounts | cut -d' ' -f3,4 | cut -d, -f1
touch "$1/by-fstab/new.txt" 2>/dev/null || echo "read-only refused"
su "$3" -s /bin/sh -c 'mount "$0/by-user" && echo "$(id -un): $(cat "$0/by-user/hello.txt")" &&
    grep " $0/by-user " /proc/self/mounts | grep -o "user_id=[0-9]*"; fusermount3 -u "$0/by-user"' "$1"
fusermount3 -u "$1/by-type"
fusermount3 -u "$1/by-fstab"
)sh";
    // Without a journal, log lines would reach the terminal unless they go to the log file.
    std::vector<std::string> env = english();
    env.push_back("XDG_STATE_HOME=" + work.path() + "/state");
    RunResult r = mount::run(
        {"unshare", "-m", "sh", "-c", script, "sh", work.path(), url(), server_->user()}, "", env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // A successful mount prints nothing, as mount does for any other file system.
    EXPECT_EQ(readFileText(work / "by-type.err"), "");
    EXPECT_EQ(readFileText(work / "by-fstab.err"), "");
    EXPECT_EQ(r.out,
              "type: hallo\nfuse.veldrinsftp\nfstab: hallo\nfuse.veldrinsftp ro\n"
              "read-only refused\n" +
                  server_->user() + ": hallo\nuser_id=" + std::to_string(server_->uid()) + "\n")
        << r.err;
    // The host saw none of it.
    EXPECT_FALSE(mount::mountEntry(work / "by-type"));
    EXPECT_FALSE(fs::exists("/sbin/mount.fuse.veldrinsftp") &&
                 contains(fs::read_symlink("/sbin/mount.fuse.veldrinsftp").string(), work.path()));
}

}  // namespace
}  // namespace veldrin::test
