// The agent's bridge to the admin daemon as a user meets it, through `veldrin admin`: the agent
// runs as an ordinary test user, started by activation on a session bus of that user; the daemon
// is registered in the system's own folders and started by a system bus of the test's own with
// the real polkitd; pkttyagent on a terminal (or an agent whose user always cancels) answers the
// dialogs that polkit and pkexec show for the agent's process, with a test administrator's
// password.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/admin/AdminTestSupport.h"

namespace veldrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPassword = "Verwalter-Test-1";
constexpr int kIdleSeconds = 2;
constexpr const char* kAgentName = "KX4TQ8WN2D.dev.veldrin.helper";
constexpr const char* kDaemonName = "KX4TQ8WN2D.dev.veldrin.helper.admin";
const std::string kActivation =
    "/usr/share/dbus-1/system-services/KX4TQ8WN2D.dev.veldrin.helper.admin.service";
const std::string kPolicy = "/usr/share/dbus-1/system.d/KX4TQ8WN2D.dev.veldrin.helper.admin.conf";
const std::string kAction = "/usr/share/polkit-1/actions/dev.veldrin.helper.admin.policy";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// An installed bundle the test user can run: the helper and the veldrin command with their
// declarations, and the daemon's files that a registration copies. It lies where only root can
// change it, as an installation does (a registration refuses anything else).
class UserBundle {
  public:
    // A folder name with a space: the activation files name the helper whole, and the
    // administrator's command shown in the log can be pasted into a shell.
    explicit UserBundle(const std::string& parent = kRootOnlyParent)
        : dir_("veldrin bridge bundle", parent) {
        ::chmod(dir_.path().c_str(), 0755);
        const std::string bin = buildDirectory() + "/bin";
        for (const char* file : {"veldrin-helper", "veldrin", "veldrin.entitlements.json"}) {
            fs::copy_file(bin + "/" + file, dir_ / file);
        }
        writeFile(dir_ / "dev.veldrin.helper.clients", "veldrin\n");
        writeFile(dir_ / "dev.veldrin.helper.admin.clients", "veldrin-helper\n");
        for (const char* file : {"dbus-1/system.d/KX4TQ8WN2D.dev.veldrin.helper.admin.conf",
                                 "polkit-1/actions/dev.veldrin.helper.admin.policy"}) {
            fs::create_directories(fs::path(dir_ / file).parent_path());
            fs::copy_file(bin + "/" + file, dir_ / file);
        }
        runCommand({"/bin/chmod", "-R", "a+rX", dir_.path()});
    }
    std::string helper() const { return dir_ / "veldrin-helper"; }
    std::string cli() const { return dir_ / "veldrin"; }
    std::string path() const { return dir_.path(); }

  private:
    ScratchDir dir_;
};

// A session bus run by the test user, which starts the bundle's agent on demand as that user.
class UserSessionBus {
  public:
    UserSessionBus(const TestUser& user, const std::string& helper) : dir_("veldrin-user-bus") {
        ::chown(dir_.path().c_str(), user.uid(), user.gid());
        ::chmod(dir_.path().c_str(), 0755);
        fs::create_directory(dir_ / "services");
        writeFile(dir_ / "services/KX4TQ8WN2D.dev.veldrin.helper.service",
                  std::string("[D-BUS Service]\nName=") + kAgentName + "\nExec='" + helper +
                      "' --agent\n");
        const std::string socket = dir_ / "bus.sock";
        writeFile(dir_ / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
                      socket + "</listen>\n  <auth>EXTERNAL</auth>\n  <servicedir>" +
                      (dir_ / "services") +
                      "</servicedir>\n"
                      "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
                      "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                      "    <allow own=\"*\"/>\n"
                      "  </policy>\n</busconfig>\n");
        address_ = "unix:path=" + socket;
        Child::Options options;
        options.uid = user.uid();
        options.gid = user.gid();
        options.environment = environment(user);
        bus_ = std::make_unique<Child>(
            std::vector<std::string>{
                "/bin/sh", "-c",
                "exec /usr/bin/dbus-daemon --nofork --config-file=" + (dir_ / "bus.conf") +
                    " >/dev/null 2>>" + (dir_ / "bus.log")},
            options);
        for (int i = 0; i < 250 && !exists(socket); ++i) std::this_thread::sleep_for(20ms);
        if (!exists(socket)) throw std::runtime_error("the user's session bus did not start");
    }

