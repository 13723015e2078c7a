// The admin daemon as its callers meet it: started by activation on a system bus of the test's
// own, checked by the real polkitd, called by a separate client process as root or as a test
// user, with pkttyagent on a pseudo-terminal as the user's authentication agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "tests/admin/AdminTestSupport.h"

namespace veldrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPassword = "Verwalter-Test-1";
constexpr int kIdleSeconds = 2;

// The "key=value" lines a client printed.
std::map<std::string, std::string> fieldsOf(const std::string& output) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return fields;
}

class AdminDaemonTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) return;
        admin_ = new TestUser(kPassword, true);
        user_ = new TestUser();
        bundle_ = new AdminBundle({testClient()});
        bus_ = new SystemBus(bundle_->helper(),
                             {"VELDRIN_ADMIN_IDLE_SECONDS=" + std::to_string(kIdleSeconds)});
    }
    static void TearDownTestSuite() {
        delete bus_;
        delete bundle_;
        delete user_;
        delete admin_;
        bus_ = nullptr;
    }
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }

    // Runs the client to its end as root (no user given) or as the test user.
    static std::map<std::string, std::string> client(const std::vector<std::string>& args,
                                                     const TestUser* as = nullptr) {
        std::vector<std::string> argv = {testClient()};
        argv.insert(argv.end(), args.begin(), args.end());
        Child::Options options;
        if (as) {
            options.uid = as->uid();
            options.gid = as->gid();
        }
        Child child(argv, options);
        child.finish(60000);
        return fieldsOf(child.output());
    }

    // A client of the test user that asks for the right with a dialog, answered by pkttyagent
    // on a terminal: `answer` is called with the agent after each password prompt and returns
    // false when it has nothing more to say.
    template <class Answer>
    static std::map<std::string, std::string> askingClient(const std::vector<std::string>& args,
                                                           Answer answer,
                                                           bool cancellingAgent = false) {
        std::vector<std::string> argv = {testClient()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--ask", "--wait"});
        Child::Options options;
        options.uid = user_->uid();
        options.gid = user_->gid();
        options.mergeErrors = true;  // the client's log lines too
        Child client(argv, options);
        EXPECT_TRUE(client.readUntil("pid=", 10000));
        client.readUntil("\n", 2000);
        std::string pid = fieldsOf(client.output())["pid"];
        // The user's authentication agent, registered for that very process: pkttyagent on a
        // terminal, or one whose user always cancels.
        Child::Options agentOptions = options;
        agentOptions.mergeErrors = false;
        agentOptions.terminal = !cancellingAgent;
        std::vector<std::string> agentArgv = {"/usr/bin/pkttyagent", "--process", pid};
        if (cancellingAgent) {
            agentArgv = {buildDirectory() + "/tests/admin/admin_cancelling_agent", pid};
        }
        Child agent(agentArgv, agentOptions);
        if (cancellingAgent) {
            EXPECT_TRUE(agent.readUntil("registered", 10000)) << agent.output();
        } else {
            std::this_thread::sleep_for(1s);  // pkttyagent says nothing when it has registered
        }
        client.write("go\n");
        std::size_t prompts = 0;
        if (cancellingAgent) {
            EXPECT_TRUE(agent.readUntil("cancelled dev.veldrin.helper.admin", 20000))
                << agent.output();
        }
        for (int round = 0; round < 6 && !cancellingAgent; ++round) {
            if (!agent.readUntil("Password:", 15000)) break;
            std::string seen = agent.output();
            std::size_t count = 0;
            for (auto at = seen.find("Password:"); at != std::string::npos;
                 at = seen.find("Password:", at + 1)) {
                ++count;
            }
            if (count <= prompts) break;
            prompts = count;
            std::this_thread::sleep_for(200ms);
            if (!answer(agent)) break;
            if (client.readUntil("code=", 100)) break;
        }
        client.finish(60000);
        auto fields = fieldsOf(client.output());
        fields["prompts"] = std::to_string(prompts);
        fields["output"] = client.output();
        return fields;
    }

    static std::string log() { return bus_->log(); }

    static TestUser* admin_;
    static TestUser* user_;
    static AdminBundle* bundle_;
    static SystemBus* bus_;
};

TestUser* AdminDaemonTest::admin_ = nullptr;
TestUser* AdminDaemonTest::user_ = nullptr;
AdminBundle* AdminDaemonTest::bundle_ = nullptr;
SystemBus* AdminDaemonTest::bus_ = nullptr;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

