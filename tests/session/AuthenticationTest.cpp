// Logins with what the user already has, against real OpenSSH servers: a key only ssh-agent
// holds, a user certificate beside the default identity, a chain of two methods, and
// keyboard-interactive questions through PAM. Needs root (the fixture's test user).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/errors/Errno.h"
#include "platform/keychain/Store.h"
#include "platform/log/Log.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/Prompter.h"
#include "shared/AskProtocol.h"
#include "tests/session/Support.h"

namespace veldrin::test {
namespace {

using sftp::Connection;
using sftp::SFTPSecret;
namespace fsys = std::filesystem;

// The secret of a server whose host key is trusted and which holds no credentials.
SFTPSecret trustOnly(const SshServer& server) {
    SFTPSecret secret;
    secret.hostKey = server.hostKeyFingerprint();
    return secret;
}

// Answers every question with fixed answers and notes what it was asked.
class ScriptedUser : public sftp::Prompter {
  public:
    explicit ScriptedUser(std::vector<std::string> answers) : answers_(std::move(answers)) {}
    std::optional<sftp::PromptReply> ask(const sftp::PromptRequest& request) override {
        asked.push_back(request);
        sftp::PromptReply out;
        for (std::size_t i = 0; i < request.questions.size(); ++i) {
            if (next_ >= answers_.size()) return std::nullopt;
            out.answers.push_back(answers_[next_++]);
        }
        return out;
    }
    std::vector<sftp::PromptRequest> asked;

  private:
    std::vector<std::string> answers_;
    std::size_t next_ = 0;
};

// An ssh-agent of the test's own, holding one key; SSH_AUTH_SOCK points at it while it lives.
class SshAgent {
  public:
    explicit SshAgent(const std::string& dir) {
        socket_ = dir + "/agent.sock";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket_.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 100 && !fsys::exists(socket_); ++i) ::usleep(50000);
        ::setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
    }
    ~SshAgent() {
        ::unsetenv("SSH_AUTH_SOCK");
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    int add(const std::string& keyFile) { return runCommand({"ssh-add", keyFile}).status; }

  private:
    std::string socket_;
    pid_t pid_ = -1;
};

TEST(Authentication, AKeyOnlyTheAgentHoldsLogsIn) {
    auto& server = sshServer();
    if (!server.passwordLogins()) GTEST_SKIP() << "needs root";
    const std::string key = server.makeClientKey("ecdsa");
    storeSecret(server, trustOnly(server));
    {
        SshAgent agent(server.directory());
        ASSERT_EQ(agent.add(key), 0);
        fsys::remove(key);  // only the agent has it now
        Connection c(server.host(), server.port(), server.user());
        auto mark = server.logMark();
        ASSERT_EQ(connectCode(c), err::Code{});
        EXPECT_NO_THROW(c.sftp()->realpath("."));
        c.close();
        EXPECT_NE(server.logSince(mark).find("Accepted publickey"), std::string::npos);
    }
    // Without the agent nothing else holds the key.
    Connection c(server.host(), server.port(), server.user());
    log::Capture capture;
    EXPECT_EQ(connectCode(c), err::kEAUTH);
    auto failed = capture.matching("Verbindung fehlgeschlagen");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].message.find("password"), std::string::npos) << failed[0].message;
    forgetSecret(server);
}

