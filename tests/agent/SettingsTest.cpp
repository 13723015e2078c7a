// System settings and permissions: the mimeapps.list edits on their own, and every method
// through the agent on a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "helper/agent/Settings.h"
#include "shared/Bookmark.h"
#include "shared/HelperProtocol.h"
#include "tests/agent/AgentTestSupport.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file as desktops and users leave it: comments, blank lines, other sections, a list value,
// keys that only look like ours, CRLF on one line and no line feed at the end.
const std::string kMimeapps =
    "# written by hand\n"
    "[Added Associations]\n"
    "inode/directory=org.gnome.Nautilus.desktop;thunar.desktop;\n"
    "text/plain=org.gnome.TextEditor.desktop;\n"
    "\n"
    "[Default Applications]\n"
    "text/html=firefox-esr.desktop\r\n"
    "inode/directory-x=other.desktop\n"
    "; a comment in the section\n"
    "\n"
    "[Removed Associations]\n"
    "image/png=gimp.desktop";

TEST(MimeappsList, FolderDefaultIsSetAndRemovedLeavingEveryOtherLineAlone) {
    struct Case {
        const char* name;
        std::string before;
        std::string on;        // after switching on
        std::string offAfter;  // after switching on and then off
    };
    const std::string ours = "inode/directory=dev.veldrin.app.desktop\n";
    // The new entry goes directly below the section header, and a missing section is appended,
    // after a line feed if the last line lacks one. Switching off removes only the entry: a
    // replaced earlier default does not come back, and a header that was added stays. So offAfter
    // equals before only where nothing had to be replaced or completed, as with kMimeapps, whose
    // missing final line feed also stays missing.
    const std::vector<Case> cases = {
        {"other sections and comments", kMimeapps,
         "# written by hand\n"
         "[Added Associations]\n"
         "inode/directory=org.gnome.Nautilus.desktop;thunar.desktop;\n"
         "text/plain=org.gnome.TextEditor.desktop;\n"
         "\n"
         "[Default Applications]\n" +
             ours +
             "text/html=firefox-esr.desktop\r\n"
             "inode/directory-x=other.desktop\n"
             "; a comment in the section\n"
             "\n"
             "[Removed Associations]\n"
             "image/png=gimp.desktop",
         kMimeapps},
        {"an earlier default is replaced",
         "[Default Applications]\ninode/directory = org.gnome.Nautilus.desktop\nx/y=z.desktop\n",
         "[Default Applications]\n" + ours + "x/y=z.desktop\n",
         "[Default Applications]\nx/y=z.desktop\n"},
        {"no section yet, no line feed at the end", "[Added Associations]\na/b=c.desktop",
         "[Added Associations]\na/b=c.desktop\n[Default Applications]\n" + ours,
         "[Added Associations]\na/b=c.desktop\n[Default Applications]\n"},
        {"empty file", "", "[Default Applications]\n" + ours, "[Default Applications]\n"},
        {"header is the last line", "[Default Applications]", "[Default Applications]\n" + ours,
         "[Default Applications]\n"},
    };
    for (const auto& c : cases) {
        // The text from switching on is the input for the later steps, so each case runs through
        // set, read, remove and set again. Changing one expected text therefore usually means
        // checking the other.
        const std::string on =
            agent::Settings::withFolderDefault(c.before, std::string("dev.veldrin.app.desktop"));
        EXPECT_EQ(on, c.on) << c.name;
        EXPECT_EQ(agent::Settings::folderDefault(on), "dev.veldrin.app.desktop") << c.name;
        EXPECT_EQ(agent::Settings::withFolderDefault(on, std::nullopt), c.offAfter) << c.name;
        // Switching on twice changes nothing more.
        EXPECT_EQ(agent::Settings::withFolderDefault(on, std::string("dev.veldrin.app.desktop")),
                  on)
            << c.name;
    }
    // Only the default section counts, and the first entry of a list.
    EXPECT_EQ(agent::Settings::folderDefault(kMimeapps), std::nullopt);
    // For the list "a.desktop;b.desktop;" the answer is "a.desktop", without the semicolon.
    EXPECT_EQ(agent::Settings::folderDefault("[Default Applications]\n"
                                             "inode/directory=a.desktop;b.desktop;\n"),
              "a.desktop");
}

