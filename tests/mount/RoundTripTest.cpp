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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The requests of a piece of the server's log, each with its kind (the word after
// "request N: ": "opendir", "open", "write", ...) and the path it names. A STAT or LSTAT sent
// right behind the request whose outcome it reads back (MKDIR, OPEN, SETSTAT, SYMLINK of the same
// path) costs no round trip of its own and is of the kind "readback"; every other one is a lookup
// and keeps its kind "stat" or "lstat".
struct Request {
    long id = 0;
    std::string kind;
    std::string path;
};
std::vector<Request> requestsOf(const std::string& log) {
    static const std::regex request(R"(request (\d+): ([a-z@.-]+))");
    static const std::regex quoted(R"re("([^"]*)")re");
    std::vector<std::string> lines;
    {
        std::istringstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    std::vector<Request> seen;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, request) || m[2].str() == "sent") continue;
        Request r{std::stol(m[1].str()), m[2].str(), ""};
        // The path is on the request's line or on a line the server logs right after it, which
        // starts with the request's kind ("lstat name ..."); another channel's server process
        // may have put lines in between.
        std::smatch q;
        if (std::regex_search(lines[i], q, quoted)) {
            r.path = q[1].str();
        } else {
            for (std::size_t j = i + 1; j < std::min(lines.size(), i + 6); ++j) {
                if (lines[j].rfind(r.kind + " ", 0) == 0 &&
                    std::regex_search(lines[j], q, quoted)) {
                    r.path = q[1].str();
                    break;
                }
            }
        }
        if ((r.kind == "stat" || r.kind == "lstat") && !seen.empty()) {
            static const std::set<std::string> changes{"mkdir", "open", "setstat", "symlink",
                                                       "lsetstat@openssh.com"};
            // Each channel of the mount has its own server process and its own numbering, and
            // their lines interleave in the log: the request before is the nearest one numbered
            // one less.
            for (std::size_t back = 1; back <= std::min<std::size_t>(seen.size(), 16); ++back) {
                const Request& before = seen[seen.size() - back];
                if (before.id + 1 != r.id) continue;
                if (before.path == r.path && changes.count(before.kind)) r.kind = "readback";
                break;
            }
        }
        seen.push_back(std::move(r));
    }
    return seen;
}

std::map<std::string, std::size_t> requestKinds(const std::string& log) {
    std::map<std::string, std::size_t> kinds;
    for (const auto& r : requestsOf(log)) kinds[r.kind]++;
    return kinds;
}

