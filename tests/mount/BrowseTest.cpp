// Browsing a mounted tree: ls, find, stat and df on the mount against the same tree on the server,
// and what browsing costs on the server, counted in the server's request log (never timed).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Names in a directory as readdir gives them, without "." and "..", and without stat calls.
std::vector<std::string> readNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
}

class Browse : public ::testing::Test {
  protected:
    World& world = World::get();
    SshServer& server = world.server();

    void serverFile(const std::string& rel, std::size_t size, mode_t mode) {
        server.writeFile(rel, randomBytes(size, size + 1), mode);
        ::chmod(world.serverPath(rel).c_str(), mode);  // not narrowed by the umask
    }
    void serverDir(const std::string& rel, mode_t mode = 0755) {
        std::string p = world.serverPath(rel);
        ASSERT_EQ(::mkdir(p.c_str(), mode), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
        ASSERT_EQ(::chown(p.c_str(), server.uid(), server.gid()), 0);
    }
    void serverLink(const std::string& target, const std::string& rel) {
        std::string p = world.serverPath(rel);
        ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << p;
        ASSERT_EQ(::lchown(p.c_str(), server.uid(), server.gid()), 0);
        // Whole seconds, as SFTP carries them.
        long now = static_cast<long>(::time(nullptr));
        struct timespec times[2] = {{now - 50, 0}, {now - 60, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
    }
    // Whole-second times, access after modification and recent, so that reading through the
    // server (relatime) changes neither.
    void settleTimes(const std::string& rel, long ageSeconds) {
        long now = static_cast<long>(::time(nullptr));
        struct timespec times[2] = {{now - ageSeconds + 100, 0}, {now - ageSeconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, world.serverPath(rel).c_str(), times, 0), 0) << rel;
    }
};

// A tree with the things that differ between file systems: empty and odd-sized files, modes,
// hidden and non-ASCII names, spaces, nesting, symbolic links to a file, to a directory and to
// nothing (all three shown as links, as on the server).
TEST_F(Browse, LsFindStatAndDfAgreeWithTheServer) {
    const std::string tree = world.makeServerDirectory("browse-tree");
    serverDir(tree + "/sub");
    serverDir(tree + "/sub/deeper", 0700);
    serverDir(tree + "/empty dir");
    serverFile(tree + "/empty", 0, 0644);
    serverFile(tree + "/one byte", 1, 0600);
    serverFile(tree + "/.hidden", 123, 0640);
    serverFile(tree + "/Grüße – ü.txt", 4097, 0644);
    serverFile(tree + "/script.sh", 300, 0755);
    serverFile(tree + "/sub/big.bin", 1048577, 0644);
    serverFile(tree + "/sub/deeper/leaf", 32000, 0444);
    serverLink("script.sh", tree + "/link-to-file");
    serverLink("sub", tree + "/link-to-dir");
    serverLink("missing-target", tree + "/dangling");
    const std::vector<std::string> all{
        "empty",           "one byte",   ".hidden", "Grüße – ü.txt", "script.sh", "sub/big.bin",
        "sub/deeper/leaf", "sub/deeper", "sub",     "empty dir",     ""};
    long age = 5000;
    for (const auto& rel : all) settleTimes(tree + (rel.empty() ? "" : "/" + rel), age -= 7);

    Mount m(world.url(tree));
    const std::string serverTree = world.serverPath(tree);

    // find: type, size, permissions, modification time and path of everything below the root,
    // and the access time of files (reading a directory through the server may set its own).
    const std::string format = R"(%y %s %m %T@ %P\n)";
    auto onMount = run({"find", m.point(), "-mindepth", "1", "-printf", format, "-type", "f",
                        "-printf", R"(atime %A@ %P\n)"});
    ASSERT_EQ(onMount.exitCode, 0) << onMount.err;
    auto onServer = run({"find", serverTree, "-mindepth", "1", "-printf", format, "-type", "f",
                         "-printf", R"(atime %A@ %P\n)"});
    auto mountLines = lines(onMount.out);
    auto serverLines = lines(onServer.out);
    std::sort(mountLines.begin(), mountLines.end());
    std::sort(serverLines.begin(), serverLines.end());
    EXPECT_EQ(mountLines, serverLines);
    EXPECT_GT(mountLines.size(), 12u);  // every item, links included

    // stat of single items, following links.
    for (const std::string rel : {"empty", "one byte", ".hidden", "Grüße – ü.txt", "sub",
                                  "sub/deeper/leaf", "link-to-file", "link-to-dir"}) {
        SCOPED_TRACE(rel);
        struct stat st {};
        ASSERT_EQ(::stat((m / rel).c_str(), &st), 0);
        const std::string f = S_ISDIR(st.st_mode) ? "%F|%s|%a|%Y" : "%F|%s|%a|%X|%Y";
        auto a = run({"stat", "-L", "-c", f, m / rel});
        auto b = run({"stat", "-L", "-c", f, serverTree + "/" + rel});
        EXPECT_EQ(a.exitCode, 0) << a.err;
        EXPECT_EQ(a.out, b.out);
    }
    auto dangling = run({"stat", "-L", m / "dangling"});
    EXPECT_NE(dangling.exitCode, 0);
    auto link = run({"stat", "-c", "%F|%s|%N", m / "dangling"});
    EXPECT_EQ(link.out, "symbolic link|14|'" + m / "dangling" + "' -> 'missing-target'\n");

    // ls -la: mode, size, time and name of every entry ("." included, ".." is above the root).
    auto lsFields = [](const std::string& out) {
        std::vector<std::string> rows;
        for (const auto& l : lines(out)) {
            std::istringstream in(l);
            std::string mode, links, owner, group, size, time, name;
            if (!(in >> mode >> links >> owner >> group >> size >> time)) continue;  // "total"
            std::getline(in, name);
            if (name == " ..") continue;
            rows.push_back(mode + " " + size + " " + time + name);
        }
        return rows;
    };
    auto lsMount = run({"ls", "-la", "--time-style=+%s", m.point()});
    auto lsServer = run({"ls", "-la", "--time-style=+%s", serverTree});
    ASSERT_EQ(lsMount.exitCode, 0) << lsMount.err;
    EXPECT_EQ(lsFields(lsMount.out), lsFields(lsServer.out)) << lsMount.out << lsServer.out;

    // df: the volume by its URL and type (its figures are the server's: test_mount_tools).
    auto df = run({"df", "--output=source,fstype,target", m.point()});
    ASSERT_EQ(df.exitCode, 0) << df.err;
    auto dfLines = lines(df.out);
    ASSERT_EQ(dfLines.size(), 2u) << df.out;
    std::istringstream row(dfLines[1]);
    std::string source, type, target;
    row >> source >> type >> target;
    EXPECT_EQ(source, world.url(tree));
    EXPECT_EQ(type, "fuse.veldrinsftp");
    EXPECT_EQ(target, m.point());
}

// A directory of 10,000 entries costs one listing on the server: one OPENDIR, READDIRs until
// the end, and not a single STAT for an entry; stat of every entry afterwards is answered from
// that listing.
TEST_F(Browse, ListingTenThousandEntriesIsOneListingOnTheServer) {
    const std::string dir = world.makeServerDirectory("ten-thousand");
    const std::string serverDirPath = world.serverPath(dir);
    std::set<std::string> expected;
    for (int i = 0; i < 10000; ++i) {
        std::string name = "entry-" + std::to_string(i);
        int fd = ::open((serverDirPath + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        expected.insert(name);
    }
    Mount m(world.url());
    struct stat st {};
    ASSERT_EQ(::stat((m / dir).c_str(), &st), 0);  // the directory itself is known now

    auto mark = server.logMark();
    auto names = readNames(m / dir);
    auto log = server.logSince(mark);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), 10000u);
    EXPECT_EQ(countRequests(log, "opendir$"), 1u) << log.substr(0, 3000);
    EXPECT_GE(countRequests(log, "readdir "), 2u);
    EXPECT_EQ(countRequests(log, "(l|f)?stat"), 0u);
    EXPECT_EQ(countRequests(log, "open flags"), 0u);
}

// After a listing, stat of each entry sends nothing; `ls -l` costs its own listing and no STAT.
// The entries are answered from the listing for a few seconds only, so a machine slow enough to
// let that pass makes the round count as not measured and the round is repeated.
TEST_F(Browse, LsLongAfterAListingSendsNoStat) {
    const std::string dir = world.makeServerDirectory("listed");
    for (int i = 0; i < 300; ++i) server.writeFile(dir + "/f" + std::to_string(i), "x");
    Mount m(world.url(dir));

    bool measured = false;
    for (int round = 0; round < 5 && !measured; ++round) {
        auto start = Clock::now();
        auto names = readNames(m.point());
        ASSERT_EQ(names.size(), 300u);
        auto mark = server.logMark();
        for (const auto& n : names) {
            struct stat st {};
            ASSERT_EQ(::stat((m / n).c_str(), &st), 0) << n;
            EXPECT_EQ(st.st_size, 1);
        }
        auto statLog = server.logSince(mark);

        mark = server.logMark();
        auto ls = run({"ls", "-l", m.point()});
        auto lsLog = server.logSince(mark);
        ASSERT_EQ(ls.exitCode, 0) << ls.err;
        EXPECT_EQ(lines(ls.out).size(), 301u);  // "total" and one line per entry
        if (Clock::now() - start > 4s) continue;
        measured = true;
        EXPECT_EQ(serverRequests(statLog).size(), 0u) << statLog.substr(0, 2000);
        EXPECT_EQ(countRequests(lsLog, "opendir$"), 1u) << lsLog.substr(0, 2000);
        EXPECT_EQ(countRequests(lsLog, "(l|f)?stat"), 0u) << lsLog.substr(0, 2000);
    }
    EXPECT_TRUE(measured) << "every round took longer than the listing is trusted";
}

// A stat repeated within the kernel's cache time costs nothing on the server.
TEST_F(Browse, RepeatedStatWithinTheCacheTimeCostsNothing) {
    const std::string dir = world.makeServerDirectory("repeat");
    server.writeFile(dir + "/file", "content");
    Mount m(world.url());

    bool measured = false;
    for (int round = 0; round < 5 && !measured; ++round) {
        std::string path = m / (dir + "/file");
        auto start = Clock::now();
        struct stat first {};
        ASSERT_EQ(::stat(path.c_str(), &first), 0);
        auto mark = server.logMark();
        struct stat again {};
        ASSERT_EQ(::stat(path.c_str(), &again), 0);
        ASSERT_EQ(::stat(path.c_str(), &again), 0);
        auto log = server.logSince(mark);
        EXPECT_EQ(again.st_ino, first.st_ino);
        EXPECT_EQ(again.st_size, 7);
        if (Clock::now() - start > 500ms) continue;  // beyond the kernel's one-second cache
        measured = true;
        EXPECT_EQ(serverRequests(log).size(), 0u) << log;
    }
    EXPECT_TRUE(measured) << "every round took longer than the cache time";
}

// A tree listed ahead: what walkers and stat see is the server's tree (types, sizes, modes,
// times; links as links, a link to a folder, a dangling link and links that make loops
// included), and listing ahead opens every real folder once and never goes through a link.
TEST_F(Browse, TreeListedAheadAgreesWithTheServer) {
    const std::string tree = world.makeServerDirectory("ahead-tree");
    std::vector<std::string> folders{""};
    for (const std::string a : {"a", "b"}) {
        for (const std::string b : {"", "/x", "/x/y", "/x/y/z"}) folders.push_back(a + b);
    }
    long age = 9000;
    for (const auto& f : folders) {
        const std::string here = tree + (f.empty() ? "" : "/" + f);
        if (!f.empty()) serverDir(here, f.size() % 2 ? 0755 : 0700);
        serverFile(here + "/file", f.size() * 10, 0640);
        serverLink("file", here + "/to-file");
        serverLink(".", here + "/loop");
        serverLink("..", here + "/up");
        serverLink("nowhere", here + "/dangling");
    }
    serverLink("a/x", tree + "/to-folder");
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        settleTimes(tree + (it->empty() ? "" : "/" + *it), age -= 11);
        settleTimes(tree + (it->empty() ? "" : "/" + *it) + "/file", age -= 3);
    }

    Mount m(world.url(tree));
    auto mark = server.logMark();
    // The first listing starts listing ahead; its subfolders are then answered from there.
    ASSERT_EQ(run({"ls", m.point()}).exitCode, 0);
    const std::string format = R"(%y %s %m %T@ %l %P\n)";
    auto onMount = run({"find", m.point(), "-mindepth", "1", "-printf", format});
    ASSERT_EQ(onMount.exitCode, 0) << onMount.err;
    auto onServer = run({"find", world.serverPath(tree), "-mindepth", "1", "-printf", format});
    auto mountLines = lines(onMount.out);
    auto serverLines = lines(onServer.out);
    std::sort(mountLines.begin(), mountLines.end());
    std::sort(serverLines.begin(), serverLines.end());
    EXPECT_EQ(mountLines, serverLines);
    // Five entries in each folder, each folder but the top one, and the link to a folder.
    EXPECT_EQ(mountLines.size(), folders.size() * 5 + (folders.size() - 1) + 1);

    // stat through the links, and of the links themselves, as on the server.
    for (const std::string rel : {"to-folder", "a/x/y/to-file", "b/x/loop", "a/up", "dangling"}) {
        SCOPED_TRACE(rel);
        for (const char* follow : {"-L", "-P"}) {
            auto a = run({"stat", follow, "-c", "%F|%s|%a|%Y", m / rel});
            auto b = run({"stat", follow, "-c", "%F|%s|%a|%Y", world.serverPath(tree + "/" + rel)});
            EXPECT_EQ(a.exitCode, b.exitCode) << follow;
            EXPECT_EQ(a.out, b.out) << follow;
        }
    }

    // Every real folder below the top listed once (ahead, or by find where it was not ready),
    // the top one twice (by ls and by find: a listing from its start is fetched anew), no link
    // opened as a folder.
    auto log = server.logSince(mark);
    EXPECT_EQ(countRequests(log, "opendir$"), folders.size() + 1) << log.substr(0, 3000);
    const std::regex throughLink(R"re(opendir "[^"]*/(to-folder|loop|up)(/[^"]*)?")re");
    EXPECT_FALSE(std::regex_search(log, throughLink)) << log.substr(0, 3000);
}

}  // namespace
}  // namespace veldrin::test::mount