// IdentitiesOnly with the agent holding several keys: only the agent's key that belongs to the
// IdentityFile (its .pub beside it) is offered, as OpenSSH does; an IdentityFile the agent does
// not hold leaves the agent's other keys unoffered.
TEST(Authentication, IdentitiesOnlyOffersOnlyTheAgentsKeyOfTheIdentityFile) {
    auto& server = sshServer();
    if (!server.passwordLogins()) GTEST_SKIP() << "needs root";
    const std::string first = server.makeClientKey("ed25519");
    const std::string wanted = server.makeClientKey("ecdsa");
    const std::string absent = server.makeClientKey("rsa");
    const fsys::path ssh = fsys::path(std::getenv("HOME")) / ".ssh";
    fsys::create_directories(ssh);
    struct Case {
        const char* name;
        std::string identityFile;
        err::Code code;
        const char* accepted;  // the key type the server names
    };
    SshAgent agent(server.directory());
    ASSERT_EQ(agent.add(first), 0);
    ASSERT_EQ(agent.add(wanted), 0);
    // Only the agent has the private keys now; the .pub files stay as ssh-add leaves them.
    fsys::remove(first);
    fsys::remove(wanted);
    fsys::remove(absent);
    for (const Case& tc : {Case{"the agent holds it", wanted, {}, "ECDSA"},
                           Case{"the agent does not hold it", absent, err::kEAUTH, nullptr}}) {
        SCOPED_TRACE(tc.name);
        writeText((ssh / "config").string(), "Host filtered\n  HostName " + server.host() +
                                                 "\n  Port " + std::to_string(server.port()) +
                                                 "\n  User " + server.user() + "\n  IdentityFile " +
                                                 tc.identityFile + "\n  IdentitiesOnly yes\n");
        Connection c("filtered", 22, "nobody-here", false, false);
        SFTPSecret secret;
        secret.hostKey = server.hostKeyFingerprint();
        ASSERT_EQ(sftp::Keychain::store(secret, c.account()), keychain::Status::Success);
        auto mark = server.logMark();
        EXPECT_EQ(connectCode(c), tc.code);
        c.close();
        auto log = server.logSince(mark);
        if (tc.accepted) {
            EXPECT_NE(log.find(std::string("Accepted publickey for ") + server.user()),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find(tc.accepted), std::string::npos) << log;
            EXPECT_EQ(log.find("ED25519"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Accepted publickey"), std::string::npos) << log;
        }
        sftp::Keychain::remove(c.account());
    }
    fsys::remove(ssh / "config");
}

// A server that trusts a user CA and no single key: the default identity's certificate
// (~/.ssh/id_ed25519-cert.pub) logs in, the key alone would not.
TEST(Authentication, AUserCertificateBesideTheDefaultIdentityLogsIn) {
    const fsys::path ssh = fsys::path(std::getenv("HOME")) / ".ssh";
    fsys::create_directories(ssh);
    const fsys::path work =
        fsys::temp_directory_path() / ("veldrin-ca-" + std::to_string(::getpid()));
    fsys::create_directories(work);
    ASSERT_EQ(
        runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (work / "ca").string()})
            .status,
        0);
    SshServer::Options options;
    options.extraConfig = {"TrustedUserCAKeys " + (work / "ca.pub").string()};
    SshServer server(options);
    const std::string identity = (ssh / "id_ed25519").string();
    ASSERT_EQ(runCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", identity}).status,
              0);
    storeSecret(server, trustOnly(server));
    struct Case {
        const char* name;
        bool certificate;
        err::Code code;
    };
    for (const Case& tc :
         {Case{"key alone", false, err::kEAUTH}, Case{"key with its certificate", true, {}}}) {
        SCOPED_TRACE(tc.name);
        if (tc.certificate) {
            ASSERT_EQ(runCommand({"ssh-keygen", "-q", "-s", (work / "ca").string(), "-I", "test",
                                  "-n", server.user(), identity + ".pub"})
                          .status,
                      0);
        }
        Connection c(server.host(), server.port(), server.user());
        auto mark = server.logMark();
        EXPECT_EQ(connectCode(c), tc.code);
        c.close();
        if (!tc.code) {
            EXPECT_NE(server.logSince(mark).find("Accepted publickey"), std::string::npos);
            EXPECT_NE(server.logSince(mark).find("CERT"), std::string::npos);
        }
    }
    for (const char* f : {"id_ed25519", "id_ed25519.pub", "id_ed25519-cert.pub"}) {
        fsys::remove(ssh / f);
    }
    fsys::remove_all(work);
    forgetSecret(server);
}

// "AuthenticationMethods publickey,password": the key is only the first step; the stored password
// or, without one, the user's answer completes it.
TEST(Authentication, AKeyThenAPasswordChainIsFollowedToTheEnd) {
    SshServer::Options options;
    options.extraConfig = {"AuthenticationMethods publickey,password"};
    SshServer server(options);
    if (!server.passwordLogins()) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        bool storedPassword;
        std::vector<std::string> answers;  // the user's, when a prompter is there
        bool prompter;
        err::Code code;
    };
    const std::vector<Case> cases = {
        {"stored key and password", true, {}, false, {}},
        {"stored key, password typed", false, {server.password()}, true, {}},
        {"stored key, nobody to ask", false, {}, false, err::kEAUTH},
        {"stored key, wrong password typed", false, {"x", "y", "z"}, true, err::kEAUTH},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SFTPSecret secret = trustedKeySecret(server);
        if (tc.storedPassword) secret.password = server.password();
        storeSecret(server, secret);
        Connection c(server.host(), server.port(), server.user());
        auto user = std::make_shared<ScriptedUser>(tc.answers);
        if (tc.prompter) c.setPrompter(user);
        log::Capture capture;
        auto mark = server.logMark();
        EXPECT_EQ(connectCode(c), tc.code);
        c.close();
        auto log = server.logSince(mark);
        EXPECT_NE(log.find("Partial publickey"), std::string::npos) << log;
        if (!tc.code) {
            EXPECT_NE(log.find("Accepted password"), std::string::npos) << log;
        } else if (!tc.prompter) {
            auto failed = capture.matching("Verbindung fehlgeschlagen");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_NE(failed[0].message.find("password"), std::string::npos) << failed[0].message;
        }
        if (tc.prompter) {
            ASSERT_FALSE(user->asked.empty());
            EXPECT_EQ(user->asked[0].kind, sftp::PromptRequest::Kind::Password);
            EXPECT_FALSE(user->asked[0].questions.at(0).echo);
        }
    }
    forgetSecret(server);
}

