// The agent's parts that need no bus: mode choice, the reply relay, the mount table, names and
// their order, the module switch, mount-point folders, desktop entries and the client
// declaration.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "helper/agent/Agent.h"
#include "helper/agent/Blockers.h"
#include "helper/agent/FileSystemClient.h"
#include "helper/agent/Mounts.h"
#include "helper/agent/ReplyOnce.h"
#include "helper/agent/RunningApplications.h"
#include "helper/common/ModuleSetting.h"
#include "helper/shell/Mode.h"
#include "platform/dbus/PeerCheck.h"
#include "tests/agent/AgentTestSupport.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;
using helper::Mode;
using test::TempDir;
using test::writeText;

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HelperMode, ChosenFromTheWholeArgumentList) {
    struct Case {
        std::vector<std::string> args;
        Mode mode;
    };
    const std::vector<Case> cases = {
        {{"/usr/bin/veldrin-helper"}, Mode::Window},
        {{"veldrin-helper", "--agent"}, Mode::Agent},
        {{"veldrin-helper", "--admin"}, Mode::Admin},
        {{"veldrin-helper", "--admin", "--agent"}, Mode::Agent},
        {{"veldrin-helper", "--agent", "--admin"}, Mode::Agent},
        {{"veldrin-helper", "x", "y", "--admin"}, Mode::Admin},
        {{"veldrin-helper", "--agent=1"}, Mode::Window},
        {{"veldrin-helper", "--agentx"}, Mode::Window},
        {{"veldrin-helper", "--agen"}, Mode::Window},
        {{"veldrin-helper", "-agent"}, Mode::Window},
        {{"veldrin-helper", "--Agent"}, Mode::Window},
        {{"veldrin-helper", " --admin"}, Mode::Window},
        {{"--agent"}, Mode::Agent},  // the program path is an argument like the others
        {{}, Mode::Window},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(helper::chooseMode(c.args), c.mode) << shown;
    }
}

