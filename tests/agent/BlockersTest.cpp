// The /proc scan for processes that keep a folder busy, run on ordinary folders with child
// processes sitting in them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "helper/agent/Blockers.h"
#include "helper/agent/RunningApplications.h"
#include "tests/agent/AgentTestSupport.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;
using agent::Blockers::Hit;
using test::Sitter;
using test::TempDir;
using test::writeText;

// The volume is an ordinary folder in root_, next to two folders whose names resemble its own.
// data_ holds the desktop entries and tools_ the program copies. A fresh fixture is built for each
// test, and sitters are locals of the test body, so they are destroyed before these folders are.
class BlockersScan : public ::testing::Test {
  protected:
    void SetUp() override {
        volume_ = root_.path() + "/vol";
        fs::create_directories(volume_ + "/deep/er");
        fs::create_directories(root_.path() + "/volume-sibling");
        fs::create_directories(root_.path() + "/vol2");
        writeText(volume_ + "/one", "1");
        writeText(volume_ + "/two", "2");
        writeText(root_.path() + "/vol2/outside", "x");
        fs::create_directories(data_.path() + "/applications");
    }

    std::vector<Hit> scan(const std::string& volume) const {
        return agent::Blockers::on(volume, apps());
    }
    // Built anew for each scan, so entries a test writes after SetUp can be read. The fixed German
    // locale is why Name[de] is expected to win over Name.
    agent::RunningApplications apps() const {
        return agent::RunningApplications({data_.path()}, "de_DE.UTF-8");
    }
    // The result points into `hits`: keep that vector alive and unchanged while using it, and
    // don't pass a temporary. It is nullptr when the pid has no hit.
    static const Hit* find(const std::vector<Hit>& hits, pid_t pid) {
        auto it =
            std::find_if(hits.begin(), hits.end(), [&](const Hit& h) { return h.pid == pid; });
        return it == hits.end() ? nullptr : &*it;
    }
    // A copy of sleep under its own name, with a desktop entry naming it.
    std::string appProgram(const std::string& file, const std::string& name, bool shown = true) {
        // `file` names both the program and its desktop entry. copy_file throws if the target
        // exists, so a test can use each name only once.
        std::string path = tools_.path() + "/" + file;
        fs::copy_file("/usr/bin/sleep", path);
        writeText(data_.path() + "/applications/" + file + ".desktop",
                  "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + path + "\n" +
                      (shown ? "" : "NoDisplay=true\n"));
        return path;
    }

    TempDir root_, data_, tools_;
    std::string volume_;
};

TEST_F(BlockersScan, WorkingDirectoryOnTheVolumeBlocks) {
    Sitter atRoot(volume_);
    Sitter below(volume_ + "/deep/er");
    Sitter sibling(root_.path() + "/volume-sibling");
    Sitter prefix(root_.path() + "/vol2");  // "/vol2" begins with "/vol" but is not below it

    for (const std::string& asked : {volume_, volume_ + "/"}) {
        // Four processes sit, two must be hits, so the count alone rules out both neighbours. A
        // trailing slash in the question must change neither the hits nor the paths they name.
        auto hits = scan(asked);
        ASSERT_EQ(hits.size(), 2u) << asked;
        const Hit* a = find(hits, atRoot.pid());
        const Hit* b = find(hits, below.pid());
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->what, volume_);
        EXPECT_EQ(b->what, volume_ + "/deep/er");
        EXPECT_EQ(a->process, "sleep");
        EXPECT_EQ(a->app, "sleep");  // no application: the process name
    }
}

TEST_F(BlockersScan, OpenFilesBlockAndTheFirstInDescriptorOrderIsNamed) {
    // The sitter works outside the volume, so only its open files can count. "two" is listed
    // before "one" so that descriptor order gives a different answer from alphabetical order.
    Sitter reader(root_.path(), {volume_ + "/two", volume_ + "/one"});
    Sitter prefixOnly(root_.path(), {root_.path() + "/vol2/outside"});
    auto hits = scan(volume_);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].pid, reader.pid());
    EXPECT_EQ(hits[0].what, volume_ + "/two");
}

TEST_F(BlockersScan, WorkingDirectoryWinsOverOpenFiles) {
    Sitter both(volume_ + "/deep", {volume_ + "/one"});
    auto hits = scan(volume_);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].what, volume_ + "/deep");
}