// A reconnection that needs the password again: the remote step that finds the session gone is
// not kept waiting on the question (it fails at once with EHOSTDOWN and the volume is offline);
// the background retry asks and is back.
TEST(Authentication, AReconnectionAsksInTheBackgroundWhileCallsFailAtOnce) {
    SshServer::Options options;
    options.extraConfig = {"AuthenticationMethods publickey,password"};
    SshServer server(options);
    if (!server.passwordLogins()) GTEST_SKIP() << "needs root";
    storeSecret(server, trustedKeySecret(server));
    // Answers every password question; counts them, from any thread.
    class CountingUser : public sftp::Prompter {
      public:
        explicit CountingUser(std::string password) : password_(std::move(password)) {}
        std::optional<sftp::PromptReply> ask(const sftp::PromptRequest& request) override {
            ++asked;
            if (request.kind != sftp::PromptRequest::Kind::Password) return std::nullopt;
            return sftp::PromptReply{{password_}, false};
        }
        std::atomic<int> asked{0};

      private:
        std::string password_;
    };
    auto user = std::make_shared<CountingUser>(server.password());
    auto c = std::make_shared<Connection>(server.host(), server.port(), server.user());
    c->setPrompter(user);
    ASSERT_EQ(connectCode(*c), err::Code{});
    EXPECT_EQ(user->asked.load(), 1);
    for (pid_t pid : server.sessionProcesses()) ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !c->sftp() || !c->sftp()->isActive(); }));

    const auto start = std::chrono::steady_clock::now();
    err::Code code;
    try {
        c->channel();
    } catch (const PosixError& e) {
        code = e.code();
    }
    EXPECT_EQ(code, err::kEHOSTDOWN);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(c->link(), Connection::Link::Offline);
    EXPECT_TRUE(eventually([&] { return c->link() == Connection::Link::Connected; },
                           std::chrono::seconds(20)));
    EXPECT_EQ(user->asked.load(), 2);
    EXPECT_NO_THROW(c->channel()->realpath("."));
    c->close();
    forgetSecret(server);
}

// Keyboard-interactive through the server's PAM: its password question takes the stored
// password, or goes to the user.
TEST(Authentication, KeyboardInteractiveQuestionsThroughPam) {
    SshServer::Options options;
    options.keyboardInteractive = true;
    SshServer server(options);
    if (!server.passwordLogins()) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool prompter;
        err::Code code;
    };
    const std::vector<Case> cases = {
        {"stored password answers", server.password(), false, {}},
        {"the user answers", std::nullopt, true, {}},
        {"nobody to ask", std::nullopt, false, err::kEAUTH},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        SFTPSecret secret = trustOnly(server);
        secret.password = tc.stored;
        storeSecret(server, secret);
        Connection c(server.host(), server.port(), server.user());
        auto user = std::make_shared<ScriptedUser>(std::vector<std::string>{server.password()});
        if (tc.prompter) c.setPrompter(user);
        log::Capture capture;
        auto mark = server.logMark();
        EXPECT_EQ(connectCode(c), tc.code);
        if (!tc.code) {
            EXPECT_NO_THROW(c.sftp()->realpath("."));
        }
        c.close();
        auto log = server.logSince(mark);
        if (!tc.code) {
            EXPECT_NE(log.find("Accepted keyboard-interactive/pam"), std::string::npos) << log;
        } else {
            auto failed = capture.matching("Verbindung fehlgeschlagen");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_NE(failed[0].message.find("keyboard-interactive"), std::string::npos)
                << failed[0].message;
        }
        if (tc.prompter) {
            ASSERT_EQ(user->asked.size(), 1u);
            EXPECT_EQ(user->asked[0].kind, sftp::PromptRequest::Kind::KeyboardInteractive);
            ASSERT_EQ(user->asked[0].questions.size(), 1u);
            EXPECT_FALSE(user->asked[0].questions[0].echo);
        }
    }
    forgetSecret(server);
}