// The admin mode is a real daemon now (tests/admin start it on their own system bus).
TEST(HelperMode, WindowModeOpensTheStatusWindowWhereThereIsADisplay) {
    test::TempDir data("veldrin-window-data");
    const std::string helper = test::binDirectory() + "/veldrin-helper";
    const std::string registration =
        data.path() + "/dbus-1/services/KX4TQ8WN2D.dev.veldrin.helper.service";
    // Without a display it says so instead of failing inside Qt.
    auto refused = test::run({"timeout", "10", "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                              "-u", "QT_QPA_PLATFORM", helper, "--status"},
                             {"XDG_DATA_HOME=" + data.path()});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("no display for the status window"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(registration));
    // With one the window stays open (until `timeout` ends it) and has registered the agent.
    auto shown = test::run({"timeout", "3", helper, "--status"},
                           {"XDG_DATA_HOME=" + data.path(), "QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(shown.status, 124) << shown.err;
    EXPECT_EQ(test::readText(registration),
              "[D-BUS Service]\nName=KX4TQ8WN2D.dev.veldrin.helper\nExec=" + helper + " --agent\n");
}

TEST(ReplyOnce, ConcurrentSendsDeliverOneReplyAndRunDoneOnce) {
    constexpr int kRounds = 200;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> replies{0}, dones{0}, deliveredCode{-1};
        std::atomic<bool> doneAfterReply{true};
        auto once = std::make_shared<agent::ReplyOnce>(
            [&](err::Code code, std::optional<std::string> message) {
                EXPECT_EQ(message, "from " + std::to_string(code.value()));
                deliveredCode = code.value();
                replies.fetch_add(1);
            },
            [&] {
                if (replies.load() != 1) doneAfterReply = false;
                dones.fetch_add(1);
            });
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                once->send(err::Code{t}, "from " + std::to_string(t));
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(replies.load(), 1) << "round " << round;
        ASSERT_EQ(dones.load(), 1) << "round " << round;
        EXPECT_TRUE(doneAfterReply.load());
        EXPECT_GE(deliveredCode.load(), 0);
        // A later answer is dropped as well.
        once->send(err::Code{99}, std::nullopt);
        EXPECT_EQ(replies.load(), 1);
        EXPECT_EQ(dones.load(), 1);
    }
}

TEST(ReplyOnce, ReleasedWithoutSendDeliversNothing) {
    int replies = 0, dones = 0;
    {
        agent::ReplyOnce once([&](err::Code, std::optional<std::string>) { ++replies; },
                              [&] { ++dones; });
    }
    EXPECT_EQ(replies, 0);
    EXPECT_EQ(dones, 0);
}

// A mountinfo text as the kernel writes it, with escapes in mount points and sources, optional
// fields of different counts, and a malformed line.
const char kMountinfo[] =
    "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "80 22 0:50 / /run/user/1000/veldrin/srv rw,nosuid,nodev,relatime shared:40 master:3 - "
    "fuse.veldrinsftp sftp://anna@srv/home rw,user_id=1000,group_id=1000\n"
    "81 22 0:51 / /run/user/1000/veldrin/my\\040server\\0401 rw,nosuid - fuse.veldrinsftp "
    "sftp://my\\040server/a\\134b\\011c rw\n"
    "82 22 0:52 / /media/usb rw - fuseblk /dev/sdb1 rw\n"
    "83 22 0:53 / /mnt/other rw - fuse.sshfs bob@host:/ rw\n"
    "84 22 0:54 / /mnt/tmp rw - tmpfs tmpfs rw\n"
    "this line is not a mount entry\n"
    "85 22 0:55 / /mnt/newline\\012dir rw - fuse.veldrinsftp sftp://nl/ rw\n";

// The entries of a mountinfo text, written to a file for libmount to read.
std::vector<agent::Mounts::Entry> tableOf(const std::string& mountinfo) {
    TempDir dir;
    writeText(dir.path() + "/mountinfo", mountinfo);
    return agent::Mounts::entries(dir.path() + "/mountinfo");
}

TEST(Mounts, ParsesMountinfoWithEscapesAndFuseSubtypes) {
    auto table = tableOf(kMountinfo);
    using E = agent::Mounts::Entry;
    std::vector<E> expected = {
        {"/dev/nvme0n1p2", "/", "ext4", "ext4", "259:2", std::nullopt},
        {"proc", "/proc", "proc", "proc", "0:21", std::nullopt},
        {"sftp://anna@srv/home", "/run/user/1000/veldrin/srv", "veldrinsftp", "fuse.veldrinsftp",
         "0:50", 1000u},
        {"sftp://my server/a\\b\tc", "/run/user/1000/veldrin/my server 1", "veldrinsftp",
         "fuse.veldrinsftp", "0:51", std::nullopt},
        {"/dev/sdb1", "/media/usb", "fuseblk", "fuseblk", "0:52", std::nullopt},
        {"bob@host:/", "/mnt/other", "sshfs", "fuse.sshfs", "0:53", std::nullopt},
        {"tmpfs", "/mnt/tmp", "tmpfs", "tmpfs", "0:54", std::nullopt},
        {"sftp://nl/", "/mnt/newline\ndir", "veldrinsftp", "fuse.veldrinsftp", "0:55",
         std::nullopt},
    };
    EXPECT_EQ(table, expected);
}

TEST(Mounts, LooksUpBySourceAndByMountPoint) {
    auto table = tableOf(kMountinfo);
    using agent::Mounts::isSFTP;
    using agent::Mounts::point;
    EXPECT_EQ(point("sftp://anna@srv/home", table), "/run/user/1000/veldrin/srv");
    // Only the exact text: another form of the same URL is not recognised.
    EXPECT_EQ(point("sftp://anna@srv:22/home", table), std::nullopt);
    EXPECT_EQ(point("SFTP://anna@srv/home", table), std::nullopt);
    EXPECT_EQ(point("sftp://my server/a\\b\tc", table), "/run/user/1000/veldrin/my server 1");

    EXPECT_TRUE(isSFTP("/run/user/1000/veldrin/srv", table));
    EXPECT_FALSE(isSFTP("/run/user/1000/veldrin/srv/", table));
    EXPECT_FALSE(isSFTP("/run/user/1000/veldrin", table));
    EXPECT_FALSE(isSFTP("/", table));
    EXPECT_FALSE(isSFTP("/mnt/other", table));
    EXPECT_FALSE(isSFTP("/mnt/tmp", table));
    EXPECT_TRUE(agent::Mounts::isMountPoint("/mnt/tmp", table));
}

// Source and type are chosen by whoever mounts; what makes a mount one of the user's volumes is
// the kernel's type, the mounting user, and a live module process recorded as serving it. The
// record and process checks are exercised with real mounts in AgentMountTest; here a table whose
// entries fail on the kernel's fields alone.
TEST(Mounts, OnlyTheUsersOwnModuleVolumesCount) {
    const char table[] =
        "90 22 0:60 / /v/ok rw - fuse.veldrinsftp sftp://h/ rw,user_id=1000,group_id=1000\n"
        "91 22 0:61 / /v/other-user rw - fuse.veldrinsftp sftp://h/ rw,user_id=1001,group_id=1\n"
        "92 22 0:62 / /v/no-user rw - fuse.veldrinsftp sftp://h/ rw\n"
        "93 22 0:63 / /v/fuseblk rw - fuseblk.veldrinsftp sftp://h/ rw,user_id=1000\n"
        "94 22 0:64 / /v/plain rw - veldrinsftp sftp://h/ rw,user_id=1000\n";
    auto entries = tableOf(table);
    ASSERT_EQ(entries.size(), 5u);
    const agent::Mounts::Owner owner{1000, "/nonexistent/veldrin-sftp"};
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.on);
        // None has a live module process behind it, so none counts, not even the first.
        EXPECT_FALSE(agent::Mounts::isOwnVolume(entry, owner));
        EXPECT_FALSE(agent::Mounts::isOwnSFTP(entry.on, entries, owner));
    }
    EXPECT_EQ(agent::Mounts::ownPoint("sftp://h/", entries, owner), std::nullopt);
    EXPECT_EQ(entries[0].userID, 1000u);
    EXPECT_EQ(entries[1].userID, 1001u);
    EXPECT_EQ(entries[2].userID, std::nullopt);
}

