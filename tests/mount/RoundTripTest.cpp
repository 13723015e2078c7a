// What everyday actions cost on the server: the requests a tree walk, a small file's
// create-write-close-utimens, an untar, `ls -l` and `git status` send, counted by kind in the
// server's request log. The bounds are what the mount needs when it lists folders ahead, answers
// names from fresh listings and knows the folders it made itself; each count is printed so that
// a change in cost shows in the test's output.
//
// Counts are taken within the time a listing is trusted: a round on a machine too slow for that
// is not measured and repeated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Requests by kind: the word after "request N: " ("lstat", "opendir", "open", "write", ...).
std::map<std::string, std::size_t> requestKinds(const std::string& log) {
    std::map<std::string, std::size_t> kinds;
    for (const auto& r : serverRequests(log)) {
        auto colon = r.find(": ");
        std::string rest = r.substr(colon + 2);
        kinds[rest.substr(0, rest.find_first_of(" \""))]++;
    }
    return kinds;
}

std::string describe(const std::map<std::string, std::size_t>& kinds) {
    std::ostringstream out;
    std::size_t total = 0;
    for (const auto& [kind, n] : kinds) {
        out << kind << "=" << n << " ";
        total += n;
    }
    out << "total=" << total;
    return out.str();
}

std::size_t total(const std::map<std::string, std::size_t>& kinds) {
    std::size_t n = 0;
    for (const auto& [kind, count] : kinds) n += count;
    return n;
}

std::size_t count(const std::map<std::string, std::size_t>& kinds, const std::string& kind) {
    auto it = kinds.find(kind);
    return it == kinds.end() ? 0 : it->second;
}

class RoundTrips : public ::testing::Test {
  protected:
    World& world = World::get();
    SshServer& server = world.server();

