// The agent in the user's desktop session, with the real module (veldrin-sftp) on a real OpenSSH
// server and the credentials in a real gnome-keyring: a desktop notification when a volume loses
// its server and when it is back (seen by a notification server of the test on the same private
// bus), and the volumes of the user's list mounted again when the agent starts, once the keyring
// is open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "helper/agent/FileSystemClient.h"
#include "helper/agent/Mounts.h"
#include "helper/agent/Remembered.h"
#include "platform/mounts/VolumeRecord.h"
#include "shared/HelperProtocol.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/mount/MountHarness.h"

namespace veldrin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::mount::Background;
using test::mount::eventually;
using test::mount::RunResult;

// The desktop's notification server as far as the agent uses it: owns
// org.freedesktop.Notifications on the session bus and keeps every Notify call.
class NotificationServer {
  public:
    struct Call {
        std::uint32_t replaces = 0;
        std::string summary;
        std::string body;
        std::uint32_t id = 0;
    };

    NotificationServer() : bus_(sdbus::createSessionBusConnection()) {
        bus_->requestName("org.freedesktop.Notifications");
        object_ = sdbus::createObject(*bus_, "/org/freedesktop/Notifications");
        object_->registerMethod("Notify")
            .onInterface("org.freedesktop.Notifications")
            .implementedAs([this](const std::string&, const std::uint32_t& replaces,
                                  const std::string&, const std::string& summary,
                                  const std::string& body, const std::vector<std::string>&,
                                  const std::map<std::string, sdbus::Variant>&,
                                  const std::int32_t&) {
                std::lock_guard lock(mutex_);
                std::uint32_t id = replaces != 0 ? replaces : ++lastId_;
                calls_.push_back(Call{replaces, summary, body, id});
                return id;
            });
        object_->finishRegistration();
        bus_->enterEventLoopAsync();
    }
    ~NotificationServer() { bus_->leaveEventLoop(); }

    // The calls whose text names the mount point.
    std::vector<Call> about(const std::string& mountPoint) {
        std::lock_guard lock(mutex_);
        std::vector<Call> found;
        for (const auto& call : calls_) {
            if (call.body.find(mountPoint) != std::string::npos) found.push_back(call);
        }
        return found;
    }

  private:
    std::unique_ptr<sdbus::IConnection> bus_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::vector<Call> calls_;
    std::uint32_t lastId_ = 0;
};

class AgentDesktop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        world_ = &test::mount::World::get();  // bus, keyring, sshd, stored and trusted login
        bundle_ = new test::TestBundle({test::selfExecutable(), test::binDirectory() + "/veldrin"});
        bundle_->installModule(test::binDirectory() + "/veldrin-sftp");
        notifications_ = new NotificationServer;
    }
    static void TearDownTestSuite() {
        for (const auto& entry : agent::Mounts::entries()) {
            if (entry.on.rfind(volumes(), 0) == 0) ::umount2(entry.on.c_str(), MNT_DETACH);
        }
        delete notifications_;
        delete bundle_;
    }
    void TearDown() override { stopAgent(); }

    static std::string volumes() {
        return std::string(std::getenv("HOME")) + "/" + agent::FileSystemClient::kVolumesFolderName;
    }
    void startAgent() {
        agent_ =
            std::make_unique<Background>(std::vector<std::string>{bundle_->helper(), "--agent"},
                                         test::mount::englishEnvironment());
        ASSERT_TRUE(eventually([] { return test::nameHasOwner(protocol::kAgentBusName); }, 10s))
            << agent_->output();
    }
    void stopAgent() {
        if (!agent_) return;
        ::kill(agent_->pid(), SIGKILL);
        agent_->wait(10s);
        eventually([] { return !test::nameHasOwner(protocol::kAgentBusName); }, 10s);
        agent_.reset();
    }
    static RunResult veldrin(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{test::binDirectory() + "/veldrin"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return test::mount::run(argv, "", test::mount::englishEnvironment(), 120s);
    }
    static std::optional<std::string> mountedAt(const std::string& url) {
        return agent::Mounts::point(url, agent::Mounts::entries());
    }
    static bool unmountByHand(const std::string& point) {
        auto modules = test::mount::modulePids(point);
        test::mount::run({"fusermount3", "-u", point});
        for (pid_t pid : modules) test::mount::waitForExit(pid, 20s);
        return !agent::Mounts::isMountPoint(point, agent::Mounts::entries());
    }

    static test::mount::World* world_;
    static test::TestBundle* bundle_;
    static NotificationServer* notifications_;
    std::unique_ptr<Background> agent_;
};
test::mount::World* AgentDesktop::world_ = nullptr;
test::TestBundle* AgentDesktop::bundle_ = nullptr;
NotificationServer* AgentDesktop::notifications_ = nullptr;

// What the agent noted it told about the volume at `point` ("<pid> connected|offline ..."), from
// the note it keeps beside the volume's record; empty while there is none.
std::string toldAbout(const std::string& point) {
    auto device = mounts::mountDevice(point, "fuse.veldrinsftp");
    auto dir = mounts::recordDirectory(false);
    if (!device || !dir) return {};
    return test::readText(*dir + "/" + *device + ".told");
}