TEST_F(BlockersScan, ThisProcessIsNeverListed) {
    auto before = fs::current_path();
    // This moves the test process itself onto the volume. The old folder is restored before the
    // checks and before the fixture removes the volume.
    fs::current_path(volume_);
    auto hits = scan(volume_);
    fs::current_path(before);
    EXPECT_EQ(find(hits, ::getpid()), nullptr);
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(agent::Blockers::firstBlocker(volume_), std::nullopt);
}

TEST_F(BlockersScan, FirstBlockerIsTheLowestPid) {
    Sitter a(volume_);
    Sitter b(volume_ + "/deep");
    // Pids can wrap around, so the process started second may have the lower one; hence the
    // minimum rather than a.pid().
    EXPECT_EQ(agent::Blockers::firstBlocker(volume_), std::min(a.pid(), b.pid()));
}

TEST_F(BlockersScan, ProcessesOfAnApplicationCarryItsNameAlsoThroughTheParentChain) {
    // An application (a shell under its own name, shown in menus) that starts a plain sleep.
    std::string shell = tools_.path() + "/werkbank";
    fs::copy_file("/bin/dash", shell);
    writeText(data_.path() + "/applications/werkbank.desktop",
              "[Desktop Entry]\nType=Application\nName=Werkbank\nName[de]=Werkbank DE\nExec=" +
                  shell + " %F\n");
    // The cd puts the shell itself on the volume, so shell and child are both hits. The closing ";
    // true" gives the shell something left to do, so it stays as the parent instead of being
    // replaced by sleep.
    Sitter app(
        root_.path(), {},
        std::vector<std::string>{shell, "-c", "cd '" + volume_ + "/deep' && sleep 1000; true"});
    // The shell's child appears once it runs.
    std::vector<Hit> hits;
    // Waits at most 200 times 10 ms, about two seconds plus the scans, and stops early once both
    // are seen.
    for (int i = 0; i < 200 && hits.size() < 2; ++i) {
        usleep(10000);
        hits = scan(volume_);
    }
    ASSERT_EQ(hits.size(), 2u);
    for (const auto& hit : hits) EXPECT_EQ(hit.app, "Werkbank DE") << hit.process;
    const Hit* shellHit = find(hits, app.pid());
    ASSERT_TRUE(shellHit);
    EXPECT_EQ(shellHit->process, "Werkbank DE");
    auto child =
        std::find_if(hits.begin(), hits.end(), [&](const Hit& h) { return h.pid != app.pid(); });
    EXPECT_EQ(child->process, "sleep");
    EXPECT_EQ(child->what, volume_ + "/deep");
}

TEST_F(BlockersScan, ABackgroundEntryNamesTheProcessButNotItsOwner) {
    std::string tool = appProgram("hintergrund", "Hintergrunddienst", /*shown=*/false);
    Sitter sitter(volume_, {}, tool);
    auto hits = scan(volume_);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].process, "Hintergrunddienst");
    // Not a regular application: the walk goes on to the parent (this test), which is none.
    EXPECT_EQ(hits[0].app, "Hintergrunddienst");
}

TEST_F(BlockersScan, HitsAreSortedByApplicationName) {
    // Started out of order on purpose. The expected order ignores case, sorts Ä with A and
    // compares numbers by value. Plain byte order would give Beta 10, Beta 9, Zeta, alpha, Ärger.
    Sitter zeta(volume_, {}, appProgram("z", "Zeta"));
    Sitter beta10(volume_, {}, appProgram("b10", "Beta 10"));
    Sitter alpha(volume_, {}, appProgram("a", "alpha"));
    Sitter beta9(volume_, {}, appProgram("b9", "Beta 9"));
    Sitter umlaut(volume_, {}, appProgram("ae", "\xC3\x84rger"));
    auto hits = scan(volume_);
    std::vector<std::string> names;
    for (const auto& hit : hits) names.push_back(hit.app);
    EXPECT_EQ(names,
              (std::vector<std::string>{"alpha", "\xC3\x84rger", "Beta 9", "Beta 10", "Zeta"}));
}

TEST_F(BlockersScan, RootVolumeScanSeesEveryProcessButThisOne) {
    Sitter sitter(volume_);
    // Every absolute path lies below "/", so other processes of the machine may be hits too. The
    // checks therefore ask for single pids and not for a count.
    auto hits = agent::Blockers::on("/", apps());
    EXPECT_NE(find(hits, sitter.pid()), nullptr);
    EXPECT_EQ(find(hits, ::getpid()), nullptr);
    EXPECT_EQ(find(hits, 1), nullptr);
}

}  // namespace
}  // namespace veldrin