TEST(Bookmark, ResolvesOnlyTheSameFolderAndRejectsMalformedBytes) {
    test::TempDir dir("veldrin-bookmark");
    auto mark = bookmark::of(dir.path());
    ASSERT_TRUE(mark);
    auto bytes = bookmark::encode(*mark);
    auto back = bookmark::decode(bytes);
    ASSERT_TRUE(back);
    // Checked before the folder is touched, so that the later failure can only come from the
    // replacement.
    EXPECT_TRUE(bookmark::resolves(*back));
    // The folder replaced by another one of the same name: stale.
    // (made while the old one still exists, so that it cannot get the old inode number)
    fs::create_directory(dir.path() + ".new");
    fs::remove(dir.path());
    fs::rename(dir.path() + ".new", dir.path());
    // The path exists again but leads to a different inode, so matching the path alone is not
    // enough.
    EXPECT_FALSE(bookmark::resolves(*back));

    auto bytesOf = [](const std::string& s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    // Apart from the empty one, each text departs from the accepted form in a single point: no
    // final line feed, another version, a device that is no number, an empty path, an inode beyond
    // 64 bits (the largest is 18446744073709551615), and two fields swapped.
    for (const char* bad : {"", "veldrin-bookmark 1\npath=/\ndevice=1\ninode=2",
                            "veldrin-bookmark 2\npath=/\ndevice=1\ninode=2\n",
                            "veldrin-bookmark 1\npath=/\ndevice=x\ninode=2\n",
                            "veldrin-bookmark 1\npath=\ndevice=1\ninode=2\n",
                            "veldrin-bookmark 1\npath=/\ndevice=1\ninode=99999999999999999999\n",
                            "veldrin-bookmark 1\npath=/\ninode=2\ndevice=1\n"}) {
        EXPECT_FALSE(bookmark::decode(bytesOf(bad))) << bad;
    }
}

// Without access to the home folder the agent cannot read the user's files: a process of another
// user whose HOME is root's private folder.
TEST(FullDiskAccess, IsFalseWhenTheHomeFolderCannotBeListed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    test::TempDir home("veldrin-private-home");
    ::chmod(home.path().c_str(), 0700);
    // A child process does the check because giving up root cannot be undone here. Its change of
    // HOME does not reach the test process either.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.path().c_str(), 1);
        // The group has to change first: after setuid the process no longer has the right to do
        // it. Exit code 3 means the switch failed, 1 that access was reported, 0 the expected
        // refusal. _exit skips destructors, so the child does not remove the folder the parent
        // still uses.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(agent::Settings::hasFullDiskAccess() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Both parts are needed: a child killed by a signal has no valid exit status to compare.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The same folder for its owner is readable.
    const std::string before = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // The test process still owns the folder, so mode 0700 lets it in. This shows that the refusal
    // above came from the permissions and not from the folder being empty.
    EXPECT_TRUE(agent::Settings::hasFullDiskAccess());
    ::setenv("HOME", before.c_str(), 1);
}

// One world, with its bus, bundle and config folder, serves all tests of the suite, while client_
// is made anew for each test. What a test leaves in the config folder or the bundle is seen by the
// next one, so tests set their starting state themselves and clean up at the end.
class SettingsService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { world_ = new test::AgentWorld(); }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }
    // For methods without arguments. The results must match the method's reply in number, order
    // and type. An error reply is thrown as sdbus::Error, which fails the test.
    template <class... R>
    void call(const char* method, R&... results) {
        client_.proxy()
            .callMethod(method)
            .onInterface(protocol::kAgentInterface)
            .storeResultsTo(results...);
    }
    // D-Bus has no optional type, so the value travels as a list of strings and is turned back
    // into an optional here.
    std::optional<std::string> fileViewer() {
        std::vector<std::string> wire;
        call("fileViewer", wire);
        return protocol::unwrapOptional(wire);
    }
    // Not done through call(), which passes no arguments. The result is the agent's own answer on
    // whether the setting was stored; tests read the file as well.
    bool setFileViewer(bool on) {
        bool stored = false;
        client_.proxy()
            .callMethod("setFileViewer")
            .onInterface(protocol::kAgentInterface)
            .withArguments(on)
            .storeResultsTo(stored);
        return stored;
    }
    std::string mimeapps() const { return world_->config.path() + "/mimeapps.list"; }

    // A pointer, so that the world is built in SetUpTestSuite, before the first client_, and torn
    // down after the last test rather than at program exit.
    static test::AgentWorld* world_;
    test::AgentClient client_;
};
test::AgentWorld* SettingsService::world_ = nullptr;