TEST(Mounts, ReadsTheRunningSystemsTable) {
    auto table = agent::Mounts::entries();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(agent::Mounts::isMountPoint("/", table));
    EXPECT_TRUE(agent::Mounts::entries("/nonexistent/mountinfo").empty());
}

// A module started for a caller gets the caller's ssh-agent, locale and display, also when the
// agent itself (started by D-Bus activation) has none of them; a caller without a display makes
// the module's display empty, so that its questions never go to a screen the caller is not at.
TEST(AgentCaller, TheModuleGetsTheCallersSshAgentLocaleAndDisplay) {
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"SSH_AUTH_SOCK=/run/user/1000/keyring/ssh", "LANG=de_DE.UTF-8", "HOME=/x"},
         {"DISPLAY=", "LANG=de_DE.UTF-8", "LC_ALL=", "LC_MESSAGES=",
          "SSH_AUTH_SOCK=/run/user/1000/keyring/ssh", "WAYLAND_DISPLAY="}},
        {{"HOME=/x"}, {"DISPLAY=", "LANG=", "LC_ALL=", "LC_MESSAGES=", "WAYLAND_DISPLAY="}},
        {{"WAYLAND_DISPLAY=wayland-0", "XDG_RUNTIME_DIR=/run/user/1000", "DISPLAY=:0",
          "XAUTHORITY=/run/user/1000/xauth", "PATH=/bin"},
         {"DISPLAY=:0", "LANG=", "LC_ALL=", "LC_MESSAGES=", "WAYLAND_DISPLAY=wayland-0",
          "XAUTHORITY=/run/user/1000/xauth", "XDG_RUNTIME_DIR=/run/user/1000"}},
    };
    for (const auto& tc : cases) {
        std::vector<char*> envp;
        std::vector<std::string> copy = tc.environment;
        for (auto& e : copy) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::execle("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        // Until exec has replaced the environment, /proc shows the parent's.
        std::vector<std::string> got;
        for (int i = 0; i < 100; ++i) {
            got = agent::Agent::sessionEnvironmentOf(child);
            std::sort(got.begin(), got.end());
            if (got == tc.expected) break;
            ::usleep(20000);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(got, tc.expected);
    }
}

TEST(AgentVersion, MissingVersionReadsZero) {
    EXPECT_EQ(agent::Agent::versionText(nullptr), "0");
    EXPECT_EQ(agent::Agent::versionText(""), "0");
    EXPECT_EQ(agent::Agent::versionText("1.4.2"), "1.4.2");
}

TEST(Blockers, NamesCompareLikeAFileManagerSortsThem) {
    using agent::Blockers::localizedStandardCompare;
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const std::vector<Case> cases = {
        {"alpha", "Beta", -1},      {"Beta", "alpha", 1}, {"Datei 2", "Datei 10", -1},
        {"Datei 10", "Datei 9", 1}, {"abc", "ABC", 0},    {"Äpfel", "Birne", -1},
        {"Zebra", "Äpfel", 1},      {"x", "x1", -1},      {"file007", "file7", 0},
        {"a2b", "a10a", -1},        {"", "a", -1},        {"Ärger", "Arger", 1},
    };
    for (const auto& c : cases) {
        int result = localizedStandardCompare(c.a, c.b);
        int sign = result < 0 ? -1 : (result > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
    }
}

TEST(ModuleSetting, SwitchesOffAndOnThroughAMarkerFile) {
    TempDir config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path());
    EXPECT_TRUE(agent::ModuleSetting::isSwitchedOn());
    std::string error;
    ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(false, error)) << error;
    EXPECT_TRUE(fs::exists(config.path() + "/veldrin/module-disabled"));
    EXPECT_FALSE(agent::ModuleSetting::isSwitchedOn());
    ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(true, error)) << error;
    EXPECT_TRUE(agent::ModuleSetting::isSwitchedOn());
    ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(true, error)) << error;  // already on
}

