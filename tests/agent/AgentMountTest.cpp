// Mounting and unmounting through the agent with real FUSE mounts, made by the stand-in module
// executable (fake-veldrin-sftp), which keeps the module's command line and report contract.
// The same requests against the real module and an OpenSSH server are in AgentSftpTest.cpp.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "helper/agent/Mounts.h"
#include "shared/HelperProtocol.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/agent/NotesApplication.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;
using test::AgentClient;
using test::AgentWorld;

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

class AgentMount : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        world_ = new AgentWorld();
        world_->bundle.installModule(AgentWorld::fakeModule());
    }
    static void TearDownTestSuite() {
        // Leave no volume behind, whatever happened.
        for (const auto& entry : agent::Mounts::entries()) {
            if (entry.on.rfind(world_->volumes(), 0) == 0) ::umount2(entry.on.c_str(), MNT_DETACH);
        }
        delete world_;
        world_ = nullptr;
    }
    void SetUp() override {
        if (::getuid() != 0 && ::access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "FUSE is not usable here";
        }
    }
    static AgentWorld* world_;
};
AgentWorld* AgentMount::world_ = nullptr;

TEST_F(AgentMount, MountsOnceAndAnswersTheSameTextWithTheSamePoint) {
    AgentClient client;
    const std::string url = "sftp://Fakehost/one";
    auto first = client.mount(url);
    ASSERT_EQ(first.code, 0) << first.message.value_or("");
    ASSERT_TRUE(first.mountPoint);
    EXPECT_EQ(*first.mountPoint, world_->volumes() + "/Fakehost");
    EXPECT_EQ(first.message, std::nullopt);
    auto table = agent::Mounts::entries();
    EXPECT_EQ(agent::Mounts::point(url, table), first.mountPoint);
    EXPECT_TRUE(agent::Mounts::isSFTP(*first.mountPoint, table));
    EXPECT_TRUE(fs::is_directory(*first.mountPoint + "/sub"));

    auto again = client.mount(url);
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.mountPoint, first.mountPoint);
    EXPECT_EQ(count(test::readText(world_->fakeModuleLog()), url + " "), 1u);

    // Another text for the same host gets the next free name.
    auto other = client.mount("sftp://Fakehost:22/one");
    ASSERT_EQ(other.code, 0);
    EXPECT_EQ(other.mountPoint, world_->volumes() + "/Fakehost-2");

    std::string log = world_->bus->logText();
    EXPECT_NE(log.find("eingehaengt sftp://Fakehost/one unter " + *first.mountPoint),
              std::string::npos)
        << log;
    // Without a journal the line is in the agent's log file as well, where the user finds it.
    std::string file = test::readText(world_->agentLogFile());
    EXPECT_NE(file.find("eingehaengt sftp://Fakehost/one unter " + *first.mountPoint),
              std::string::npos)
        << file;

    for (const auto& point : {*first.mountPoint, *other.mountPoint}) {
        auto [code, message] = client.unmount(point);
        EXPECT_EQ(code, 0) << message.value_or("");
        EXPECT_FALSE(agent::Mounts::isMountPoint(point, agent::Mounts::entries()));
        EXPECT_FALSE(fs::exists(point));  // the folder goes with the volume
    }
    EXPECT_NE(world_->bus->logText().find("ausgehaengt " + *first.mountPoint), std::string::npos);
}