TEST_F(SettingsService, ModuleStatusFollowsTheExecutableAndTheUsersSwitch) {
    // The mere existence of this file is the user's switch; it is written empty below.
    const std::string marker = world_->config.path() + "/veldrin/module-disabled";
    struct Case {
        const char* name;
        bool installed, switchedOff;
        bool wantInstalled, wantEnabled;
    };
    // The switch counts only while the executable is there: an absent module is never enabled,
    // whatever the marker says.
    const Case cases[] = {
        {"absent", false, false, false, false},
        {"present", true, false, true, true},
        {"present, switched off", true, true, true, false},
        {"absent, switched off", false, true, false, false},
    };
    ASSERT_EQ(::access("/dev/fuse", R_OK | W_OK), 0) << "this test needs a usable /dev/fuse";
    fs::create_directories(fs::path(marker).parent_path());
    for (const auto& c : cases) {
        if (c.installed)
            world_->bundle.installModule(test::AgentWorld::fakeModule());
        else
            world_->bundle.removeModule();
        if (c.switchedOff)
            test::writeText(marker, "");
        else
            fs::remove(marker);
        // Both start as the opposite of what is wanted, so a call that stores nothing cannot pass.
        // For "absent" they begin as true and must come back false.
        bool installed = !c.wantInstalled, enabled = !c.wantEnabled;
        call("moduleStatus", installed, enabled);
        EXPECT_EQ(installed, c.wantInstalled) << c.name;
        EXPECT_EQ(enabled, c.wantEnabled) << c.name;
    }
    // The last case leaves the marker behind, and the bundle is shared with the tests that follow.
    world_->bundle.removeModule();
    fs::remove(marker);
}