TEST(FileSystemClient, ModuleIsInstalledWhenItsExecutableLiesBesideTheHelper) {
    TempDir bundle, config;
    ScopedEnv env("XDG_CONFIG_HOME", config.path());
    agent::FileSystemClient client(bundle.path());
    auto modules = client.installedModules();
    ASSERT_TRUE(modules.has_value());
    EXPECT_TRUE(modules->empty());

    writeText(bundle.path() + "/veldrin-sftp", "#!/bin/sh\n", 0644);  // not executable
    EXPECT_TRUE(client.installedModules()->empty());
    ::chmod((bundle.path() + "/veldrin-sftp").c_str(), 0755);
    modules = client.installedModules();
    ASSERT_EQ(modules->size(), 1u);
    EXPECT_EQ((*modules)[0].bundleIdentifier, "dev.veldrin.helper.sftp");
    EXPECT_EQ((*modules)[0].executable, bundle.path() + "/veldrin-sftp");
    EXPECT_EQ((*modules)[0].enabled, agent::FileSystemClient::fuseUsable());

    std::string error;
    ASSERT_TRUE(agent::ModuleSetting::setSwitchedOn(false, error));
    EXPECT_FALSE(client.installedModules()->at(0).enabled);

    EXPECT_FALSE(agent::FileSystemClient(bundle.path() + "/missing").installedModules());
}

TEST(FileSystemClient, VolumesLieInTheHomeFolderWhereFileManagersShowThem) {
    TempDir home, runtime;
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path());
    std::string error;
    auto dir = agent::FileSystemClient::volumesDirectory(error);
    ASSERT_TRUE(dir) << error;
    EXPECT_EQ(*dir, home.path() + "/Veldrin");
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A home folder that is not this user's own (or none) leaves the mounts in the runtime
    // folder.
    TempDir foreign;
    std::vector<std::string> others{"relative", "", home.path() + "/missing"};
    if (::geteuid() == 0 && ::chown(foreign.path().c_str(), 4242, 4242) == 0) {
        others.push_back(foreign.path());
    }
    for (const std::string& other : others) {
        ScopedEnv otherHome("HOME", other);
        auto fallback = agent::FileSystemClient::volumesDirectory(error);
        ASSERT_TRUE(fallback) << other << ": " << error;
        EXPECT_EQ(*fallback, runtime.path() + "/veldrin") << other;
    }
}

TEST(FileSystemClient, MountPointsAreNumberedWhenTheNameIsTaken) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    std::string error;
    auto dir = agent::FileSystemClient::volumesDirectory(error);
    ASSERT_TRUE(dir) << error;

    int e = 0;
    // Volumes of one host: names a shell takes as one word, as printed.
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "127.0.0.1", e), *dir + "/127.0.0.1");
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "127.0.0.1", e), *dir + "/127.0.0.1-2");
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "127.0.0.1", e), *dir + "/127.0.0.1-3");
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "Srv", e), *dir + "/Srv");
    // Names that always exist are numbered too, never used as they are.
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "..", e), *dir + "/..-2");
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, ".", e), *dir + "/.-2");
    // What a shell would split or expand, and a slash, become "-".
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "a b$c*/d'e", e), *dir + "/a-b-c--d-e");
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "::1", e), *dir + "/::1");
}