// `veldrin unmount` takes what the user has at hand: the mount point, the URL as mounted or
// written another way, or the server's name when it has one volume.
TEST_F(AgentMount, VeldrinUnmountsByMountPointURLOrServerName) {
    AgentClient client;
    auto veldrin = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv{test::binDirectory() + "/veldrin"};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, {"LC_ALL=en_US.UTF-8", "LANG=en_US.UTF-8"});
    };
    struct Case {
        std::string mounted;
        std::function<std::string(const std::string& point)> argument;
    };
    const std::vector<Case> cases = {
        {"sftp://byurl/x", [](const std::string&) { return std::string("sftp://byurl/x"); }},
        {"sftp://otherform/x",
         [](const std::string&) { return std::string("sftp://OtherForm:22/x/"); }},
        {"sftp://byname/x", [](const std::string&) { return std::string("byname"); }},
        {"sftp://bypoint/x", [](const std::string& point) { return point; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mounted);
        auto mounted = client.mount(c.mounted);
        ASSERT_EQ(mounted.code, 0) << mounted.message.value_or("");
        auto result = veldrin({"unmount", c.argument(*mounted.mountPoint)});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_FALSE(agent::Mounts::isMountPoint(*mounted.mountPoint, agent::Mounts::entries()));
    }

    // A server with two volumes needs the mount point; one without any is named.
    auto one = client.mount("sftp://twice/a"), two = client.mount("sftp://twice/b");
    ASSERT_EQ(one.code, 0);
    ASSERT_EQ(two.code, 0);
    auto several = veldrin({"unmount", "twice"});
    EXPECT_NE(several.status, 0);
    EXPECT_NE(several.err.find(*one.mountPoint + ", " + *two.mountPoint), std::string::npos)
        << several.err;
    EXPECT_TRUE(agent::Mounts::isMountPoint(*one.mountPoint, agent::Mounts::entries()));
    auto none = veldrin({"unmount", "sftp://never/x"});
    EXPECT_NE(none.status, 0);
    EXPECT_EQ(none.err, "veldrin: No Veldrin volume is mounted from \u201csftp://never/x\u201d.\n");
    for (const auto& point : {*one.mountPoint, *two.mountPoint}) {
        EXPECT_EQ(veldrin({"unmount", point}).status, 0);
    }
}

TEST_F(AgentMount, ActivationFailuresComeBackWithTheModulesCode) {
    AgentClient client;
    auto refused = client.mount("sftp://refused/x");
    EXPECT_EQ(refused.code, 80);
    EXPECT_EQ(refused.mountPoint, std::nullopt);
    EXPECT_EQ(refused.message, "Zugangsdaten fehlen");
    EXPECT_NE(world_->bus->logText().find("Einhaengen fehlgeschlagen: Zugangsdaten fehlen"),
              std::string::npos);

    // A module that ends without a report: EIO with its description.
    auto silent = client.mount("sftp://silent/x");
    EXPECT_EQ(silent.code, 5);
    EXPECT_TRUE(silent.message && !silent.message->empty());

    // No folder is left behind for failed mounts.
    EXPECT_FALSE(fs::exists(world_->volumes() + "/refused"));
    EXPECT_FALSE(fs::exists(world_->volumes() + "/silent"));
}

TEST_F(AgentMount, BusyVolumeNamesTheApplicationThatKeepsItOpen) {
    const std::string notes = test::installNotesApplication(world_->data.path());
    AgentClient client;
    auto mounted = client.mount("sftp://busyhost/");
    ASSERT_EQ(mounted.code, 0) << mounted.message.value_or("");
    const std::string point = *mounted.mountPoint;
    {
        test::Sitter app(point + "/sub", {}, notes);
        test::expectKeptBusyByNotes(client, point, app.pid(), point + "/sub");
    }
    {
        // A process without an application: the system's description stays.
        test::Sitter plain(point, {point + "/file"});
        auto [code, message] = client.unmount(point);
        EXPECT_EQ(code, 16);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->find("hat dort noch etwas offen"), std::string::npos) << *message;
        EXPECT_FALSE(message->empty());
    }
    auto [code, message] = client.unmount(point);
    EXPECT_EQ(code, 0) << message.value_or("");
}

