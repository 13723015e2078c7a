// Mounting and unmounting through the agent with the real module (veldrin-sftp) on a real
// OpenSSH server, with the credentials in a real Secret Service: the agent runs on the bus of the
// mount harness's keyring, from a test bundle whose module is the built veldrin-sftp.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "helper/agent/FileSystemClient.h"
#include "helper/agent/Mounts.h"
#include "shared/HelperProtocol.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/agent/NotesApplication.h"
#include "tests/mount/MountHarness.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;
using test::AgentClient;

class AgentSftp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        world_ = &test::mount::World::get();  // bus, keyring, sshd, stored and trusted login
        bundle_ = new test::TestBundle({test::selfExecutable()});
        bundle_->installModule(test::binDirectory() + "/veldrin-sftp");
        // Application names in German, as a German session would show them.
        agent_ = new test::mount::Background({bundle_->helper(), "--agent"},
                                             {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"});
        test::mount::eventually([] { return test::nameHasOwner(protocol::kAgentBusName); },
                                std::chrono::seconds(10));
    }
    static void TearDownTestSuite() {
        for (const auto& entry : agent::Mounts::entries()) {
            if (entry.on.rfind(volumes(), 0) == 0) ::umount2(entry.on.c_str(), MNT_DETACH);
        }
        delete agent_;
        delete bundle_;
    }
    static std::string volumes() {
        return std::string(std::getenv("HOME")) + "/" + agent::FileSystemClient::kVolumesFolderName;
    }
    static test::mount::World* world_;
    static test::TestBundle* bundle_;
    static test::mount::Background* agent_;
};
test::mount::World* AgentSftp::world_ = nullptr;
test::TestBundle* AgentSftp::bundle_ = nullptr;
test::mount::Background* AgentSftp::agent_ = nullptr;

TEST_F(AgentSftp, MountsOnceAndAnswersTheSameTextWithTheSamePoint) {
    ASSERT_TRUE(test::nameHasOwner(protocol::kAgentBusName)) << agent_->output();
    world_->server().writeFile("hello.txt", "hallo\n");
    AgentClient client;
    const std::string url = world_->url();
    auto first = client.mount(url);
    ASSERT_EQ(first.code, 0) << first.message.value_or("") << agent_->output();
    ASSERT_TRUE(first.mountPoint);
    EXPECT_EQ(*first.mountPoint, volumes() + "/" + world_->server().host());
    EXPECT_EQ(test::readText(*first.mountPoint + "/hello.txt"), "hallo\n");
    auto table = agent::Mounts::entries();
    EXPECT_EQ(agent::Mounts::point(url, table), first.mountPoint);
    EXPECT_TRUE(agent::Mounts::isSFTP(*first.mountPoint, table));

    auto again = client.mount(url);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.mountPoint, first.mountPoint);
    EXPECT_NE(agent_->output().find("eingehaengt " + url + " unter " + *first.mountPoint),
              std::string::npos)
        << agent_->output();

    auto [code, message] = client.unmount(*first.mountPoint);
    EXPECT_EQ(code, 0) << message.value_or("");
    EXPECT_FALSE(agent::Mounts::isMountPoint(*first.mountPoint, agent::Mounts::entries()));
    EXPECT_FALSE(fs::exists(*first.mountPoint));
}

TEST_F(AgentSftp, UnmountOfABusyVolumeNamesTheApplication) {
    const std::string notes = test::installNotesApplication(std::getenv("XDG_DATA_HOME"));
    world_->makeServerDirectory("work");
    AgentClient client;
    auto mounted = client.mount(world_->url());
    ASSERT_EQ(mounted.code, 0) << mounted.message.value_or("") << agent_->output();
    const std::string point = *mounted.mountPoint;
    {
        test::Sitter app(point + "/work", {}, notes);
        test::expectKeptBusyByNotes(client, point, app.pid(), point + "/work");
    }
    auto [code, message] = client.unmount(point);
    EXPECT_EQ(code, 0) << message.value_or("");
}

TEST_F(AgentSftp, MissingCredentialsComeBackAsTheModulesCode) {
    AgentClient client;
    std::string url = "sftp://nobodyhere@" + world_->server().host() + ":" +
                      std::to_string(world_->server().port()) + "/";
    auto reply = client.mount(url);
    EXPECT_EQ(reply.code, 80) << reply.message.value_or("");
    EXPECT_EQ(reply.mountPoint, std::nullopt);
    EXPECT_TRUE(reply.message && !reply.message->empty());
    EXPECT_NE(agent_->output().find("Einhaengen fehlgeschlagen: "), std::string::npos);
    EXPECT_FALSE(agent::Mounts::point(url, agent::Mounts::entries()));
}

}  // namespace
}  // namespace veldrin