// A volume unmounted without the agent (ejected in a file manager, fusermount3 -u, a killed
// module) leaves its empty folder: the next mount of the server takes it again instead of a
// numbered one, unless a mount that has not finished claims it, or it holds anything.
TEST(FileSystemClient, AnEmptyFolderAVolumeLeftIsTakenAgain) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    std::string error;
    auto dir = agent::FileSystemClient::volumesDirectory(error);
    ASSERT_TRUE(dir) << error;
    int e = 0;
    auto first = agent::FileSystemClient::makeMountPoint(*dir, "host", e);
    ASSERT_EQ(first, *dir + "/host");
    // Still claimed: a second mount of the server gets a folder of its own.
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "host", e), *dir + "/host-2");
    agent::FileSystemClient::releaseMountPoint(*first);
    agent::FileSystemClient::releaseMountPoint(*dir + "/host-2");
    // Both finished and were left empty: taken again, in order.
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "host", e), *dir + "/host");
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "host", e), *dir + "/host-2");
    agent::FileSystemClient::releaseMountPoint(*dir + "/host");
    agent::FileSystemClient::releaseMountPoint(*dir + "/host-2");
    // A folder with something in it is never taken, nor is what it holds touched.
    test::writeText(*dir + "/host/kept", "x");
    EXPECT_EQ(agent::FileSystemClient::makeMountPoint(*dir, "host", e), *dir + "/host-2");
    EXPECT_TRUE(std::filesystem::exists(*dir + "/host/kept"));
}

TEST(FileSystemClient, RefusesAVolumesFolderThatOthersCanWrite) {
    TempDir home;
    ScopedEnv env("HOME", home.path());
    ASSERT_EQ(::mkdir((home.path() + "/Veldrin").c_str(), 0777), 0);
    ::chmod((home.path() + "/Veldrin").c_str(), 0777);
    std::string error;
    EXPECT_FALSE(agent::FileSystemClient::volumesDirectory(error));
    EXPECT_FALSE(error.empty());
}

class DesktopEntries : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(user_.path() + "/applications/sub");
        fs::create_directories(system_.path() + "/applications");
    }
    // A copy of sleep under its own name, so that an entry can name it alone.
    std::string app(const std::string& name) const {
        const std::string path = tools_.path() + "/" + name;
        if (!fs::exists(path)) fs::copy_file("/usr/bin/sleep", path);
        return path;
    }
    void entry(const TempDir& dir, const std::string& id, const std::string& body) const {
        writeText(dir.path() + "/applications/" + id, "[Desktop Entry]\n" + body);
    }
    std::optional<agent::Application> find(const std::string& program,
                                           const std::string& locale = "de_DE.UTF-8") const {
        return agent::RunningApplications({user_.path(), system_.path()}, locale)
            .byExecutable(app(program));
    }
    TempDir user_, system_, tools_;
};

TEST_F(DesktopEntries, NameIsTheMostSpecificTranslationOfTheLocale) {
    entry(user_, "dozer.desktop",
          "Type=Application\nName=Dozer\nName[de]=Schl\xC3\xA4"
          "fer\nName[de_AT]=Schlafhaube\nName[fr]=\n"
          "Exec=\"" +
              app("dozer") + "\" %U\n\n[Desktop Action New]\nName=Other\nExec=/bin/true\n");
    struct Case {
        const char* locale;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"de_DE.UTF-8",
         "Schl\xC3\xA4"
         "fer"},
        {"de_AT", "Schlafhaube"},
        {"de_AT.UTF-8@euro", "Schlafhaube"},
        {"en_US.UTF-8", "Dozer"},
        {"C.UTF-8", "Dozer"},
        {"", "Dozer"},
        {"fr_FR", "Dozer"},  // an empty translation does not count
    };
    for (const auto& c : cases) {
        auto dozer = find("dozer", c.locale);
        ASSERT_TRUE(dozer) << c.locale;
        EXPECT_EQ(dozer->localizedName, c.name) << c.locale;
        EXPECT_TRUE(dozer->regular);
    }
}