// Lookups (STAT, LSTAT that read nothing back) of paths below `folder`, leaving out those below
// `except` when given.
std::size_t lookupsBelow(const std::string& log, const std::string& folder,
                         const std::string& except = "") {
    std::size_t n = 0;
    for (const auto& r : requestsOf(log)) {
        const bool lookup = r.kind == "stat" || r.kind == "lstat";
        const bool below = r.path.rfind(folder + "/", 0) == 0;
        const bool left = !except.empty() && r.path.rfind(except + "/", 0) == 0;
        n += lookup && below && !left ? 1 : 0;
    }
    return n;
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
        for (int d = 0; d < width; ++d)
            makeTree(rel + "/dir-" + std::to_string(d), depth - 1, width);
    }
    void ownTree(const std::string& rel) {
        auto r = sh("chown -hR " + std::to_string(server.uid()) + ":" +
                    std::to_string(server.gid()) + " '" + world.serverPath(rel) + "'");
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // The log of the run measure() counted.
    std::string measuredLog;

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
            const std::string log = server.logSince(mark);
            auto kinds = requestKinds(log);
            if (took > 3s) continue;
            measuredLog = log;
            std::printf("requests of %s: %s\n", what, describe(kinds).c_str());
            // VELDRIN_SHOW_REQUESTS=1 prints each request, to see where a count comes from.
            if (std::getenv("VELDRIN_SHOW_REQUESTS") != nullptr) {
                for (const auto& r : serverRequests(log)) std::printf("  %s\n", r.c_str());
                if (std::string(std::getenv("VELDRIN_SHOW_REQUESTS")) == "raw") {
                    std::printf("%s\n", log.c_str());
                }
            }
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

// Tree walks over a source tree six folders deep at 20 ms: each walk must take no more round
// trips in series than listing one folder of each level after the other (an OPENDIR and a
// READDIR each), and some for the walker's own steps. A walk that lists a level only once the
// walker has reached the level above, or that waits for requests one after another per folder,
// takes several times that. The shape is that of a checkout: a folder chain like
// include/lib/detail/meta/std, a .git folder beside it, files and links in every folder, and
// empty folders. The walks start at the top of the mount, and in a folder of a mount whose top
// was just listed, which lists ahead a wide tree beside the walked one as well.
TEST_F(RoundTrips, TreeWalksAtTwentyMillisecondsTakeAboutTwoRoundTripsPerLevel) {
    constexpr int kRttMs = 20;
    const std::string dir = world.makeServerDirectory("rt-deep");
    const std::string tree = dir + "/tree";
    auto made = sh("mkdir '" + world.serverPath(tree) + "' && cd '" + world.serverPath(tree) +
                   "' && mkdir -p src/lib/detail/meta/std src/lib/detail/io src/lib/extra/hedley "
                   "src/test/internal/custom src/other .git/objects/pack .git/objects/info "
                   ".git/logs/refs/heads .git/refs/heads .git/refs/tags .git/hooks && "
                   "for d in $(find . -type d); do for f in 1 2 3 4 5 6; do echo $f > $d/f$f.h; "
                   "done; ln -s f1.h $d/f1.link; ln -s nowhere $d/dangling.link; done && "
                   "ln -s lib src/lib.dirlink && ln -s detail src/lib/detail.dirlink && "
                   "mkdir .git/branches src/lib/detail/meta/std/empty");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Beside it: 6 + 36 + 216 folders.
    for (char a = 'a'; a < 'g'; ++a) {
        for (char b = 'a'; b < 'g'; ++b) {
            for (char c = 'a'; c < 'g'; ++c) {
                std::filesystem::create_directories(world.serverPath(dir) + "/wide/" + a + "/" + b +
                                                    "/" + c);
            }
        }
    }
    ownTree(dir);
    const auto onServer = run({"find", world.serverPath(tree)});
    ASSERT_EQ(onServer.exitCode, 0);
    const auto lines = std::count(onServer.out.begin(), onServer.out.end(), '\n');
    struct Walk {
        const char* what;
        std::vector<std::string> argv;  // the walked folder is appended
        bool fromAbove;  // the mount's top is listed first and the walk goes into "tree"
        int bound;       // round trips in series at most
    };
    // Six levels of folders below the top one and the top one: 14 round trips for the listings
    // in series, a few for the walker's own steps. From the top of the mount, the folders below
    // .git deeper than three levels are listed once the walk gets to .git: two more.
    const std::vector<Walk> walks{
        {"find", {"find"}, false, 21},
        {"du -s", {"du", "-s"}, false, 21},
        {"ls -lR", {"ls", "-lR"}, false, 21},
        {"find after ls above", {"find"}, true, 19},
        {"du -s after ls above", {"du", "-s"}, true, 19},
        {"ls -lR after ls above", {"ls", "-lR"}, true, 19},
    };
    for (const auto& walk : walks) {
        // The least of a few runs, each on a fresh mount: other work on the machine only adds
        // to a run's time, while a chain of waits is in every run.
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            Mount m(world.delayedUrl(kRttMs, walk.fromAbove ? dir : tree));
            auto argv = walk.argv;
            if (walk.fromAbove) {
                auto ls = run({"ls", m.point()});
                ASSERT_EQ(ls.out, "tree\nwide\n") << ls.err;
                argv.push_back(m / "tree");
            } else {
                argv.push_back(m.point());
            }
            const auto start = Clock::now();
            auto r = run(argv);
            const double ms =
                std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            ASSERT_EQ(r.exitCode, 0) << walk.what << ": " << r.err;
            if (walk.argv.front() == "find") {
                EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), lines);
            }
            best = std::min(best, ms);
        }
        std::printf("%s of %ld entries at %d ms: %.0f ms, %.1f round trips\n", walk.what,
                    static_cast<long>(lines), kRttMs, best, best / kRttMs);
        EXPECT_LE(best, walk.bound * kRttMs) << walk.what;
    }
}