// The server is killed and started again: one "lost" notification, however many calls fail
// meanwhile, then one "back" notification that replaces it; an agent started anew tells neither
// again.
TEST_F(AgentDesktop, NotifiesOnceWhenTheServerGoesAndOnceWhenItIsBack) {
    // Whatever this test stops at, the server runs again for the tests after it.
    struct ServerBack {
        ~ServerBack() {
            if (!world_->server().running()) world_->server().restart();
        }
    } serverBack;
    startAgent();
    const std::string dir = world_->makeServerDirectory("notified");
    world_->server().writeFile(dir + "/kept", "still here\n");
    const std::string url = world_->url(dir);
    RunResult mounted = veldrin({"mount", url});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err << agent_->output();
    std::string point = mounted.out.substr(0, mounted.out.find('\n'));
    ASSERT_EQ(test::readText(point + "/kept"), "still here\n");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(notifications_->about(point).empty()) << "told about a volume that is connected";

    world_->server().kill();
    // Past the time a fresh listing answers for its folder; then calls that need the server.
    std::this_thread::sleep_for(6s);
    struct stat st {};
    for (int i = 0; i < 4; ++i) {
        ::stat((point + "/gone-" + std::to_string(i)).c_str(), &st);
    }
    ASSERT_TRUE(eventually([&] { return !notifications_->about(point).empty(); }, 15s))
        << agent_->output();
    for (int i = 0; i < 4; ++i) ::stat((point + "/still-gone-" + std::to_string(i)).c_str(), &st);
    std::this_thread::sleep_for(2s);
    auto lost = notifications_->about(point);
    ASSERT_EQ(lost.size(), 1u) << agent_->output();
    EXPECT_NE(lost[0].summary.find("lost"), std::string::npos) << lost[0].summary;
    EXPECT_NE(lost[0].body.find(url), std::string::npos) << lost[0].body;

    world_->server().restart();
    world_->server().writeFile(dir + "/after", "new\n");
    EXPECT_EQ(test::mount::readOnceBack(point + "/after", 40s), "new\n");
    ASSERT_TRUE(eventually([&] { return notifications_->about(point).size() >= 2; }, 15s))
        << agent_->output();
    auto told = notifications_->about(point);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[1].summary.find("back"), std::string::npos) << told[1].summary;
    EXPECT_EQ(told[1].replaces, lost[0].id);

    // A new agent reads every record when it starts: what was told is not told again. (The note
    // follows the notification; an agent killed between the two tells once more.)
    ASSERT_TRUE(
        eventually([&] { return toldAbout(point).find(" connected ") != std::string::npos; }, 10s))
        << toldAbout(point);
    stopAgent();
    startAgent();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(notifications_->about(point).size(), 2u) << agent_->output();

    // The server goes while no agent runs: the agent started afterwards tells it, once.
    stopAgent();
    world_->server().kill();
    std::this_thread::sleep_for(6s);
    for (int i = 0; i < 4; ++i) ::stat((point + "/away-" + std::to_string(i)).c_str(), &st);
    startAgent();
    ASSERT_TRUE(eventually([&] { return notifications_->about(point).size() >= 3; }, 15s))
        << agent_->output();
    std::this_thread::sleep_for(2s);
    told = notifications_->about(point);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_NE(told[2].summary.find("lost"), std::string::npos) << told[2].summary;
    world_->server().restart();
    EXPECT_TRUE(test::mount::readOnceBack(point + "/kept", 40s).has_value());
    EXPECT_TRUE(eventually([&] { return notifications_->about(point).size() >= 4; }, 15s))
        << agent_->output();
    EXPECT_TRUE(unmountByHand(point));
}

// A volume the agent mounts is one that file managers list (GIO's mounts, which GNOME Files and
// others show in their sidebar) and can eject: ejecting it there ends its module and its record,
// and the next mount of the server takes the same folder again.
TEST_F(AgentDesktop, FileManagersListTheVolumeAndEjectIt) {
    startAgent();
    const std::string dir = world_->makeServerDirectory("shown");
    world_->server().writeFile(dir + "/seen", "seen\n");
    const std::string url = world_->url(dir);
    RunResult mounted = veldrin({"mount", url});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err << agent_->output();
    const std::string point = mounted.out.substr(0, mounted.out.find('\n'));
    EXPECT_EQ(point.rfind(volumes() + "/", 0), 0u) << point;

    RunResult listed = test::mount::run({"gio", "mount", "-l"}, "", {}, 30s);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_NE(listed.out.find("-> file://" + point + "\n"), std::string::npos) << listed.out;

    const auto modules = test::mount::modulePids(point);
    ASSERT_FALSE(modules.empty());
    RunResult ejected = test::mount::run({"gio", "mount", "-u", "file://" + point}, "", {}, 60s);
    EXPECT_EQ(ejected.exitCode, 0) << ejected.out << ejected.err;
    for (pid_t pid : modules) EXPECT_TRUE(test::mount::waitForExit(pid, 20s)) << pid;
    EXPECT_FALSE(mountedAt(url));
    RunResult status = veldrin({"status"});
    EXPECT_EQ(status.out.find(point + "  "), std::string::npos) << status.out;

    RunResult again = veldrin({"mount", url});
    ASSERT_EQ(again.exitCode, 0) << again.err << agent_->output();
    EXPECT_EQ(again.out.substr(0, again.out.find('\n')), point);
    EXPECT_EQ(test::readText(point + "/seen"), "seen\n");
    EXPECT_TRUE(unmountByHand(point));
}

