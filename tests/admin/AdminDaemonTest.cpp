// The admin daemon as its callers meet it: started by activation on a system bus of the test's
// own, checked by the real polkitd, called by a separate client process as root or as a test
// user, with pkttyagent on a pseudo-terminal as the user's authentication agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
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

    // A client of the test user whose request the daemon asks polkit about, with the client's
    // own process as the subject, answered by pkttyagent on a terminal registered for that
    // process: `answer` is called with the agent and the number of the password prompt (1, 2,
    // ...) and returns false when it has nothing more to say. With `cancellingAgent` an agent
    // whose user always cancels answers instead, and records what the dialog showed. The
    // fields: the client's, "prompts", "output" (the client's) and "dialog" (the agent's).
    template <class Answer>
    static std::map<std::string, std::string> askingClient(const std::vector<std::string>& args,
                                                           Answer answer,
                                                           bool cancellingAgent = false) {
        std::vector<std::string> argv = {testClient()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--wait"});
        const bool two = std::find(args.begin(), args.end(), "--twice") != args.end() ||
                         std::find(args.begin(), args.end(), "--parallel") != args.end();
        const std::string done = two ? "code2=" : "code=";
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
            client.readUntil(done, 20000);
        }
        for (int round = 0; round < 8 && !cancellingAgent; ++round) {
            // A new prompt, or the client's end.
            bool prompted = false;
            for (int waited = 0; waited < 20000 && !prompted; waited += 100) {
                agent.readUntil("\x01", 100);  // never shown: reads for the time given
                prompted = occurrences(agent.output(), "Password:") > prompts;
                if (!prompted && client.readUntil(done, 20)) break;
            }
            if (!prompted) break;
            prompts = occurrences(agent.output(), "Password:");
            std::this_thread::sleep_for(200ms);
            if (!answer(agent, prompts)) break;
        }
        client.finish(60000);
        auto fields = fieldsOf(client.output());
        fields["prompts"] = std::to_string(prompts);
        fields["output"] = client.output();
        fields["dialog"] = agent.output();
        return fields;
    }

    // A process of the user that runs until the end of the test.
    static std::unique_ptr<Child> sleeper(const TestUser& user) {
        Child::Options options;
        options.uid = user.uid();
        options.gid = user.gid();
        return std::make_unique<Child>(std::vector<std::string>{"/bin/sleep", "120"}, options);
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

// The subject is checked first, then the operation, then the paths, and only then is anybody
// asked: the test user has no authentication agent here, so every request of theirs that gets
// as far as polkit is refused with 80 (-60005), and one refused earlier shows its own code.
TEST_F(AdminDaemonTest, RepliesAndLogLinesFollowTheOrderOfChecks) {
    ScratchDir dir;
    writeFile(dir / "doomed", "x");
    fs::create_directory(dir / "folder");
    auto users = sleeper(*user_);
    auto admins = sleeper(*admin_);
    const std::string usersProcess = "pid:" + std::to_string(users->pid());
    const std::string adminsProcess = "pid:" + std::to_string(admins->pid());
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
        {"unknown operation, no subject",
         {"perform", "bogus", "--form", "none", "/x"},
         false,
         "80",
         "Ohne gueltige Erlaubnis abgewiesen: bogus"},
        // polkit says yes for root's processes without asking anybody.
        {"a user's form naming a root process",
         {"perform", "delete", "--form", "pid:1", dir / "doomed"},
         true,
         "80",
         "Erlaubnis nicht lesbar: -60002"},
        {"a user's form naming a root process as the user's",
         {"perform", "delete", "--form", "forged:1", dir / "doomed"},
         true,
         "80",
         "Erlaubnis nicht lesbar: -60002"},
        {"a user's form naming another user's process",
         {"perform", "delete", "--form", adminsProcess, dir / "doomed"},
         true,
         "80",
         "Erlaubnis nicht lesbar: -60002"},
        {"root's form naming a user's process",
         {"perform", "delete", "--form", usersProcess, dir / "doomed"},
         false,
         "80",
         "Erlaubnis nicht lesbar: -60002"},
        {"a user's own process, nobody to ask",
         {"perform", "delete", dir / "doomed"},
         true,
         "80",
         "Erlaubnis nicht gueltig: -60005"},
        {"a user's other process, nobody to ask",
         {"perform", "delete", "--form", usersProcess, dir / "doomed"},
         true,
         "80",
         "Erlaubnis nicht gueltig: -60005"},
        {"Trash with a capital", {"perform", "Trash", dir / "doomed"}, false, "22", nullptr},
        {"mkdir without paths", {"perform", "mkdir", "--target", "x"}, false, "22", nullptr},
        {"a protected source",
         {"perform", "delete", "/etc"},
         false,
         "22",
         "delete gescheitert: Invalid argument"},
        // Refused before the dialog: the user would otherwise have been asked (and refused 80).
        {"a user's protected source",
         {"perform", "delete", "/usr"},
         true,
         "22",
         "delete gescheitert: Invalid argument"},
        {"a user's missing source",
         {"perform", "trash", dir / "missing"},
         true,
         "22",
         "trash gescheitert: Invalid argument"},
        {"a user's move onto an existing name",
         {"perform", "move", "--target", dir.path(), dir / "doomed"},
         true,
         "17",
         "move gescheitert: "},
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
        if (std::string(c.code) != "80") {
            EXPECT_EQ(added.find("Erlaubnis nicht gueltig"), std::string::npos) << c.name << added;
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

// A name with a line feed cannot start a line of its own in the daemon's log.
TEST_F(AdminDaemonTest, LogLinesShowControlCharactersEscaped) {
    ScratchDir dir;
    const std::string name = "a\nVerwalterdienst laeuft\tb";
    writeFile(dir / name, "x");
    const std::size_t starts = occurrences(log(), "\nVerwalterdienst laeuft");
    EXPECT_EQ(client({"perform", "delete", dir / name})["code"], "0") << log();
    EXPECT_FALSE(exists(dir / name));
    EXPECT_NE(log().find("delete: " + (dir / "a\\nVerwalterdienst laeuft\\tb")), std::string::npos)
        << log();
    EXPECT_EQ(occurrences(log(), "\nVerwalterdienst laeuft"), starts) << log();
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

// The dialog the user's authentication agent shows names the operation and the path, in the
// language the request asks for.
TEST_F(AdminDaemonTest, AnApprovedDialogLetsTheRequestThroughForThatUser) {
    struct Case {
        const char* language;
        const char* message;
    };
    const Case cases[] = {
        {"en", "Veldrin wants to move into your trash, with administrator rights: "},
        {"de", "Veldrin möchte mit Verwalterrechten in Ihren Papierkorb legen: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        ScratchDir dir;
        const std::string name = std::string("root-file-") + c.language;
        writeFile(dir / name, "x");
        auto reply = askingClient({"perform", "trash", "--language", c.language, dir / name},
                                  [](Child& agent, std::size_t) {
                                      agent.write(kPassword + "\n");
                                      return true;
                                  });
        EXPECT_EQ(reply["code"], "0") << reply["output"] << log();
        EXPECT_EQ(reply["prompts"], "1");
        EXPECT_NE(reply["dialog"].find(c.message + (dir / name)), std::string::npos)
            << reply["dialog"];
        std::string trashed = user_->trash() + "/files/" + name;
        ASSERT_TRUE(exists(trashed));
        EXPECT_EQ(statOf(trashed).st_uid, user_->uid());
        EXPECT_EQ(statOf(user_->trash() + "/info/" + name + ".trashinfo").st_uid, user_->uid());
    }
}

// No right is kept after a request is answered: the same process's next request has a dialog
// of its own, which the user refuses here, and nothing of it is done.
TEST_F(AdminDaemonTest, EveryRequestHasADialogOfItsOwn) {
    ScratchDir dir;
    fs::create_directory(dir / "parent");
    auto passwordOnceOnly = [](Child& agent, std::size_t prompt) {
        agent.write(prompt == 1 ? kPassword + "\n" : "falsch\n");
        return true;
    };
    auto reply = askingClient({"perform", "mkdir", "--twice", "--target", "new", dir / "parent"},
                              passwordOnceOnly);
    EXPECT_EQ(reply["code"], "0") << reply["output"] << log();
    EXPECT_EQ(reply["code2"], "80") << reply["output"] << log();
    EXPECT_GE(std::stoul(reply["prompts"]), 2u) << reply["dialog"];
    EXPECT_TRUE(exists(dir / "parent/new"));
    EXPECT_FALSE(exists(dir / "parent/new 2"));
}

// Two requests of the same process at once, the second sent while the first one's dialog is
// open: one password answers one request only.
TEST_F(AdminDaemonTest, ASecondRequestDuringTheFirstDialogIsNotLetThroughByIt) {
    ScratchDir dir;
    fs::create_directory(dir / "parent");
    auto passwordOnceOnly = [](Child& agent, std::size_t prompt) {
        agent.write(prompt == 1 ? kPassword + "\n" : "falsch\n");
        return true;
    };
    auto reply = askingClient({"perform", "mkdir", "--parallel", "--target", "new", dir / "parent"},
                              passwordOnceOnly);
    const std::vector<std::string> codes = {reply["code"], reply["code2"]};
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "0"), 1) << reply["output"] << log();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "80"), 1) << reply["output"] << log();
    EXPECT_TRUE(exists(dir / "parent/new"));
    EXPECT_FALSE(exists(dir / "parent/new 2"));
}

TEST_F(AdminDaemonTest, AWrongPasswordIsRefused) {
    ScratchDir dir;
    writeFile(dir / "root-file", "x");
    auto reply = askingClient({"perform", "delete", dir / "root-file"}, [](Child& agent, auto) {
        agent.write("falsch\n");
        return true;
    });
    EXPECT_EQ(reply["code"], "80") << reply["output"];
    EXPECT_NE(log().find("Erlaubnis nicht gueltig: -60005"), std::string::npos) << log();
    EXPECT_TRUE(exists(dir / "root-file"));
}

// A dismissed dialog answers 89. The agent recorded what the dialog showed: a message that names
// the operation, each path and the target. (polkit hands the request's details to its rules,
// not to the authentication agent; the message is what the user reads.)
TEST_F(AdminDaemonTest, ACancelledDialogIsRefusedAndShowedWhatItWasFor) {
    ScratchDir dir;
    writeFile(dir / "one", "x");
    writeFile(dir / "two", "x");
    fs::create_directory(dir / "to");
    auto reply = askingClient(
        {"perform", "copy", "--target", dir / "to", dir / "one", dir / "two"},
        [](Child&, auto) { return false; }, true);
    EXPECT_EQ(reply["code"], "89") << reply["output"];
    const std::string& dialog = reply["dialog"];
    const std::string message = "message=Veldrin wants to copy into the folder " + (dir / "to") +
                                ", with administrator rights: " + (dir / "one") + ", " +
                                (dir / "two") + "\n";
    EXPECT_NE(dialog.find(message), std::string::npos) << dialog;
    EXPECT_EQ(occurrences(dialog, "cancelled dev.veldrin.helper.admin"), 1u) << dialog;
    EXPECT_FALSE(exists(dir / "to/one"));
}

TEST_F(AdminDaemonTest, AMissingDaemonIsAnsweredWith65Once) {
    ScratchDir dir;
    bus_->setDaemonInstalled(false);
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds) + 1500ms);  // a running one ends
    // Sent the way the agent sends it.
    Child::Options options;
    options.uid = user_->uid();
    options.gid = user_->gid();
    options.mergeErrors = true;  // the client's log lines too
    Child relay({testClient(), "perform", "mkdir", "--relay", "--target", "x", dir.path()},
                options);
    relay.finish(60000);
    bus_->setDaemonInstalled(true);
    EXPECT_EQ(fieldsOf(relay.output())["code"], "65") << relay.output();
    EXPECT_EQ(occurrences(relay.output(), "code="), 1u);
    EXPECT_NE(relay.output().find("Verwalterdienst nicht erreichbar: "), std::string::npos);
    EXPECT_FALSE(exists(dir / "x"));
}

}  // namespace
}  // namespace veldrin::test