// One small file made the way tar and cp -p make it: open(O_CREAT|O_EXCL), write, close,
// utimensat, chmod; in a folder the mount made itself, where lookups need no request.
TEST_F(RoundTrips, SmallFileInAFolderMadeByTheMount) {
    const std::string dir = world.makeServerDirectory("rt-create");
    Mount m(world.url(dir));
    auto kinds = measure(
        "mkdir + create, write, close, utimens, chmod", [&](int) {},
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
            ASSERT_EQ(
                ::stat(world.serverPath(dir + "/made-" + std::to_string(round) + "/small").c_str(),
                       &st),
                0);
            EXPECT_EQ(st.st_mtime, 1'100'000'000);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        });
    // The new folder is known empty: no lookup of the new file's name (the folder's own name is
    // looked up once, in a folder the mount has no listing of).
    EXPECT_EQ(lookupsBelow(measuredLog, world.serverPath(dir) + "/made-"), 0u) << describe(kinds);
    EXPECT_LE(count(kinds, "lstat") + count(kinds, "stat"), 1u) << describe(kinds);
    EXPECT_EQ(count(kinds, "opendir"), 0u) << describe(kinds);
    EXPECT_EQ(count(kinds, "mkdir"), 1u) << describe(kinds);
    EXPECT_EQ(count(kinds, "open"), 1u) << describe(kinds);
    EXPECT_EQ(count(kinds, "setstat"), 2u) << describe(kinds);
}

// An untar of 12 files in 3 folders into the mount: the folders tar makes are known empty, so
// no name inside them is asked for. The mode and times tar sets on each open file go over its
// handle behind its write (FSETSTAT), not by name after waiting for the write: per file the
// OPEN (with its STAT) and the flush at close wait for the server, nothing else.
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
    EXPECT_EQ(count(kinds, "fsetstat"), 24u) << describe(kinds);
    std::size_t filesSetByName = 0;
    for (const auto& r : requestsOf(measuredLog)) {
        static const std::regex file(R"(/t/[abc]/f[1-4]$)");
        filesSetByName += r.kind == "setstat" && std::regex_search(r.path, file) ? 1 : 0;
    }
    EXPECT_EQ(filesSetByName, 0u) << describe(kinds);
    // What tar set is on the server once it is done.
    struct stat st {};
    ASSERT_EQ(::stat(world.serverPath(dir + "/0/t/b/f3").c_str(), &st), 0);
    struct stat local {};
    ASSERT_EQ(::stat((source / "t/b/f3").c_str(), &local), 0);
    EXPECT_EQ(st.st_mtime, local.st_mtime);
    EXPECT_EQ(st.st_mode & 07777, local.st_mode & 07777);
}

// ls -lR of a folder of 40 entries and a subfolder, links among them: one listing per folder
// (OPENDIR, READDIRs, CLOSE, nothing before it), a READLINK per link, and no lookup.
TEST_F(RoundTrips, LsLongRecursiveIsOneListingPerFolder) {
    const std::string dir = world.makeServerDirectory("rt-ls");
    for (int i = 0; i < 36; ++i) server.writeFile(dir + "/f" + std::to_string(i), "x");
    makeTree(dir + "/sub", 0, 0);
    ownTree(dir);
    std::unique_ptr<Mount> m;
    auto kinds = measure(
        "ls -lR", [&](int) { m = std::make_unique<Mount>(world.url(dir)); },
        [&](int) {
            auto r = run({"ls", "-lR", m->point()});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            auto s = run({"ls", "-lR", world.serverPath(dir)});
            // Owners are shown as the mounting user's: the lines are compared, not their text.
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'),
                      std::count(s.out.begin(), s.out.end(), '\n'));
        });
    EXPECT_EQ(count(kinds, "opendir"), 2u) << describe(kinds);
    EXPECT_EQ(count(kinds, "realpath"), 0u) << describe(kinds);
    EXPECT_EQ(count(kinds, "readlink"), 3u) << describe(kinds);
    EXPECT_EQ(count(kinds, "lstat") + count(kinds, "stat"), 0u) << describe(kinds);
}

// git status of a clean checkout with links, on a fresh mount: the indexed paths are found from
// listings, not each with an LSTAT of its own.
TEST_F(RoundTrips, GitStatusFindsMostNamesInListings) {
    const std::string dir = world.makeServerDirectory("rt-git");
    const std::string repo = world.serverPath(dir) + "/repo";
    makeTree(dir + "/repo", 2, 3);
    // Files older than the index: git trusts the index's record of them instead of reading
    // them again ("racily clean" entries are read).
    auto made =
        sh("cd '" + repo + "' && find . -exec touch -h -d '-1 hour' {} + && " +
           "git init -q . && git -c safe.directory='*' -c user.name=t -c user.email=t@t add -A && "
           "git -c safe.directory='*' -c user.name=t -c user.email=t@t commit -qm tree");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ownTree(dir);
    // Item numbers are the mount's own and differ between mounts: git compares times and sizes
    // only, so that it trusts its index instead of reading every file again.
    const std::vector<std::string> git{"git",
                                       "-c",
                                       "safe.directory=*",
                                       "-c",
                                       "core.untrackedCache=false",
                                       "-c",
                                       "core.checkStat=minimal",
                                       "-c",
                                       "core.trustctime=false"};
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
    // The 13 folders of the work tree hold 78 indexed names, each of which git checks, from
    // about 20 threads at once. Names asked before their folder's listing is there go to the
    // server; the others come from listings: fewer lookups than names (without listings, one
    // for each name and each folder on the way, 90).
    EXPECT_LT(lookupsBelow(measuredLog, repo, repo + "/.git"), 78u) << describe(kinds);
}