TEST_F(AdminDaemonTest, StartsOnDemandEndsWhenIdleAndStartsAgain) {
    EXPECT_EQ(client({"version"})["version"], "1");
    EXPECT_TRUE(bus_->hasOwner("KX4TQ8WN2D.dev.veldrin.helper.admin"));
    std::size_t starts = occurrences(log(), "Verwalterdienst laeuft");
    EXPECT_GE(starts, 1u);
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds) + 1500ms);
    EXPECT_FALSE(bus_->hasOwner("KX4TQ8WN2D.dev.veldrin.helper.admin"));
    EXPECT_EQ(client({"version"})["version"], "1");
    EXPECT_EQ(occurrences(log(), "Verwalterdienst laeuft"), starts + 1);
}

struct RequestCase {
    const char* name;
    std::vector<std::string> args;
    bool asUser;
    const char* code;
    const char* logLine;  // a line the daemon must have logged
};

TEST_F(AdminDaemonTest, RepliesAndLogLinesFollowTheOrderOfChecks) {
    ScratchDir dir;
    writeFile(dir / "doomed", "x");
    fs::create_directory(dir / "folder");
    std::string init = "pid:1";
    const RequestCase cases[] = {
        {"31 bytes",
         {"perform", "delete", "--form", "bytes:31", dir / "doomed"},
         false,
         "80",
         "Ohne gueltige Erlaubnis abgewiesen: delete"},
        {"33 bytes",
         {"perform", "delete", "--form", "bytes:33", dir / "doomed"},
         false,
         "80",
         "Ohne gueltige Erlaubnis abgewiesen: delete"},
        {"unknown operation, no authorization",
         {"perform", "bogus", "--form", "none", "/x"},
         false,
         "80",
         "Ohne gueltige Erlaubnis abgewiesen: bogus"},
        {"a form naming a root process",
         {"perform", "delete", "--form", init, dir / "doomed"},
         false,
         "80",
         "Erlaubnis nicht lesbar: -60002"},
        {"a user's form naming a root process",
         {"perform", "delete", "--form", init, dir / "doomed"},
         true,
         "80",
         "Erlaubnis nicht lesbar: -60002"},
        {"a user without the right",
         {"perform", "delete", dir / "doomed"},
         true,
         "80",
         "Erlaubnis nicht gueltig: -60007"},
        {"Trash with a capital", {"perform", "Trash", dir / "doomed"}, false, "22", nullptr},
        {"mkdir without paths", {"perform", "mkdir", "--target", "x"}, false, "22", nullptr},
        {"a protected source",
         {"perform", "delete", "/etc"},
         false,
         "22",
         "delete gescheitert: Invalid argument"},
        {"a copy into a file",
         {"perform", "copy", "--target", dir / "doomed", dir / "folder"},
         false,
         "20",
         "copy gescheitert: "},
        {"done", {"perform", "delete", dir / "doomed"}, false, "0", nullptr},
    };
    for (const auto& c : cases) {
        std::string before = log();
        auto reply = client(c.args, c.asUser ? user_ : nullptr);
        EXPECT_EQ(reply["code"], c.code) << c.name << "\n" << log();
        std::string added = log().substr(std::min(before.size(), log().size()));
        if (c.logLine) {
            EXPECT_NE(added.find(c.logLine), std::string::npos) << c.name << added;
        }
        if (std::string(c.code) == "22" && !c.logLine) {
            EXPECT_EQ(added.find("gescheitert"), std::string::npos) << c.name << added;
            EXPECT_EQ(reply["message"], "(none)") << c.name;
        }
        if (std::string(c.name).find("bytes") != std::string::npos) {
            // A form of the wrong size is refused without a word about its contents.
            EXPECT_EQ(added.find("Erlaubnis nicht"), std::string::npos) << c.name << added;
        }
    }
    EXPECT_FALSE(exists(dir / "doomed"));
    EXPECT_NE(log().find("delete: " + (dir / "doomed")), std::string::npos);
}