    // The environment of the user's programs on this bus.
    std::vector<std::string> environment(const TestUser& user) const {
        return {"HOME=" + user.home(),
                "USER=" + user.name(),
                "LOGNAME=" + user.name(),
                "SHELL=/bin/sh",
                "LANG=C.UTF-8",
                "LC_ALL=",
                "LC_MESSAGES=",
                "XDG_DATA_HOME=" + user.home() + "/.local/share",
                "XDG_RUNTIME_DIR=" + dir_.path(),
                "DBUS_SESSION_BUS_ADDRESS=" + address_};
    }

    // What the bus and the agents it started wrote (the agents' log lines).
    std::string log() const { return readFile(dir_ / "bus.log"); }

    // The agent's process, or 0 when no agent runs.
    pid_t agentPid() const {
        try {
            auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
            auto proxy =
                sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
            std::uint32_t pid = 0;
            proxy->callMethod("GetConnectionUnixProcessID")
                .onInterface("org.freedesktop.DBus")
                .withArguments(std::string(kAgentName))
                .storeResultsTo(pid);
            return static_cast<pid_t>(pid);
        } catch (const sdbus::Error&) {
            return 0;
        }
    }

  private:
    ScratchDir dir_;
    std::string address_;
    std::unique_ptr<Child> bus_;
};

enum class Answer { Password, WrongPassword, Cancel, Nothing };

// Whose dialog the user's authentication agent answers: the daemon's requests name the caller
// of the agent (the agent runs outside a login session here, started by the bus), pkexec
// names its parent, the agent.
enum class DialogFor { Caller, Agent };

struct Outcome {
    int status = -1;
    std::string output;       // what veldrin printed
    std::size_t prompts = 0;  // password prompts the dialog showed
    pid_t agent = 0;          // the agent that served the request
    std::string dialog;       // what the authentication agent printed
};

class AdminBridgeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        bundle_ = new UserBundle();
        // The bus holds the lock that the tests with a system bus share (the others install the
        // daemon's action in the system's folder while they run).
        systemBus_ =
            new SystemBus(bundle_->helper(),
                          {"VELDRIN_ADMIN_IDLE_SECONDS=" + std::to_string(kIdleSeconds)}, true);
        // A real installation of the daemon on this machine is left alone.
        if (exists(kActivation) || exists(kPolicy) || exists(kAction)) {
            foreign_ = true;
            return;
        }
        admin_ = new TestUser(kPassword, true);
        user_ = new TestUser();
        sessionBus_ = new UserSessionBus(*user_, bundle_->helper());
    }
    static void TearDownTestSuite() {
        if (bundle_ && !foreign_) registrationStep("--unregister-admin", nullptr);
        delete sessionBus_;
        delete systemBus_;
        delete bundle_;
        delete user_;
        delete admin_;
        sessionBus_ = nullptr;
        systemBus_ = nullptr;
        bundle_ = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
        if (foreign_) GTEST_SKIP() << "the admin daemon is installed on this machine";
    }
    void TearDown() override {
        if (!bundle_ || foreign_) return;
        registrationStep("--unregister-admin", nullptr);
        ::unlink((user_->home() + "/.local/share/veldrin/admin-requested").c_str());
    }

    // The helper's registration step, as root or as the test user; its exit status.
    static int registrationStep(const std::string& argument, const TestUser* as) {
        Child::Options options;
        if (as) {
            options.uid = as->uid();
            options.gid = as->gid();
        }
        Child step({bundle_->helper(), argument}, options);
        return step.finish(30000);
    }

    // Starts the agent if none runs (any call does); its process.
    static pid_t agent() {
        if (pid_t pid = sessionBus_->agentPid()) return pid;
        veldrin({"admin", "status"});
        return sessionBus_->agentPid();
    }

    // Runs veldrin as the test user without a dialog agent.
    static Outcome veldrin(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {bundle_->cli()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child::Options options;
        options.uid = user_->uid();
        options.gid = user_->gid();
        options.mergeErrors = true;
        options.environment = sessionBus_->environment(*user_);
        Child child(argv, options);
        Outcome outcome;
        outcome.status = child.finish(60000);
        outcome.output = child.output();
        return outcome;
    }

    // Runs veldrin as the test user while the user's authentication agent, registered for the
    // process `dialogFor` names, answers every password prompt as `answer` says.
    static Outcome withDialog(const std::vector<std::string>& args, Answer answer,
                              DialogFor dialogFor = DialogFor::Caller) {
        Outcome outcome;
        outcome.agent = agent();
        EXPECT_NE(outcome.agent, 0) << sessionBus_->log();
        Child::Options options;
        options.uid = user_->uid();
        options.gid = user_->gid();
        options.environment = sessionBus_->environment(*user_);

        // veldrin, started once the authentication agent is registered for its process: the
        // shell waits for a line, then becomes veldrin (same process, same start time).
        std::vector<std::string> argv = {"/bin/sh", "-c", "read go; exec \"$0\" \"$@\"",
                                         bundle_->cli()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child::Options cliOptions = options;
        cliOptions.mergeErrors = true;
        Child cli(argv, cliOptions);

        const pid_t subject = dialogFor == DialogFor::Caller ? cli.pid() : outcome.agent;
        const bool cancelling = answer == Answer::Cancel;
        options.terminal = !cancelling;
        std::vector<std::string> dialogArgv = {"/usr/bin/pkttyagent", "--process",
                                               std::to_string(subject)};
        if (cancelling) {
            dialogArgv = {buildDirectory() + "/tests/admin/admin_cancelling_agent",
                          std::to_string(subject)};
        }
        Child dialog(dialogArgv, options);
        if (cancelling) {
            EXPECT_TRUE(dialog.readUntil("registered", 10000)) << dialog.output();
        } else {
            std::this_thread::sleep_for(1s);  // pkttyagent says nothing when it has registered
        }
        cli.write("go\n");
        if (cancelling) {
            EXPECT_TRUE(dialog.readUntil("cancelled", 30000)) << dialog.output();
        }
        // A dialog that is shown asks within a few seconds; after an answer it may ask again.
        int wait = answer == Answer::Nothing ? 3000 : 15000;
        for (int round = 0; round < 6 && !cancelling; ++round) {
            if (!waitForPrompt(dialog, outcome.prompts, wait)) break;
            outcome.prompts = occurrences(dialog.output(), "Password:");
            std::this_thread::sleep_for(200ms);
            dialog.write(answer == Answer::Password ? kPassword + "\n" : "falsch\n");
            wait = 3000;
        }
        outcome.status = cli.finish(120000);
        outcome.output = cli.output();
        dialog.readUntil("\x01", 200);
        outcome.dialog = dialog.output();
        return outcome;
    }

    // Reads what the dialog shows until it has asked more than `seen` times; false when it has
    // not within the time.
    static bool waitForPrompt(Child& dialog, std::size_t seen, int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 200) {
            if (occurrences(dialog.output(), "Password:") > seen) return true;
            dialog.readUntil("\x01", 200);  // never shown: reads for the time given
        }
        return occurrences(dialog.output(), "Password:") > seen;
    }

    static std::string log() { return sessionBus_->log(); }

    // Waits until no agent runs; false if one still does after `seconds`.
    static bool agentEnds(int seconds) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (sessionBus_->agentPid() == 0) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    static bool foreign_;
    static TestUser* admin_;
    static TestUser* user_;
    static UserBundle* bundle_;
    static SystemBus* systemBus_;
    static UserSessionBus* sessionBus_;
};

bool AdminBridgeTest::foreign_ = false;
TestUser* AdminBridgeTest::admin_ = nullptr;
TestUser* AdminBridgeTest::user_ = nullptr;
UserBundle* AdminBridgeTest::bundle_ = nullptr;
SystemBus* AdminBridgeTest::systemBus_ = nullptr;
UserSessionBus* AdminBridgeTest::sessionBus_ = nullptr;

