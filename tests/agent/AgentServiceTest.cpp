// The agent as a service: started by bus activation on a private session bus, called through its
// interface, with the check of its callers.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <filesystem>

#include "shared/HelperProtocol.h"
#include "tests/agent/AgentTestSupport.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;
using test::AgentClient;
using test::AgentWorld;

class AgentService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { world_ = new AgentWorld(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    static AgentWorld* world_;
};
AgentWorld* AgentService::world_ = nullptr;

TEST_F(AgentService, StartsOnTheFirstCallAndAnswersTheProductVersion) {
    // Runs first: nothing has called the agent yet.
    EXPECT_FALSE(test::nameHasOwner(protocol::kAgentBusName));
    AgentClient client;
    EXPECT_EQ(client.version(), VELDRIN_EXPECTED_VERSION);
    EXPECT_TRUE(test::nameHasOwner(protocol::kAgentBusName));
    EXPECT_NE(world_->bus->logText().find("Dienst laeuft"), std::string::npos)
        << world_->bus->logText();
}

// The test bundle has the helper but none of the admin daemon's files: there is no daemon to
// register (3), switching changes nothing and asks nobody, and a request is answered 45 at once.
TEST_F(AgentService, AdminMethodsWithoutADaemonBesideTheHelper) {
    AgentClient client;
    auto& proxy = client.proxy();
    const char* iface = protocol::kAgentInterface;
    int64_t status = -1;
    proxy.callMethod("adminStatus").onInterface(iface).storeResultsTo(status);
    EXPECT_EQ(status, 3);
    for (bool on : {true, false}) {
        status = -1;
        proxy.callMethod("setAdminEnabled")
            .onInterface(iface)
            .withArguments(on)
            .storeResultsTo(status);
        EXPECT_EQ(status, 3) << "on=" << on;
    }
    EXPECT_NE(world_->bus->logText().find("Verwalterdienst an: keine Dateien"), std::string::npos)
        << world_->bus->logText();
    int32_t code = -1;
    std::vector<std::string> message;
    proxy.callMethod("adminPerform")
        .onInterface(iface)
        .withArguments(std::string("trash"), std::vector<std::string>{"/tmp/x"},
                       std::vector<std::string>{}, std::string("Bitte"))
        .storeResultsTo(code, message);
    EXPECT_EQ(code, 45);
    EXPECT_TRUE(message.empty());
}

TEST_F(AgentService, AdmitsOnlyDeclaredExecutablesOfItsOwnUser) {
    // A declared executable of the same user is served.
    auto declared = test::run({AgentWorld::testClient()});
    EXPECT_EQ(declared.status, 0) << declared.err;
    EXPECT_EQ(declared.out, std::string(VELDRIN_EXPECTED_VERSION) + "\n");

    // Another program is refused, although it runs as the same user.
    auto other = test::run({"dbus-send", "--session", "--print-reply",
                            "--dest=KX4TQ8WN2D.dev.veldrin.helper", "/dev/veldrin/helper",
                            "dev.veldrin.helper.VeldrinHelperProtocol.version"});
    EXPECT_NE(other.status, 0);
    EXPECT_NE(other.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
        << other.out << other.err;

    // The declared program run as another user is refused as well.
    if (::getuid() == 0) {
        auto foreign = test::run({AgentWorld::testClient()}, {}, uid_t{65534});
        EXPECT_EQ(foreign.status, 1) << foreign.out << foreign.err;
        EXPECT_EQ(foreign.err, "org.freedesktop.DBus.Error.AccessDenied\n");
    }
}

TEST_F(AgentService, RefusedCallerDoesNotReachTheMethods) {
    // dbus-send asks for a mount; the refusal comes before the module would be looked for.
    world_->bundle.installModule(AgentWorld::fakeModule());
    fs::remove(world_->fakeModuleLog());
    auto other =
        test::run({"dbus-send", "--session", "--print-reply",
                   "--dest=KX4TQ8WN2D.dev.veldrin.helper", "/dev/veldrin/helper",
                   "dev.veldrin.helper.VeldrinHelperProtocol.mount", "string:sftp://refused/x"});
    EXPECT_NE(other.err.find("AccessDenied"), std::string::npos) << other.err;
    EXPECT_FALSE(fs::exists(world_->fakeModuleLog()));
    world_->bundle.removeModule();
}

TEST_F(AgentService, MountChecksTheTextAndTheModuleFirst) {
    AgentClient client;
    struct Case {
        const char* url;
        int code;
    };
    // No module beside the helper: only texts that pass the checks get as far as -1.
    world_->bundle.removeModule();
    const std::vector<Case> cases = {
        {"SFTP://srv.example/data", -1},  // the scheme is compared in lower case
        {"sFtP://user@srv:2222/", -1},
        {"sftp:///srv/data", 22},  // no host
        {"sftp:", 22},
        {"http://srv.example/", 22},  // another scheme
        {"srv.example/data", 22},     // no scheme
        {"", 22},
        {"sftp://srv example/", 22},  // not a URL
    };
    for (const auto& c : cases) {
        auto reply = client.mount(c.url);
        EXPECT_EQ(reply.code, c.code) << c.url;
        EXPECT_EQ(reply.mountPoint, std::nullopt) << c.url;
        EXPECT_EQ(reply.message, std::nullopt) << c.url;
    }

    // Installed but switched off by the user: -2, and the module is never started.
    world_->bundle.installModule(AgentWorld::fakeModule());
    fs::remove(world_->fakeModuleLog());
    fs::create_directories(world_->config.path() + "/veldrin");
    test::writeText(world_->config.path() + "/veldrin/module-disabled", "");
    auto reply = client.mount("sftp://srv.example/data");
    EXPECT_EQ(reply.code, -2);
    EXPECT_EQ(reply.mountPoint, std::nullopt);
    EXPECT_FALSE(fs::exists(world_->fakeModuleLog()));
    fs::remove(world_->config.path() + "/veldrin/module-disabled");
    world_->bundle.removeModule();
}

TEST_F(AgentService, UnmountsOnlyVolumesOfTheModule) {
    AgentClient client;
    for (const std::string& path : std::vector<std::string>{
             "/", "/proc", "/proc/", world_->runtime.path(), "", "/nonexistent"}) {
        auto [code, message] = client.unmount(path);
        EXPECT_EQ(code, 1) << path;
        EXPECT_EQ(message, std::nullopt) << path;
    }
}

TEST_F(AgentService, BlockersOnlyForMountPointsOtherThanRoot) {
    AgentClient client;
    test::TempDir folder;
    test::Sitter sitter(folder.path());
    EXPECT_TRUE(client.blockers("/").empty());
    EXPECT_TRUE(client.blockers(folder.path()).empty());  // not a mount point
}

// The agent of the built bundle, activated through the activation file in the build tree, and
// the veldrin command, which that bundle declares as its client.
class VeldrinCommand : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        bus_ = std::make_unique<test::PrivateBus>(
            std::vector<std::string>{test::binDirectory() + "/dbus-1/services"});
        veldrin_ = test::binDirectory() + "/veldrin";
    }
    void TearDown() override { bus_.reset(); }
    test::RunResult veldrin(const std::vector<std::string>& args, const std::string& lang) {
        std::vector<std::string> argv{veldrin_};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, {"LC_ALL=" + lang, "LANG=" + lang});
    }
    test::TempDir runtime_{"veldrin-runtime"}, config_{"veldrin-config"};
    std::unique_ptr<test::PrivateBus> bus_;
    std::string veldrin_;
};