    // A tree of `width` folders in each of `depth` levels, with three files, a link to a file, a
    // link to a folder and a dangling link in each folder.
    void makeTree(const std::string& rel, int depth, int width) {
        const std::string p = world.serverPath(rel);
        for (int f = 0; f < 3; ++f) server.writeFile(rel + "/file-" + std::to_string(f), "data");
        ASSERT_EQ(::symlink("file-0", (p + "/link-file").c_str()), 0);
        ASSERT_EQ(::symlink(".", (p + "/link-dir").c_str()), 0);
        ASSERT_EQ(::symlink("nowhere", (p + "/link-dangling").c_str()), 0);
        if (depth == 0) return;
        for (int d = 0; d < width; ++d) makeTree(rel + "/dir-" + std::to_string(d), depth - 1, width);
    }
    void ownTree(const std::string& rel) {
        auto r = sh("chown -hR " + std::to_string(server.uid()) + ":" +
                    std::to_string(server.gid()) + " '" + world.serverPath(rel) + "'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Runs `action` until one run finishes within the time a listing is trusted, and returns the
    // requests of that run by kind. `prepare` runs before each round, outside the count.
    template <class Prepare, class Action>
    std::map<std::string, std::size_t> measure(const char* what, Prepare prepare, Action action) {
        for (int round = 0; round < 4; ++round) {
            prepare(round);
            auto mark = server.logMark();
            auto start = Clock::now();
            action(round);
            auto took = Clock::now() - start;
            // The last requests of the action may still be on their way into the log.
            ::usleep(200'000);
            auto kinds = requestKinds(server.logSince(mark));
            if (took > 3s) continue;
            std::printf("requests of %s: %s\n", what, describe(kinds).c_str());
            return kinds;
        }
        ADD_FAILURE() << what << ": every round took longer than a listing is trusted";
        return {};
    }
};

// find over a tree of 13 folders: each folder is listed once, and nothing else is asked (no
// LSTAT of a name a listing has, no LSTAT of a folder before its listing).
TEST_F(RoundTrips, FindListsEachFolderOnceAndStatsNothing) {
    const std::string tree = world.makeServerDirectory("rt-find");
    makeTree(tree, 2, 3);  // 1 + 3 + 9 folders
    ownTree(tree);
    auto onServer = run({"find", world.serverPath(tree), "-printf", "%y %P\n"});
    std::unique_ptr<Mount> m;
    auto kinds = measure(
        "find", [&](int) { m = std::make_unique<Mount>(world.url(tree)); },
        [&](int) {
            auto onMount = run({"find", m->point(), "-printf", "%y %P\n"});
            ASSERT_EQ(onMount.exitCode, 0) << onMount.err;
            EXPECT_EQ(onMount.out.size(), onServer.out.size());
        });
    EXPECT_EQ(count(kinds, "opendir"), 13u) << describe(kinds);
    EXPECT_EQ(count(kinds, "lstat") + count(kinds, "stat"), 0u) << describe(kinds);
    // OPENDIR, its READDIRs and CLOSE per folder: no REALPATH before each listing.
    EXPECT_EQ(count(kinds, "realpath"), 0u) << describe(kinds);
}

// One small file made the way tar and cp -p make it: open(O_CREAT|O_EXCL), write, close,
// utimensat, chmod; in a folder the mount made itself, where lookups need no request.
TEST_F(RoundTrips, SmallFileInAFolderMadeByTheMount) {
    const std::string dir = world.makeServerDirectory("rt-create");
    Mount m(world.url(dir));
    auto kinds = measure(
        "mkdir + create, write, close, utimens, chmod",
        [&](int) {},
        [&](int round) {
            const std::string folder = m / ("made-" + std::to_string(round));
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            const std::string file = folder + "/small";
            int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(::write(fd, "hello", 5), 5);
            ASSERT_EQ(::close(fd), 0);
            struct timespec times[2] = {{1'000'000'000, 0}, {1'100'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
            EXPECT_EQ(server.readFile(dir + "/made-" + std::to_string(round) + "/small"), "hello");
            struct stat st {};
            ASSERT_EQ(::stat(world.serverPath(dir + "/made-" + std::to_string(round) + "/small")
                                 .c_str(),
                             &st),
                      0);
            EXPECT_EQ(st.st_mtime, 1'100'000'000);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        });
    // The new folder is known empty: no LSTAT for the new name, none for the folder's check.
    EXPECT_EQ(count(kinds, "lstat") + count(kinds, "stat"), 0u) << describe(kinds);
    EXPECT_EQ(count(kinds, "mkdir"), 1u) << describe(kinds);
    EXPECT_EQ(count(kinds, "open"), 1u) << describe(kinds);
    EXPECT_LE(total(kinds), 7u) << describe(kinds);
}

// An untar of 12 files in 3 folders into the mount: the folders tar makes are known empty, so
// no name inside them is asked for.
TEST_F(RoundTrips, UntarAsksForNoNameInFoldersItMade) {
    TempDir source("veldrin-rt-tar");
    auto made = sh("cd '" + source.path() +
                   "' && mkdir -p t/a t/b t/c && for d in a b c; do for f in 1 2 3 4; do "
                   "echo $d$f > t/$d/f$f; done; done && tar cf ../rt.tar t && mv ../rt.tar .");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string dir = world.makeServerDirectory("rt-untar");
    Mount m(world.url(dir));
    auto kinds = measure(
        "untar of 12 files in 3 folders",
        [&](int round) { ASSERT_EQ(::mkdir((m / std::to_string(round)).c_str(), 0755), 0); },
        [&](int round) {
            auto r = run({"tar", "xf", source / "rt.tar", "-C", m / std::to_string(round)});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(server.readFile(dir + "/" + std::to_string(round) + "/t/b/f3"), "b3\n");
        });
    EXPECT_EQ(count(kinds, "open"), 12u) << describe(kinds);
    EXPECT_EQ(count(kinds, "lstat") + count(kinds, "stat"), 0u) << describe(kinds);
}

// ls -l of a folder of 40 entries, links among them: one listing, and a READLINK per link only.
TEST_F(RoundTrips, LsLongIsOneListing) {
    const std::string dir = world.makeServerDirectory("rt-ls");
    for (int i = 0; i < 36; ++i) server.writeFile(dir + "/f" + std::to_string(i), "x");
    makeTree(dir + "/sub", 0, 0);
    ownTree(dir);
    std::unique_ptr<Mount> m;
    auto kinds = measure(
        "ls -l", [&](int) { m = std::make_unique<Mount>(world.url(dir)); },
        [&](int) {
            auto r = run({"ls", "-l", m->point(), m->point() + "/sub"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        });
    EXPECT_EQ(count(kinds, "opendir"), 2u) << describe(kinds);
    EXPECT_EQ(count(kinds, "lstat") + count(kinds, "stat"), 0u) << describe(kinds);
}

// git status of a clean checkout with links, on a fresh mount: every indexed path is found from
// listings, none with an LSTAT of its own.
TEST_F(RoundTrips, GitStatusStatsNothingItsListingsHave) {
    const std::string dir = world.makeServerDirectory("rt-git");
    const std::string repo = world.serverPath(dir) + "/repo";
    makeTree(dir + "/repo", 2, 3);
    auto made = sh("cd '" + repo +
                   "' && git init -q . && git -c safe.directory='*' -c user.name=t -c user.email=t@t add -A && "
                   "git -c safe.directory='*' -c user.name=t -c user.email=t@t commit -qm tree");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ownTree(dir);
    const std::vector<std::string> git{"git", "-c", "safe.directory=*", "-c",
                                       "core.untrackedCache=false"};
    {
        // The index takes the mount's numbers (inode, device) once.
        Mount warm(world.url(dir));
        auto args = git;
        args.insert(args.end(), {"-C", warm / "repo", "status", "--porcelain"});
        auto r = run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::unique_ptr<Mount> m;
    auto kinds = measure(
        "git status", [&](int) { m = std::make_unique<Mount>(world.url(dir)); },
        [&](int) {
            auto args = git;
            args.insert(args.end(), {"-C", m->point() + "/repo", "status", "--porcelain"});
            auto r = run(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.out, "");
        });
    EXPECT_EQ(count(kinds, "lstat") + count(kinds, "stat"), 0u) << describe(kinds);
}

}  // namespace
}  // namespace veldrin::test::mount