// `mount --remember` puts the volume on the user's list; an agent that starts while the keyring is
// locked waits for it and then mounts the volume; `unmount --forget` takes it off the list, and
// the next agent mounts nothing.
TEST_F(AgentDesktop, RemembersVolumesAndMountsThemWhenTheAgentStarts) {
    startAgent();
    const std::string dir = world_->makeServerDirectory("remembered");
    world_->server().writeFile(dir + "/note", "remembered\n");
    const std::string url = world_->url(dir);
    RunResult mounted = veldrin({"mount", "--remember", url});
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err << agent_->output();
    const std::string point = mounted.out.substr(0, mounted.out.find('\n'));
    EXPECT_EQ(agent::Remembered::urls(), std::vector<std::string>{url});
    struct stat st {};
    ASSERT_EQ(::stat(agent::Remembered::path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The session ends: the agent goes, and so does the volume.
    stopAgent();
    ASSERT_TRUE(unmountByHand(point));

    // The next session starts before its keyring is open.
    world_->secrets().lock();
    startAgent();
    ASSERT_TRUE(eventually(
        [&] { return agent_->output().find("Schluesselbund gesperrt") != std::string::npos; }, 10s))
        << agent_->output();
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(mountedAt(url)) << "mounted with a locked keyring";
    world_->secrets().unlock();
    ASSERT_TRUE(eventually([&] { return mountedAt(url).has_value(); }, 30s)) << agent_->output();
    EXPECT_EQ(test::readText(*mountedAt(url) + "/note"), "remembered\n");

    // The next session starts before the server can be reached: the volume is mounted once it
    // can.
    stopAgent();
    ASSERT_TRUE(unmountByHand(*mountedAt(url)));
    world_->server().kill();
    startAgent();
    ASSERT_TRUE(eventually(
        [&] { return agent_->output().find(url + ": Fehler") != std::string::npos; }, 20s))
        << agent_->output();
    world_->server().restart();
    ASSERT_TRUE(eventually([&] { return mountedAt(url).has_value(); }, 40s)) << agent_->output();

    RunResult forgotten = veldrin({"unmount", "--forget", url});
    EXPECT_EQ(forgotten.exitCode, 0) << forgotten.err;
    EXPECT_NE(forgotten.out.find("is no longer mounted at login"), std::string::npos)
        << forgotten.out;
    EXPECT_TRUE(agent::Remembered::urls().empty());
    EXPECT_FALSE(mountedAt(url));

    stopAgent();
    startAgent();
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(mountedAt(url)) << agent_->output();
}

// `veldrin forget` takes every volume of the account off the list, also when no credentials of
// it are stored; with neither it fails as before.
TEST_F(AgentDesktop, ForgetTakesTheAccountsVolumesOffTheList) {
    const std::string other = "sftp://nobodyhere@" + world_->server().host() + ":" +
                              std::to_string(world_->server().port());
    ASSERT_EQ(agent::Remembered::add(other + "/a"), 0);
    ASSERT_EQ(agent::Remembered::add(other + "/b"), 0);
    ASSERT_EQ(agent::Remembered::add(world_->url()), 0);
    RunResult forgotten = veldrin({"forget", other + "/a"});
    EXPECT_EQ(forgotten.exitCode, 0) << forgotten.err;
    EXPECT_NE(forgotten.out.find("is no longer mounted at login"), std::string::npos)
        << forgotten.out;
    EXPECT_EQ(agent::Remembered::urls(), std::vector<std::string>{world_->url()});
    // `unmount --forget` of a listed volume that is not mounted only takes it off the list (here
    // written with the default path's trailing "/").
    RunResult unlisted = veldrin({"unmount", "--forget", world_->url() + "/"});
    EXPECT_EQ(unlisted.exitCode, 0) << unlisted.err;
    EXPECT_TRUE(agent::Remembered::urls().empty());
    EXPECT_NE(veldrin({"unmount", "--forget", world_->url()}).exitCode, 0);
    RunResult again = veldrin({"forget", other + "/a"});
    EXPECT_NE(again.exitCode, 0);
    EXPECT_NE(again.err.find("No credentials"), std::string::npos) << again.err;
    agent::Remembered::remove([](const std::string&) { return true; });
}

}  // namespace
}  // namespace veldrin