TEST_F(AdminDaemonTest, AProtectedSourceIsRefusedWithItsDescription) {
    auto reply = client({"perform", "delete", "/etc"});
    EXPECT_EQ(reply["code"], "22");
    EXPECT_EQ(reply["message"], "Invalid argument");
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(AdminDaemonTest, CallersOtherThanTheHelperAreRefused) {
    // dbus-send is not declared: refused, whoever runs it.
    for (const TestUser* as :
         {static_cast<const TestUser*>(nullptr), static_cast<const TestUser*>(user_)}) {
        Child::Options options;
        if (as) {
            options.uid = as->uid();
            options.gid = as->gid();
        }
        Child send({"/usr/bin/dbus-send", "--system", "--print-reply",
                    "--dest=KX4TQ8WN2D.dev.veldrin.helper.admin", "/dev/veldrin/helper/admin",
                    "dev.veldrin.helper.VeldrinAdminProtocol.version"},
                   options);
        send.finish(20000);
        EXPECT_EQ(client({"version"})["version"], "1");  // the daemon is there
    }
    EXPECT_GE(occurrences(log(), "Aufrufer abgewiesen: /usr/bin/dbus-send"), 2u) << log();
}

// The test bus denies owning names as a system bus does; the daemon (root) owns its name only
// through the bundle's bus policy (seen in every other test), a user not at all.
TEST_F(AdminDaemonTest, OnlyRootMayOwnTheDaemonsName) {
    Child::Options options;
    options.uid = user_->uid();
    options.gid = user_->gid();
    Child request({"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                   "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName",
                   "string:KX4TQ8WN2D.dev.veldrin.helper.admin", "uint32:0"},
                  options);
    EXPECT_NE(request.finish(20000), 0);
}

TEST_F(AdminDaemonTest, AnApprovedDialogLetsTheRequestThroughForThatUser) {
    ScratchDir dir;
    writeFile(dir / "root-file", "x");
    auto reply = askingClient({"perform", "trash", dir / "root-file"}, [](Child& agent) {
        agent.write(kPassword + "\n");
        return true;
    });
    EXPECT_EQ(reply["code"], "0") << reply["output"] << log();
    EXPECT_EQ(reply["prompts"], "1");
    std::string trashed = user_->trash() + "/files/root-file";
    ASSERT_TRUE(exists(trashed));
    EXPECT_EQ(statOf(trashed).st_uid, user_->uid());
    EXPECT_EQ(statOf(user_->trash() + "/info/root-file.trashinfo").st_uid, user_->uid());
}

TEST_F(AdminDaemonTest, NoAuthorizationOutlivesItsRequest) {
    ScratchDir dir;
    fs::create_directory(dir / "parent");
    auto reply = askingClient({"perform", "mkdir", "--twice", "--target", "new", dir / "parent"},
                              [](Child& agent) {
                                  agent.write(kPassword + "\n");
                                  return true;
                              });
    EXPECT_EQ(reply["code"], "0") << reply["output"] << log();
    if (reply["released"] == "no" &&
        reply["output"].find("Cannot determine session the caller is in") != std::string::npos) {
        // polkit revokes only for a caller in a login session (logind); without one the right
        // stays with the process until it ends or five minutes pass.
        GTEST_SKIP() << "polkit cannot revoke without a login session; the second request "
                     << "answered " << reply["code2"];
    }
    EXPECT_EQ(reply["released"], "yes") << reply["output"];
    // The same process, the same form, no dialog this time: refused.
    EXPECT_EQ(reply["code2"], "80") << log();
    EXPECT_TRUE(exists(dir / "parent/new"));
    EXPECT_FALSE(exists(dir / "parent/new 2"));
}

TEST_F(AdminDaemonTest, AWrongPasswordIsRefused) {
    ScratchDir dir;
    writeFile(dir / "root-file", "x");
    auto reply = askingClient({"perform", "delete", dir / "root-file"}, [](Child& agent) {
        agent.write("falsch\n");
        return true;
    });
    EXPECT_EQ(reply["code"], "80") << reply["output"];
    EXPECT_NE(reply["output"].find("Erlaubnis verweigert: -60005"), std::string::npos);
    EXPECT_TRUE(exists(dir / "root-file"));
}

TEST_F(AdminDaemonTest, ACancelledDialogIsRefused) {
    ScratchDir dir;
    writeFile(dir / "root-file", "x");
    auto reply = askingClient(
        {"perform", "delete", dir / "root-file"}, [](Child&) { return false; }, true);
    EXPECT_EQ(reply["code"], "89") << reply["output"];
    EXPECT_EQ(reply["output"].find("Erlaubnis verweigert"), std::string::npos);
    EXPECT_TRUE(exists(dir / "root-file"));
}

TEST_F(AdminDaemonTest, AMissingDaemonIsAnsweredWith65Once) {
    ScratchDir dir;
    bus_->setDaemonInstalled(false);
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds) + 1500ms);  // a running one ends
    auto reply = askingClient({"perform", "mkdir", "--target", "x", dir.path()}, [](Child& agent) {
        agent.write(kPassword + "\n");
        return true;
    });
    bus_->setDaemonInstalled(true);
    EXPECT_EQ(reply["code"], "65") << reply["output"];
    EXPECT_EQ(occurrences(reply["output"], "code="), 1u);
    EXPECT_NE(reply["output"].find("Verwalterdienst nicht erreichbar: "), std::string::npos);
    EXPECT_FALSE(exists(dir / "x"));
}

}  // namespace
}  // namespace veldrin::test