// The module run by hand in a terminal asks there for the password the server wants after the
// key, without echo; with no terminal it fails with EAUTH and says what the server wanted.
TEST(Authentication, TheModuleAsksOnItsTerminalOrNamesWhatTheServerWants) {
    SshServer::Options options;
    options.extraConfig = {"AuthenticationMethods publickey,password"};
    SshServer server(options);
    if (!server.passwordLogins()) GTEST_SKIP() << "needs root";
    const std::string module = std::string(std::getenv("VELDRIN_BUILD_DIR")) + "/bin/veldrin-sftp";
    // The item as the module finds it: in the group its declaration names.
    const keychain::Attributes item{
        sftp::Keychain::kService, accountOf(server),
        sftp::Keychain::groupFromEntitlements(module + ".entitlements.json")};
    ASSERT_TRUE(item.group);
    keychain::Store store;
    ASSERT_EQ(store.add(item, *trustedKeySecret(server).toJSON(), "test"),
              keychain::Status::Success);
    const std::string url = "sftp://" + server.user() + "@" + server.host() + ":" +
                            std::to_string(server.port()) + server.root();
    const fsys::path point =
        fsys::temp_directory_path() / ("veldrin-prompt-" + std::to_string(::getpid()));
    fsys::create_directories(point);
    ::setenv("LC_ALL", "C.UTF-8", 1);

    // No terminal: a session of its own, standard input from /dev/null.
    {
        int err[2];
        ASSERT_EQ(::pipe(err), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(err[1], 1);
            ::dup2(err[1], 2);
            ::execl(module.c_str(), module.c_str(), url.c_str(), point.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(err[1]);
        std::string output;
        char buffer[512];
        for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
        ::close(err[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), err::kEAUTH.value()) << output;
        EXPECT_NE(output.find("the server still wants: password"), std::string::npos) << output;
    }

    // On a terminal: the question comes, the answer is not echoed, the volume is mounted.
    int master = -1;
    pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(module.c_str(), module.c_str(), url.c_str(), point.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // the terminal's end reads as EIO
        screen.append(buffer, n);
        if (!answered && screen.find("Password for ") != std::string::npos) {
            const std::string line = server.password() + "\n";
            ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            answered = true;
        }
    }
    // A module still waiting (for an answer never given) fails the test instead of stopping it.
    int status = 0;
    for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; waited += 100) {
        if (waited >= 10000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        ::usleep(100 * 1000);
    }
    ::close(master);
    EXPECT_TRUE(answered) << screen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_EQ(screen.find(server.password()), std::string::npos) << screen;
    EXPECT_NE(server.logText().find("Accepted password"), std::string::npos);
    runCommand({"fusermount3", "-u", point.string()});
    ::unsetenv("LC_ALL");
    fsys::remove(point);
    store.remove(item);
}

// The module run without a terminal, as the agent runs it: a session of its own, standard input
// from /dev/null, the given environment changes ("NAME=value" sets, "NAME" unsets). Returns the
// exit status and what it printed; a module that does not end within a minute is killed and
// fails the test.
struct ModuleRun {
    int status = -1;
    std::string output;
};
ModuleRun runDetachedModule(const std::string& module, const std::string& url,
                            const std::string& point, const std::vector<std::string>& environment) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        for (const auto& entry : environment) {
            auto equals = entry.find('=');
            if (equals == std::string::npos) {
                ::unsetenv(entry.c_str());
            } else {
                ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
            }
        }
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(module.c_str(), module.c_str(), url.c_str(), point.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ModuleRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char buffer[512];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) run.output.append(buffer, n);
            if (n > 0) continue;
        }
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "the module did not end within a minute: " << run.output;
    }
    ::close(out[0]);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Without a terminal but with a display, the module asks in the dialog program: the password the