// What the agent reports is what lies in the system's folders, whoever put it there; the step
// itself works only for root.
TEST_F(AdminBridgeTest, TheRegistrationStepOfRootSwitchesTheStatus) {
    struct Step {
        const char* argument;
        bool asRoot;
        int exitStatus;
        bool installed;
        const char* status;  // what `veldrin admin status` says afterwards
    };
    const Step steps[] = {
        {"--register-admin", false, 1, false, "switched off"},
        {"--register-admin", true, 0, true, "are switched on"},
        {"--register-admin", true, 0, true, "are switched on"},  // again: no harm
        {"--unregister-admin", false, 1, true, "are switched on"},
        {"--unregister-admin", true, 0, false, "switched off"},
        {"--unregister-admin", true, 0, false, "switched off"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.argument) + (step.asRoot ? " as root" : " as the user"));
        EXPECT_EQ(registrationStep(step.argument, step.asRoot ? nullptr : user_), step.exitStatus);
        EXPECT_EQ(exists(kActivation), step.installed);
        EXPECT_EQ(exists(kPolicy), step.installed);
        EXPECT_EQ(exists(kAction), step.installed);
        auto status = veldrin({"admin", "status"});
        EXPECT_EQ(status.status, 0) << status.output;
        EXPECT_NE(status.output.find(step.status), std::string::npos) << status.output;
    }
    // Installed, the activation file starts this very helper as root, and the files are the
    // bundle's own, readable by the bus and polkitd.
    ASSERT_EQ(registrationStep("--register-admin", nullptr), 0);
    EXPECT_NE(readFile(kActivation).find("Exec='" + bundle_->helper() + "' --admin\n"),
              std::string::npos);
    EXPECT_EQ(readFile(kAction), readFile(buildDirectory() + "/bin/polkit-1/actions/" +
                                          "dev.veldrin.helper.admin.policy"));
    EXPECT_EQ(statOf(kPolicy).st_mode & 0777, 0644u);
    // Another installation's activation file does not count as this helper's.
    writeFile(kActivation, std::string("[D-BUS Service]\nName=") + kDaemonName +
                               "\nExec=/opt/other/veldrin-helper --admin\nUser=root\n");
    EXPECT_NE(veldrin({"admin", "status"}).output.find("switched off"), std::string::npos);
}

TEST_F(AdminBridgeTest, WithoutRegistrationARequestIsAnswered45WithoutADialog) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    writeFile(dir / "root-file", "x");
    auto outcome = withDialog({"admin", "delete", dir / "root-file"}, Answer::Nothing);
    EXPECT_EQ(outcome.status, 45) << outcome.output << log();
    EXPECT_EQ(outcome.prompts, 0u);
    EXPECT_NE(outcome.output.find("not switched on"), std::string::npos) << outcome.output;
    EXPECT_TRUE(exists(dir / "root-file"));
}

// An ordinary user switches on and off through pkexec: one administrator dialog each time.
TEST_F(AdminBridgeTest, TheUserSwitchesOnAndOffThroughTheAdministratorsDialog) {
    auto on = withDialog({"admin", "on"}, Answer::Password, DialogFor::Agent);
    EXPECT_EQ(on.status, 0) << on.output << log();
    EXPECT_EQ(on.prompts, 1u);
    EXPECT_NE(on.output.find("are switched on"), std::string::npos) << on.output;
    EXPECT_NE(readFile(kActivation).find(bundle_->helper()), std::string::npos);

    // Already on: nothing is asked.
    auto again = withDialog({"admin", "on"}, Answer::Nothing, DialogFor::Agent);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(again.prompts, 0u);

    auto off = withDialog({"admin", "off"}, Answer::Password, DialogFor::Agent);
    EXPECT_EQ(off.status, 0) << off.output << log();
    EXPECT_EQ(off.prompts, 1u);
    EXPECT_FALSE(exists(kActivation));
    EXPECT_FALSE(exists(kAction));
}

// Switching on that the administrator does not approve waits for approval, and the log says
// what an administrator can run; switching off then only withdraws the request.
TEST_F(AdminBridgeTest, AnUnapprovedSwitchingOnWaitsForApproval) {
    auto on = withDialog({"admin", "on"}, Answer::Cancel, DialogFor::Agent);
    EXPECT_EQ(on.status, 1) << on.output;
    // The helper's path quoted, so that the command can be pasted into a shell as it is.
    const std::string hint = "sudo '" + bundle_->helper() + "' --register-admin";
    EXPECT_NE(on.output.find("wait for an administrator's approval"), std::string::npos)
        << on.output;
    EXPECT_NE(on.output.find(hint), std::string::npos) << on.output;
    EXPECT_NE(log().find("Verwalterdienst an: "), std::string::npos) << log();
    EXPECT_NE(log().find(hint), std::string::npos) << log();
    EXPECT_FALSE(exists(kActivation));
    EXPECT_NE(veldrin({"admin", "status"}).output.find("approval"), std::string::npos);

    auto off = withDialog({"admin", "off"}, Answer::Nothing, DialogFor::Agent);
    EXPECT_EQ(off.status, 0) << off.output;
    EXPECT_EQ(off.prompts, 0u);
    EXPECT_NE(veldrin({"admin", "status"}).output.find("switched off"), std::string::npos);
}