TEST_F(DesktopEntries, OnlyApplicationsThatAreNotHiddenAndCanRunCount) {
    entry(user_, "sub/bg.desktop",
          "Type=Application\nName=Hintergrund\nNoDisplay=true\nExec=env A=1 " + app("background") +
              "\n");
    entry(user_, "gone.desktop",
          "Type=Application\nName=Weg\nHidden=true\nExec=" + app("hidden-tool") + "\n");
    entry(user_, "link.desktop", "Type=Link\nName=Link\nExec=" + app("linked") + "\n");
    entry(user_, "try.desktop",
          "Type=Application\nName=Versuch\nTryExec=/nonexistent/tool\nExec=" + app("tried") + "\n");
    entry(user_, "escaped.desktop",
          "Type=Application\nName=Mit\\sLeerzeichen\nExec=" + app("escaped") + "\n");

    auto background = find("background");
    ASSERT_TRUE(background);  // "env VAR=value program" starts the program
    EXPECT_FALSE(background->regular);
    EXPECT_EQ(background->localizedName, "Hintergrund");
    EXPECT_FALSE(find("hidden-tool"));
    EXPECT_FALSE(find("linked"));
    EXPECT_FALSE(find("tried"));
    EXPECT_EQ(find("escaped")->localizedName, "Mit Leerzeichen");
}

// OnlyShowIn and NotShowIn decide as the desktop named by XDG_CURRENT_DESKTOP does; no desktop
// here is called "NoSuchDesktop".
TEST_F(DesktopEntries, EntriesKeptFromThisDesktopAreNoRegularApplications) {
    entry(user_, "elsewhere.desktop",
          "Type=Application\nName=Anderswo\nOnlyShowIn=NoSuchDesktop;\nExec=" + app("elsewhere") +
              "\n");
    entry(
        user_, "nowhere.desktop",
        "Type=Application\nName=Nirgends\nNotShowIn=NoSuchDesktop;\nExec=" + app("nowhere") + "\n");
    auto elsewhere = find("elsewhere");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->regular);
    auto nowhere = find("nowhere");
    ASSERT_TRUE(nowhere);
    EXPECT_TRUE(nowhere->regular);
}

TEST_F(DesktopEntries, TheMoreImportantFolderWinsForTheSameID) {
    // The user's entry of the same ID hides the system one, although the system's is shown.
    entry(user_, "over.desktop",
          "Type=Application\nName=Mine\nNoDisplay=true\nExec=" + app("overridden") + "\n");
    entry(system_, "over.desktop",
          "Type=Application\nName=System\nExec=" + app("overridden") + "\n");
    auto overridden = find("overridden");
    ASSERT_TRUE(overridden);
    EXPECT_EQ(overridden->localizedName, "Mine");
    EXPECT_FALSE(overridden->regular);

    // Under another ID, an entry shown in menus wins over one that is not.
    entry(system_, "other.desktop",
          "Type=Application\nName=Sichtbar\nExec=" + app("overridden") + "\n");
    EXPECT_EQ(find("overridden")->localizedName, "Sichtbar");
}

// The agent runs for long without a GLib main loop: what it reads must not be a list taken once.
TEST_F(DesktopEntries, AnEntryInstalledLaterIsSeenByTheNextQuery) {
    ScopedEnv home("XDG_DATA_HOME", user_.path());
    ScopedEnv dirs("XDG_DATA_DIRS", system_.path());
    const std::string late = app("late");
    EXPECT_FALSE(agent::RunningApplications::fromEnvironment().byExecutable(late));
    entry(system_, "late.desktop", "Type=Application\nName=Sp\xC3\xA4t\nExec=" + late + "\n");
    auto found = agent::RunningApplications::fromEnvironment().byExecutable(late);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->regular);
}

TEST(ClientDeclaration, ResolvesEntriesBesideTheDeclaration) {
    TempDir bundle;
    fs::copy_file("/usr/bin/true", bundle.path() + "/veldrin");
    fs::create_symlink(bundle.path() + "/veldrin", bundle.path() + "/alias");
    writeText(bundle.path() + "/clients", "# comment\n\n  veldrin  \n/usr/bin/env\nmissing\n");
    auto clients = dbus::ClientDeclaration::load(bundle.path() + "/clients");
    EXPECT_TRUE(clients.declares(bundle.path() + "/veldrin"));
    EXPECT_TRUE(clients.declares(bundle.path() + "/alias"));  // the same file
    EXPECT_TRUE(clients.declares("/usr/bin/env"));
    EXPECT_FALSE(clients.declares("/usr/bin/true"));  // same name elsewhere is another file
    EXPECT_FALSE(clients.declares(bundle.path() + "/missing"));
    EXPECT_EQ(clients.executables().size(), 2u);
    EXPECT_TRUE(dbus::ClientDeclaration::load(bundle.path() + "/none").executables().empty());
}

}  // namespace
}  // namespace veldrin