// server wants after the key is typed there, and kept in the keychain when the user asks for it
// (the next mount needs no question); a cancelled question, a wrong password and no display at
// all fail with 80 and say why.
TEST(Authentication, TheModuleAsksInTheDialogWithoutATerminal) {
    SshServer::Options options;
    options.extraConfig = {"AuthenticationMethods publickey,password"};
    SshServer server(options);
    if (!server.passwordLogins()) GTEST_SKIP() << "needs root";
    const std::string module = std::string(std::getenv("VELDRIN_BUILD_DIR")) + "/bin/veldrin-sftp";
    const keychain::Attributes item{
        sftp::Keychain::kService, accountOf(server),
        sftp::Keychain::groupFromEntitlements(module + ".entitlements.json")};
    ASSERT_TRUE(item.group);
    keychain::Store store;
    const std::string url = "sftp://" + server.user() + "@" + server.host() + ":" +
                            std::to_string(server.port()) + server.root();
    const fsys::path work =
        fsys::temp_directory_path() / ("veldrin-dialog-" + std::to_string(::getpid()));
    const fsys::path point = work / "mnt";
    fsys::create_directories(point);
    const fsys::path script = work / "ask.sh";
    const fsys::path request = work / "request";
    // The dialog as a script: records the question, then answers as ASK_REPLY says.
    writeText(script.string(), "#!/bin/sh\ncat > '" + request.string() +
                                   "'\ncase \"$ASK_REPLY\" in\n"
                                   "cancel) exit 1 ;;\n"
                                   "*) printf '{\"answers\":[\"%s\"],\"remember\":%s}' "
                                   "\"$ASK_REPLY\" \"$ASK_KEEP\" ;;\nesac\n");
    fsys::permissions(script, fsys::perms::owner_all);

    struct Case {
        const char* name;
        std::vector<std::string> environment;
        err::Code code;
        std::string says;  // in the module's output
        bool asked;
        bool passwordKept;
        std::optional<std::string> stored = std::nullopt;  // a password put into the item first
    };
    const std::string display = "DISPLAY=:4711";
    const std::string program = "VELDRIN_ASK_PROGRAM=" + script.string();
    const std::vector<Case> cases = {
        {"cancelled",
         {display, program, "ASK_REPLY=cancel"},
         err::kEAUTH,
         "the server still wants: password",
         true,
         false},
        {"wrong password",
         {display, program, "ASK_REPLY=wrong", "ASK_KEEP=true"},
         err::kEAUTH,
         "refused the password",
         true,
         false},
        {"no display",
         {"DISPLAY", "WAYLAND_DISPLAY", program, "ASK_REPLY=" + server.password()},
         err::kEAUTH,
         "the server still wants: password",
         false,
         false},
        {"answered, not kept",
         {display, program, "ASK_REPLY=" + server.password(), "ASK_KEEP=false"},
         {},
         "",
         true,
         false},
        {"answered and kept",
         {display, program, "ASK_REPLY=" + server.password(), "ASK_KEEP=true"},
         {},
         "",
         true,
         true},
        // The kept password answers the next login: the dialog would cancel.
        {"kept password used", {display, program, "ASK_REPLY=cancel"}, {}, "", false, true},
        // A stored password the server refuses is named as such, not as missing credentials.
        {"stored password refused",
         {display, program, "ASK_REPLY=cancel"},
         err::kEAUTH,
         "The server refused the password for " + accountOf(server),
         true,
         true,
         "wrong"},
    };
    ASSERT_EQ(store.add(item, *trustedKeySecret(server).toJSON(), "test"),
              keychain::Status::Success);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        fsys::remove(request);
        if (tc.stored) {
            SFTPSecret withPassword = trustedKeySecret(server);
            withPassword.password = *tc.stored;
            ASSERT_EQ(store.add(item, *withPassword.toJSON(), "test"), keychain::Status::Success);
        }
        auto environment = tc.environment;
        environment.push_back("LC_ALL=C.UTF-8");
        auto run = runDetachedModule(module, url, point.string(), environment);
        EXPECT_EQ(run.status, tc.code.value()) << run.output;
        if (!tc.says.empty()) {
            EXPECT_NE(run.output.find(tc.says), std::string::npos) << run.output;
        }
        EXPECT_EQ(run.output.find(server.password()), std::string::npos) << run.output;
        EXPECT_EQ(fsys::exists(request), tc.asked);
        if (tc.asked) {
            auto asked = ask::decodeRequest(readText(request.string()));
            ASSERT_TRUE(asked);
            EXPECT_EQ(asked->kind, "password");
            EXPECT_TRUE(asked->offerRemember);
            ASSERT_EQ(asked->questions.size(), 1u);
            EXPECT_FALSE(asked->questions[0].echo);
            EXPECT_NE(asked->questions[0].text.find("Password for " + accountOf(server)),
                      std::string::npos);
        }
        auto found = store.lookup(item);
        ASSERT_EQ(found.status, keychain::Status::Success);
        auto secret = SFTPSecret::fromJSON(found.data.str());
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret->password.has_value(), tc.passwordKept);
        if (tc.passwordKept) {
            EXPECT_EQ(*secret->password, tc.stored.value_or(server.password()));
        }
        EXPECT_TRUE(secret->privateKey.has_value());
        if (run.status == 0) runCommand({"fusermount3", "-u", point.string()});
    }
    store.remove(item);
    fsys::remove_all(work);
}

}  // namespace
}  // namespace veldrin::test