// An approved request is done as root for the user. The agent runs outside a login session
// (started by the bus), so the dialog is shown for the caller, veldrin, whose authentication
// agent answers it; it names the operation and the path. No right is kept: the next request has
// its own dialog. The agent goes on running (it never ends itself with requests in flight).
TEST_F(AdminBridgeTest, AnApprovedRequestIsDoneAndTheNextOneAsksAgain) {
    ASSERT_EQ(registrationStep("--register-admin", nullptr), 0);
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    writeFile(dir / "root-file", "x");
    fs::create_directory(dir / "parent");

    auto trash = withDialog({"admin", "trash", dir / "root-file"}, Answer::Password);
    EXPECT_EQ(trash.status, 0) << trash.output << log() << systemBus_->log();
    EXPECT_EQ(trash.prompts, 1u);
    EXPECT_NE(trash.dialog.find("Veldrin wants to move into your trash, with administrator "
                                "rights: " +
                                (dir / "root-file")),
              std::string::npos)
        << trash.dialog;
    EXPECT_FALSE(exists(dir / "root-file"));
    const std::string trashed = user_->trash() + "/files/root-file";
    ASSERT_TRUE(exists(trashed));
    EXPECT_EQ(statOf(trashed).st_uid, user_->uid());
    EXPECT_EQ(sessionBus_->agentPid(), trash.agent);

    // The next request (new folder named by its path) asks again, in the same agent.
    auto mkdir = withDialog({"admin", "mkdir", dir / "parent/new"}, Answer::Password);
    EXPECT_EQ(mkdir.status, 0) << mkdir.output << log();
    EXPECT_EQ(mkdir.prompts, 1u);
    EXPECT_EQ(mkdir.agent, trash.agent);
    ASSERT_TRUE(exists(dir / "parent/new"));
    EXPECT_EQ(statOf(dir / "parent/new").st_uid, user_->uid());

    // A request of a program for which no dialog can be shown is refused, however recently
    // another was approved.
    auto unanswered = veldrin({"admin", "mkdir", dir / "parent/other"});
    EXPECT_EQ(unanswered.status, 80) << unanswered.output;
    EXPECT_FALSE(exists(dir / "parent/other"));
}