// rm of 300 files of a folder the mount has not listed: the names asked of the server one after
// the other list the folder, whose listing then answers the lookups of the rest and loses each
// name as it is removed (without a lookup of its own per name: 300 LSTATs).
TEST_F(RoundTrips, RemovingAFolderOfFilesListsItInsteadOfALookupPerName) {
    const std::string dir = world.makeServerDirectory("rt-unlink");
    for (int i = 0; i < 300; ++i) server.writeFile(dir + "/s" + std::to_string(i), "x");
    ownTree(dir);
    Mount m(world.url(dir));
    auto mark = server.logMark();
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(::unlink((m / ("s" + std::to_string(i))).c_str()), 0) << i;
    }
    ::usleep(200'000);
    auto kinds = requestKinds(server.logSince(mark));
    std::printf("requests of 300 unlinks: %s\n", describe(kinds).c_str());
    EXPECT_EQ(count(kinds, "remove"), 300u) << describe(kinds);
    EXPECT_LE(count(kinds, "lstat") + count(kinds, "stat"), 20u) << describe(kinds);
    EXPECT_LE(count(kinds, "opendir"), 2u) << describe(kinds);
    EXPECT_TRUE(std::filesystem::is_empty(world.serverPath(dir)));
}

// cp -r of a folder of small files out of the mount, over a link of 50 ms: reading a file alone
// costs an OPEN and then a READ, one round trip each, but files read whole one after another in
// the folder's order are fetched ahead, several at once, so the copy takes far fewer round trips
// in series than two per file. The copy is the same byte for byte.
TEST_F(RoundTrips, CopyingAFolderOutFetchesItsFilesAhead) {
    constexpr int kFiles = 32;
    constexpr auto kRoundTrip = 50ms;
    const std::string dir = world.makeServerDirectory("rt-cp-out");
    for (int i = 0; i < kFiles; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/f%02d", i);
        server.writeFile(dir + name, randomBytes(1000 + 300 * static_cast<std::size_t>(i), i));
    }
    // A link and a larger file among them are copied as they are and never fetched ahead.
    ASSERT_EQ(::symlink("f03", world.serverPath(dir + "/f03-link").c_str()), 0);
    server.writeFile(dir + "/f05-large", randomBytes(700 * 1024, 99));
    ownTree(dir);
    TempDir out("veldrin-rt-cp-out");
    Mount m(world.delayedUrl(static_cast<int>(kRoundTrip.count()), dir));
    auto mark = server.logMark();
    auto start = Clock::now();
    auto r = run({"cp", "-r", m.point(), out / "copy"});
    auto took = Clock::now() - start;
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ::usleep(300'000);
    auto kinds = requestKinds(server.logSince(mark));
    const double roundTrips = std::chrono::duration<double>(took) / kRoundTrip;
    std::printf("requests of cp -r of %d small files: %s; %.1f round trips in %.0f ms\n", kFiles,
                describe(kinds).c_str(), roundTrips,
                std::chrono::duration<double, std::milli>(took).count());
    auto same = run({"diff", "-r", "--no-dereference", world.serverPath(dir), out / "copy"});
    EXPECT_EQ(same.exitCode, 0) << same.out << same.err;
    // Each file opened once, fetched ahead or not; the link is read as a link.
    EXPECT_EQ(count(kinds, "open"), static_cast<std::size_t>(kFiles) + 1) << describe(kinds);
    EXPECT_EQ(count(kinds, "readlink"), 1u) << describe(kinds);
    // Two per file in series would be 66 and more.
    EXPECT_LT(roundTrips, kFiles) << describe(kinds);
}

}  // namespace
}  // namespace veldrin::test::mount