// A FUSE file system mounted by someone else with a volume's URL as its source and our type. It
// runs the stand-in module in the foreground (as another user, from another executable, or without
// the module's record); the destructor ends it and takes the mount away.
class LookAlike {
  public:
    LookAlike(const std::string& url, const std::string& executable, uid_t uid, gid_t gid,
              bool record)
        : dir_() {
        if (uid != ::getuid() && ::chown(dir_.path().c_str(), uid, gid) != 0) return;
        // Everything the child needs is prepared before the fork: it only switches user and
        // executes.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string(*e).rfind("VELDRIN_FAKE_MODULE_LOG=", 0) != 0)
                environment.push_back(*e);
        }
        if (!record) environment.push_back("VELDRIN_FAKE_MODULE_NO_RECORD=1");
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {executable, "-f", url, dir_.path()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const bool switchUser = uid != ::getuid();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (switchUser &&
                (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !mounted(); ++i) ::usleep(50'000);
    }
    ~LookAlike() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const {
        for (const auto& e : agent::Mounts::entries()) {
            if (e.on == dir_.path() && e.type == agent::Mounts::kSFTPType) return true;
        }
        return false;
    }
    const std::string& point() const { return dir_.path(); }

  private:
    test::TempDir dir_;
    pid_t pid_ = -1;
};

// Only the user's own volumes served by the installed module count: a mount with the same source
// and type by another user, by another program, or by the module's executable without the
// module's record of it is neither answered as the URL's volume nor unmounted.
TEST_F(AgentMount, AForeignMountWithTheSameSourceIsNotTakenForOurs) {
    // Another program: a copy of the stand-in, so a different executable file.
    test::TempDir copies;
    const std::string copy = copies.path() + "/look-alike";
    fs::copy_file(AgentWorld::fakeModule(), copy);
    fs::permissions(copies.path(), fs::perms(0755));
    struct Case {
        const char* name;
        std::string executable;
        uid_t uid;
        gid_t gid;
        bool record;
    };
    const std::vector<Case> cases = {
        {"another user", AgentWorld::fakeModule(), 65534, 65534, true},
        {"another program", copy, ::getuid(), ::getgid(), true},
        {"no record of the module", AgentWorld::fakeModule(), ::getuid(), ::getgid(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = std::string("sftp://victim/") + (c.record ? "r" : "n") +
                                std::to_string(c.uid) + "-" + std::to_string(c.executable.size());
        LookAlike other(url, c.executable, c.uid, c.gid, c.record);
        ASSERT_TRUE(other.mounted()) << "the look-alike did not mount";
        if (c.uid != ::getuid()) {
            auto table = agent::Mounts::entries();
            auto it = std::find_if(table.begin(), table.end(),
                                   [&](const auto& e) { return e.on == other.point(); });
            ASSERT_NE(it, table.end());
            EXPECT_EQ(it->userID, c.uid);
        }

        AgentClient client;
        auto mounted = client.mount(url);
        ASSERT_EQ(mounted.code, 0) << mounted.message.value_or("");
        ASSERT_TRUE(mounted.mountPoint);
        EXPECT_NE(*mounted.mountPoint, other.point());
        EXPECT_EQ(mounted.mountPoint->rfind(world_->volumes(), 0), 0u) << *mounted.mountPoint;
        // The agent's own volume is found again; the look-alike is not an unmountable volume.
        EXPECT_EQ(client.mount(url).mountPoint, mounted.mountPoint);
        EXPECT_EQ(client.unmount(other.point()).first, 1);
        EXPECT_TRUE(other.mounted());
        EXPECT_EQ(client.unmount(*mounted.mountPoint).first, 0);
    }
}

TEST_F(AgentMount, BlockersOfAnyMountedVolume) {
    // Not a volume of the module: blockers still answers, unmount refuses.
    test::TempDir dir;
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"), 0);
    fs::create_directories(dir.path() + "/a");
    std::vector<std::string> lines;
    {
        test::Sitter sitter(dir.path() + "/a");
        AgentClient client;
        lines = client.blockers(dir.path());
        auto [code, message] = client.unmount(dir.path());
        EXPECT_EQ(code, 1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0],
                  std::to_string(sitter.pid()) + "\x1fsleep\x1fsleep\x1f" + dir.path() + "/a");
        // Asked with a trailing "/": not the mount table's form, so no scan.
        EXPECT_TRUE(client.blockers(dir.path() + "/").empty());
    }
    ::umount2(dir.path().c_str(), 0);
}

}  // namespace
}  // namespace veldrin