// Registration refuses a helper, or a declaration it copies or its daemon reads, that someone
// other than root could change: the bus would start that helper as root. One line names the
// path; nothing is installed.
TEST_F(AdminBridgeTest, RegistrationRefusesFilesOthersCanChange) {
    struct Case {
        const char* name;
        const char* file;  // relative to the bundle, "" for the bundle folder
        bool toUser;       // given to the user; else made writable by group and others
        bool inTemporaryFolder;
    };
    const Case cases[] = {
        {"a bundle in the temporary folder", "", false, true},
        {"a bundle folder of the user", "", true, false},
        {"a helper of the user", "veldrin-helper", true, false},
        {"a helper writable by others", "veldrin-helper", false, false},
        {"a bus policy of the user", "dbus-1/system.d/KX4TQ8WN2D.dev.veldrin.helper.admin.conf",
         true, false},
        {"a polkit action writable by others", "polkit-1/actions/dev.veldrin.helper.admin.policy",
         false, false},
        {"a declaration of callers of the user", "dev.veldrin.helper.admin.clients", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserBundle bundle(c.inTemporaryFolder ? "/tmp" : kRootOnlyParent);
        std::string offending = c.inTemporaryFolder ? "/tmp" : bundle.path();
        if (*c.file) offending += std::string("/") + c.file;
        if (!c.inTemporaryFolder) {
            if (c.toUser) {
                ASSERT_EQ(::chown(offending.c_str(), user_->uid(), user_->gid()), 0);
            } else {
                ASSERT_EQ(::chmod(offending.c_str(), 0777), 0);
            }
        }
        Child::Options options;
        options.mergeErrors = true;
        Child step({bundle.helper(), "--register-admin"}, options);
        EXPECT_EQ(step.finish(30000), 1) << step.output();
        EXPECT_EQ(occurrences(step.output(), "\n"), 1u) << step.output();
        EXPECT_NE(step.output().find(offending + ": "), std::string::npos) << step.output();
        EXPECT_FALSE(exists(kActivation));
        EXPECT_FALSE(exists(kPolicy));
        EXPECT_FALSE(exists(kAction));
    }
}

// `veldrin admin on` of a copy that its user can change (a build folder) says to install
// first, and asks nobody.
TEST_F(AdminBridgeTest, SwitchingOnOutsideAnInstallationSaysToInstallFirst) {
    UserBundle bundle;
    ASSERT_EQ(::chown(bundle.path().c_str(), user_->uid(), user_->gid()), 0);
    Child::Options options;
    options.uid = user_->uid();
    options.gid = user_->gid();
    options.mergeErrors = true;
    options.environment = sessionBus_->environment(*user_);
    Child on({bundle.cli(), "admin", "on"}, options);
    EXPECT_EQ(on.finish(30000), 1) << on.output();
    EXPECT_NE(on.output().find("can be switched on only for an installed Veldrin: " +
                               bundle.path() + " must belong to root"),
              std::string::npos)
        << on.output();
    EXPECT_FALSE(exists(kActivation));
}

// The refusals of the dialog, each answered once with its code, and nothing touched.
TEST_F(AdminBridgeTest, ARefusedDialogIsAnsweredWithItsCode) {
    ASSERT_EQ(registrationStep("--register-admin", nullptr), 0);
    struct Case {
        const char* name;
        Answer answer;
        int code;
        const char* message;
        const char* logLine;  // nullptr: the line must not appear
    };
    const Case cases[] = {
        {"cancelled", Answer::Cancel, 89, "Cancelled in the dialog", nullptr},
        {"wrong password", Answer::WrongPassword, 80, "Not authorized",
         "Erlaubnis nicht gueltig: -60005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ::chmod(dir.path().c_str(), 0755);
        writeFile(dir / "root-file", "x");
        const std::size_t refusals = occurrences(systemBus_->log(), "Erlaubnis nicht gueltig");
        auto outcome = withDialog({"admin", "delete", dir / "root-file"}, c.answer);
        EXPECT_EQ(outcome.status, c.code) << outcome.output << log();
        EXPECT_NE(outcome.output.find(c.message), std::string::npos) << outcome.output;
        EXPECT_EQ(occurrences(outcome.output, "veldrin: "), 1u) << outcome.output;
        // The daemon asked and logged the refusal.
        if (c.logLine) {
            EXPECT_NE(systemBus_->log().find(c.logLine), std::string::npos) << systemBus_->log();
        } else {
            EXPECT_EQ(occurrences(systemBus_->log(), "Erlaubnis nicht gueltig"), refusals)
                << systemBus_->log();
        }
        EXPECT_TRUE(exists(dir / "root-file"));
    }
}

// A daemon that the system bus cannot start: the request is answered 65 once, and logged once.
TEST_F(AdminBridgeTest, ADaemonThatCannotStartIsAnswered65Once) {
    ASSERT_EQ(registrationStep("--register-admin", nullptr), 0);
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 0755);
    agent();  // the agent runs from the helper before it is made unstartable
    for (int i = 0; i < 50 && systemBus_->hasOwner(kDaemonName); ++i) {
        std::this_thread::sleep_for(200ms);  // a daemon of an earlier test ends when idle
    }
    ASSERT_FALSE(systemBus_->hasOwner(kDaemonName));
    const std::size_t before = occurrences(log(), "Verwalterdienst nicht erreichbar: ");
    ::chmod(bundle_->helper().c_str(), 0644);
    auto outcome = withDialog({"admin", "mkdir", "--to", "x", dir.path()}, Answer::Password);
    ::chmod(bundle_->helper().c_str(), 0755);
    EXPECT_EQ(outcome.status, 65) << outcome.output << log();
    EXPECT_NE(outcome.output.find("cannot be reached"), std::string::npos) << outcome.output;
    EXPECT_EQ(occurrences(log(), "Verwalterdienst nicht erreichbar: "), before + 1) << log();
    EXPECT_FALSE(exists(dir / "x"));
}

}  // namespace
}  // namespace veldrin::test
