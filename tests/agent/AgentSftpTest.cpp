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
        // Clients: this test and the veldrin command (its mount goes through the agent).
        bundle_ = new test::TestBundle({test::selfExecutable(), test::binDirectory() + "/veldrin"});
        bundle_->installModule(test::binDirectory() + "/veldrin-sftp");
        // The question dialog as a script: records the question, answers with the reply file
        // when there is one, else cancels.
        askDir_ = new test::mount::TempDir("veldrin-agent-ask");
        test::mount::sh(
            "printf '#!/bin/sh\\ncat > %s/request\\n"
            "[ -f %s/reply ] && exec cat %s/reply\\nexit 1\\n' " +
            askDir_->path() + " " + askDir_->path() + " " + askDir_->path() + " > " +
            (*askDir_ / "ask.sh") + " && chmod 700 " + (*askDir_ / "ask.sh"));
        // Application names in German, as a German session would show them.
        agent_ = new test::mount::Background({bundle_->helper(), "--agent"},
                                             {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8",
                                              "VELDRIN_ASK_PROGRAM=" + (*askDir_ / "ask.sh")});
        test::mount::eventually([] { return test::nameHasOwner(protocol::kAgentBusName); },
                                std::chrono::seconds(10));
    }
    static void TearDownTestSuite() {
        for (const auto& entry : agent::Mounts::entries()) {
            if (entry.on.rfind(volumes(), 0) == 0) ::umount2(entry.on.c_str(), MNT_DETACH);
        }
        delete agent_;
        delete bundle_;
        delete askDir_;
    }
    static std::string volumes() {
        return std::string(std::getenv("HOME")) + "/" + agent::FileSystemClient::kVolumesFolderName;
    }
    static test::mount::World* world_;
    static test::TestBundle* bundle_;
    static test::mount::Background* agent_;
    static test::mount::TempDir* askDir_;
};
test::mount::World* AgentSftp::world_ = nullptr;
test::TestBundle* AgentSftp::bundle_ = nullptr;
test::mount::Background* AgentSftp::agent_ = nullptr;
test::mount::TempDir* AgentSftp::askDir_ = nullptr;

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

    // The volume is still mounted here, so the same address has to give the existing point with
    // code 0.
    auto again = client.mount(url);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.mountPoint, first.mountPoint);
    EXPECT_NE(agent_->output().find("eingehaengt " + url + " unter " + *first.mountPoint),
              std::string::npos)
        << agent_->output();

    auto [code, message] = client.unmount(*first.mountPoint);
    EXPECT_EQ(code, 0) << message.value_or("");
    EXPECT_FALSE(agent::Mounts::isMountPoint(*first.mountPoint, agent::Mounts::entries()));
    // The agent removes the directory too, not just the mount on it.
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
        // The program's working directory lies inside the volume and keeps it busy. The inner
        // scope ends the program before the last unmount, which is expected to succeed.
        test::Sitter app(point + "/work", {}, notes);
        test::expectKeptBusyByNotes(client, point, app.pid(), point + "/work");
    }
    auto [code, message] = client.unmount(point);
    EXPECT_EQ(code, 0) << message.value_or("");
}

TEST_F(AgentSftp, MissingCredentialsComeBackAsTheModulesCode) {
    AgentClient client;
    // Server and port are the working ones and only the user differs, so the failure comes from
    // the login and not from the connection.
    std::string url = "sftp://nobodyhere@" + world_->server().host() + ":" +
                      std::to_string(world_->server().port()) + "/";
    auto reply = client.mount(url);
    EXPECT_EQ(reply.code, 80) << reply.message.value_or("");
    EXPECT_EQ(reply.mountPoint, std::nullopt);
    EXPECT_TRUE(reply.message && !reply.message->empty());
    EXPECT_NE(agent_->output().find("Einhaengen fehlgeschlagen: "), std::string::npos);
    EXPECT_FALSE(agent::Mounts::point(url, agent::Mounts::entries()));
}

// `veldrin mount` through the agent on a server that wants a password after the key: the module
// the agent starts asks in the dialog on the caller's display and mounts with the answer; a
// caller without a display gets 80 and what the server wanted, never a dialog on a screen it is
// not at.
TEST_F(AgentSftp, AMountThroughTheAgentAsksInTheDialogOnTheCallersDisplay) {
    test::SshServer::Options options;
    options.extraConfig = {"AuthenticationMethods publickey,password"};
    test::SshServer server(options);
    if (!server.passwordLogins()) GTEST_SKIP() << "needs root";
    server.writeFile("hello.txt", "hallo\n");
    const std::string url = "sftp://" + server.user() + "@" + server.host() + ":" +
                            std::to_string(server.port()) + server.root();
    const std::string veldrin = test::binDirectory() + "/veldrin";
    auto english = std::vector<std::string>{"LC_ALL=C.UTF-8"};
    auto login = test::mount::run({veldrin, "login", url, "--key", server.clientKeyPath(), "--yes"},
                                  "", english);
    ASSERT_EQ(login.exitCode, 0) << login.err;

    const std::string request = *askDir_ / "request";
    const std::string reply = *askDir_ / "reply";
    test::writeText(reply, "{\"answers\":[\"" + server.password() + "\"],\"remember\":false}");
    // No display: not asked.
    fs::remove(request);
    auto env = english;
    env.push_back("DISPLAY=");
    env.push_back("WAYLAND_DISPLAY=");
    auto refused = test::mount::run({veldrin, "mount", url}, "", env);
    EXPECT_EQ(refused.exitCode, 80) << refused.err;
    EXPECT_NE(refused.err.find("the server still wants: password"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(request));

    // The caller's display: asked there, mounted with the answer.
    env = english;
    env.push_back("DISPLAY=:4711");
    auto mounted = test::mount::run({veldrin, "mount", url}, "", env);
    ASSERT_EQ(mounted.exitCode, 0) << mounted.err << agent_->output();
    const std::string point = mounted.out.substr(0, mounted.out.find('\n'));
    EXPECT_EQ(test::readText(point + "/hello.txt"), "hallo\n");
    const std::string asked = test::readText(request);
    EXPECT_NE(asked.find("\"kind\":\"password\""), std::string::npos) << asked;
    EXPECT_NE(asked.find("Password for " + server.user() + "@"), std::string::npos) << asked;
    auto [code, message] = AgentClient().unmount(point);
    EXPECT_EQ(code, 0) << message.value_or("");
    test::mount::run({veldrin, "forget", url});
    fs::remove(reply);
}

}  // namespace
}  // namespace veldrin