TEST_F(VeldrinCommand, IsServedWhileOtherProgramsAreRefused) {
    AgentClient client;
    // This test is not among the bundle's declared clients.
    EXPECT_EQ(client.errorOfVersion(), "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_TRUE(test::nameHasOwner(protocol::kAgentBusName));  // started by activation

    auto result = veldrin({"version"}, "de_DE.UTF-8");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, std::string(VELDRIN_EXPECTED_VERSION) + "\n");
}

TEST_F(VeldrinCommand, FailuresAreOneClearLineInTheUsersLanguage) {
    struct Case {
        std::vector<std::string> args;
        const char* lang;
        const char* message;  // expected in standard error
    };
    const std::vector<Case> cases = {
        {{"mount", "http://srv/"}, "de_DE.UTF-8", "ist keine gültige Serveradresse"},
        {{"mount", "sftp:///x"}, "en_US.UTF-8", "is not a valid server address"},
        {{"unmount", "/"}, "de_DE.UTF-8", "„/“ ist nicht der Einhängepunkt eines Volumes"},
        {{"unmount", "/proc/"}, "en_US.UTF-8", "\u201c/proc\u201d is not the mount point"},
        {{"module", "maybe"}, "de_DE.UTF-8", "maybe"},
    };
    for (const auto& c : cases) {
        auto result = veldrin(c.args, c.lang);
        EXPECT_NE(result.status, 0) << c.args[0];
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(result.out.empty()) << result.out;
    }
}

// Root logged in over ssh has no session bus: the admin switch's state is read without the agent.
TEST_F(VeldrinCommand, AdminStatusAsRootNeedsNoSessionBus) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto result = test::run(
        {veldrin_, "admin", "status"},
        {"LC_ALL=en_US.UTF-8", "LANG=en_US.UTF-8",
         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "XDG_RUNTIME_DIR=/nonexistent"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.rfind("The administrator operations are switched o", 0) == 0)
        << result.out;
    EXPECT_EQ(result.err, "");
}

TEST_F(VeldrinCommand, ModuleSwitchReachesTheAgent) {
    auto off = veldrin({"module", "off"}, "en_US.UTF-8");
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_EQ(off.out, "The file-system module is switched off.\n");
    EXPECT_TRUE(fs::exists(config_.path() + "/veldrin/module-disabled"));
    auto refused = veldrin({"mount", "sftp://srv.example/"}, "de_DE.UTF-8");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Das Dateisystemmodul ist ausgeschaltet"), std::string::npos)
        << refused.err;
    auto on = veldrin({"module", "on"}, "de_DE.UTF-8");
    EXPECT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(on.out, "Das Dateisystemmodul ist eingeschaltet.\n");
    EXPECT_FALSE(fs::exists(config_.path() + "/veldrin/module-disabled"));
}

// One line per process: pid, application (with the process name when it differs) and path,
// separated by tabs.
TEST_F(VeldrinCommand, BlockersOfAMountedFolderAreListedOneALine) {
    test::TempDir dir;
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "no rights to mount a tmpfs here";
    }
    fs::create_directories(dir.path() + "/a");
    {
        test::Sitter sitter(dir.path() + "/a");
        auto result = veldrin({"blockers", dir.path() + "/"}, "de_DE.UTF-8");
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, std::to_string(sitter.pid()) + "\tsleep\t" + dir.path() + "/a\n");
    }
    ::umount2(dir.path().c_str(), 0);
}

TEST_F(VeldrinCommand, BlockersOfAFolderThatIsNoMountPointIsEmpty) {
    test::TempDir folder;
    test::Sitter sitter(folder.path());
    auto result = veldrin({"blockers", folder.path()}, "de_DE.UTF-8");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace veldrin