TEST_F(SettingsService, FileViewerIsSwitchedOnAndOffInTheUsersMimeappsList) {
    // An earlier test may have left a file here; the first checks need it gone.
    fs::remove(mimeapps());
    // No file: no default; switching off has nothing to do and creates nothing.
    EXPECT_EQ(fileViewer(), std::nullopt);
    EXPECT_TRUE(setFileViewer(false));
    EXPECT_FALSE(fs::exists(mimeapps()));
    // Switching on makes the file, and its folder too when that is missing.
    fs::remove_all(world_->config.path());
    // The whole config folder was just removed, so this succeeds only if the agent creates the
    // folder as well as the file.
    EXPECT_TRUE(setFileViewer(true));
    // The answer is the entry's name without its ".desktop" ending, although the file stores the
    // full name.
    EXPECT_EQ(fileViewer(), "dev.veldrin.app");
    EXPECT_EQ(test::readText(mimeapps()),
              agent::Settings::withFolderDefault("", std::string("dev.veldrin.app.desktop")));
    fs::remove(mimeapps());

    // Mode 0600 is narrower than the usual default, so a replacement created with default
    // permissions would show up in the stat check below.
    test::writeText(mimeapps(), kMimeapps, 0600);
    EXPECT_TRUE(setFileViewer(true));
    EXPECT_EQ(fileViewer(), "dev.veldrin.app");
    EXPECT_EQ(test::readText(mimeapps()), agent::Settings::withFolderDefault(
                                              kMimeapps, std::string("dev.veldrin.app.desktop")));
    EXPECT_TRUE(setFileViewer(false));
    EXPECT_EQ(fileViewer(), std::nullopt);
    // Compared byte for byte: comments, the CRLF line and the missing final line feed must all
    // survive being switched on and off.
    EXPECT_EQ(test::readText(mimeapps()), kMimeapps);
    // Replaced in one step, permissions kept, no temporary file left.
    struct stat st {};
    ASSERT_EQ(::stat(mimeapps().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Looks for names with something after "mimeapps.list."; the real file has no dot at the end
    // and so does not match.
    for (const auto& entry : fs::directory_iterator(world_->config.path())) {
        EXPECT_EQ(entry.path().filename().string().find("mimeapps.list."), std::string::npos)
            << entry.path();
    }
    EXPECT_NE(world_->bus->logText().find("Dateiansicht Veldrin"), std::string::npos);
}

TEST_F(SettingsService, FileViewerNamesOnlyADesktopEntry) {
    struct Case {
        std::string text;
        std::optional<std::string> viewer;
    };
    // A viewer is named only if something is left once ".desktop" is cut off: an empty value, a
    // name without the ending and the bare ending all give none. An entry under Added Associations
    // is no default.
    const std::vector<Case> cases = {
        {"[Default Applications]\ninode/directory=org.gnome.Nautilus.desktop\n",
         "org.gnome.Nautilus"},
        {"[Default Applications]\ninode/directory=\n", std::nullopt},
        {"[Default Applications]\ninode/directory=nautilus\n", std::nullopt},
        {"[Default Applications]\ninode/directory=.desktop\n", std::nullopt},
        {"[Added Associations]\ninode/directory=thunar.desktop\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // The file changes between calls while the agent keeps running, so each answer has to come
        // from the file's present content.
        test::writeText(mimeapps(), c.text);
        EXPECT_EQ(fileViewer(), c.viewer) << c.text;
    }
    fs::remove(mimeapps());
}

TEST_F(SettingsService, FileViewerFollowsALinkedMimeappsList) {
    test::TempDir dotfiles("veldrin-dotfiles");
    const std::string target = dotfiles.path() + "/mimeapps.list";
    test::writeText(target, "[Default Applications]\n");
    fs::remove(mimeapps());
    fs::create_symlink(target, mimeapps());
    EXPECT_TRUE(setFileViewer(true));
    // Renaming a new file onto the link's own path would put a plain file in its place and leave
    // the target unchanged. This line and the next rule out both.
    EXPECT_TRUE(fs::is_symlink(mimeapps()));
    EXPECT_EQ(test::readText(target),
              "[Default Applications]\ninode/directory=dev.veldrin.app.desktop\n");
    fs::remove(mimeapps());
}

TEST_F(SettingsService, FullAccessIsABookmarkOfTheRootThatResolves) {
    // The outer list is the optional, the inner one the bookmark's bytes.
    std::vector<std::vector<std::uint8_t>> wire;
    call("fullAccess", wire);
    auto bytes = protocol::unwrapOptional(wire);
    ASSERT_TRUE(bytes);
    auto mark = bookmark::decode(*bytes);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->path, "/");
    EXPECT_TRUE(bookmark::resolves(*mark));
    EXPECT_NE(world_->bus->logText().find("Vollzugriff erteilt"), std::string::npos);

    bool granted = false;
    call("hasFullDiskAccess", granted);
    EXPECT_TRUE(granted);
}

TEST_F(SettingsService, OpeningTheSettingsStartsTheHelperWithoutArguments) {
    EXPECT_EQ(client_.version().empty(), false);  // the agent runs from the bundle's copy
    // The running agent keeps its executable; the bundle's file is replaced by a recorder.
    const std::string helper = world_->bundle.helper();
    const std::string record = world_->config.path() + "/window-starts";
    const std::string saved = helper + ".agent";
    // Renaming keeps the running program's file intact under another name. Writing the script into
    // it in place would be refused while it is being executed.
    fs::rename(helper, saved);
    // The script records the number of arguments and then the arguments, so a start without any
    // gives "start:0:". It appends, so a second start would add a line and fail the comparison.
    test::writeText(helper, "#!/bin/sh\necho \"start:$#:$*\" >> '" + record + "'\n", 0755);
    for (const char* method : {"openExtensionSettings", "openLoginItemsSettings"}) {
        // Without this the second method would find the first one's record and pass without
        // starting anything.
        fs::remove(record);
        // No reply is awaited, so the call returns before the helper has started. The loop below
        // waits for the record, up to 100 times 50 ms, about five seconds.
        client_.proxy().callMethod(method).onInterface(protocol::kAgentInterface).dontExpectReply();
        for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
        EXPECT_EQ(test::readText(record), "start:0:\n") << method;
    }
    // The script has to make way for the real helper, since the bundle is shared by the whole
    // suite.
    fs::remove(helper);
    fs::rename(saved, helper);
}

}  // namespace
}  // namespace veldrin
