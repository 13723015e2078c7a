// Everyday tools on the mount with the modes people really have (read-only files, private
// folders), and the error codes and figures those tools rely on.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

// Each test builds its own folder on the shared server, mounts it as m, acts through m and then
// checks the result, often straight on the server. World and server are held by reference and
// outlive a single test, so every test uses a folder name of its own.
class Tools : public ::testing::Test {
  protected:
    World& world = World::get();
    SshServer& server = world.server();

    // Reads the mode with lstat on the server's disk, past the mount, so what the mount reports
    // cannot hide a wrong mode. The mask drops the file type and keeps the permission, setuid,
    // setgid and sticky bits: 0100640 becomes 0640. If lstat fails, the failure is recorded and 0
    // comes back from the zeroed struct.
    mode_t serverMode(const std::string& relative) {
        struct stat st {};
        EXPECT_EQ(::lstat(world.serverPath(relative).c_str(), &st), 0) << relative;
        return st.st_mode & 07777;
    }
};

// cp of a read-only file: the copy's first writes go through the descriptor that created it,
// as POSIX promises for open(O_CREAT) with a mode that forbids writing.
TEST_F(Tools, CopiesOfReadOnlyFilesKeepTheirBytesAndModes) {
    const std::string dir = world.makeServerDirectory("read-only-copies");
    Mount m(world.url(dir));
    const std::string content = randomBytes(100000, 3);
    struct Case {
        const char* name;
        mode_t mode;
        std::vector<std::string> command;  // the copy, with source and target appended
    };
    // 0444 and 0400 deny writing even to the owner; 0640 and 0751 are the writable counterparts.
    // The names double as file names, so they must stay distinct.
    const Case cases[] = {
        {"plain-0444", 0444, {"cp"}},         {"keep-0400", 0400, {"cp", "-p"}},
        {"archive-0444", 0444, {"cp", "-a"}}, {"keep-0640", 0640, {"cp", "-p"}},
        {"archive-0751", 0751, {"cp", "-a"}},
    };
    TempDir local("veldrin-local");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = local / c.name;
        writeWhole(source, content, c.mode);
        // The umask may have cut the mode at creation, and cp -p would then copy the wrong one;
        // chmod is not subject to the umask.
        ASSERT_EQ(::chmod(source.c_str(), c.mode), 0);
        // A copy, because the length of c.command is needed again below to tell the bare cp from
        // the others.
        auto argv = c.command;
        argv.push_back(source);
        argv.push_back(m / c.name);
        auto r = run(argv);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Read on the server rather than through m, so bytes that had only reached the mount would
        // not pass.
        EXPECT_EQ(server.readFile(dir + "/" + c.name), content);
        // cp without -p applies the umask to the source's mode.
        mode_t expected = c.command.size() == 1 ? (c.mode & ~static_cast<mode_t>(022)) : c.mode;
        // With the umask 022 assumed here, 0444 & ~022 is still 0444, as there are no write bits
        // to clear. The bare cp therefore ends with the source's mode too.
        EXPECT_EQ(serverMode(dir + "/" + c.name), expected);
    }
}

// tar x of an archive whose files carry their own modes and times (tar sets them on each open
// file before closing it, and on the folders at the end): the server and the mount end up with
// what a local extraction gives, over a direct link and one with 20 ms of round trip.
TEST_F(Tools, UntarGivesTheModesAndTimesOfALocalExtraction) {
    TempDir source("veldrin-tar-source");
    auto made = sh("cd '" + source.path() + R"(' && set -e
mkdir -p t/private t/shared/deep
printf 'one' > t/a; chmod 600 t/a; touch -d '@1500000000' t/a
printf 'two' > t/b; chmod 444 t/b; touch -d '2019-05-06 07:08:09' t/b
head -c 300000 /dev/urandom > t/shared/big; chmod 640 t/shared/big
touch -d '@1400000000' t/shared/big
printf '#!/bin/sh\n' > t/shared/deep/run; chmod 4755 t/shared/deep/run
touch -d '@1300000000' t/shared/deep/run
: > t/private/empty; chmod 400 t/private/empty; touch -d '@1200000000' t/private/empty
ln -s ../a t/shared/link
chmod 700 t/private; chmod 2750 t/shared
touch -d '@1100000000' t/private t/shared/deep t/shared t
tar cf ../t.tar t && mv ../t.tar .
)");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    auto describe = [](const std::string& root) {
        auto r =
            sh("cd '" + root +
               "' && find t -printf '%y %m %T@ %s %p\\n' | sort && find t -type f -exec md5sum "
               "{} + | sort");
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    TempDir local("veldrin-tar-local");
    auto r = run({"tar", "xf", source / "t.tar", "-C", local.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string expected = describe(local.path());
    EXPECT_NE(expected.find("f 4755 1300000000"), std::string::npos) << expected;

    for (int rtt : {0, 20}) {
        SCOPED_TRACE(rtt ? "20 ms" : "direct");
        const std::string dir = world.makeServerDirectory("untar-" + std::to_string(rtt));
        {
            Mount m(rtt ? world.delayedUrl(rtt, dir) : world.url(dir));
            r = run({"tar", "xf", source / "t.tar", "-C", m.point()});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(describe(m.point()), expected);
        }
        // On the server once the mount is gone.
        EXPECT_EQ(describe(world.serverPath(dir)), expected);
    }
}

// cp -r of small files: each file is opened on the server once, by its create, and closed once.
TEST_F(Tools, CopyOfSmallFilesOpensEachFileOnce) {
    const std::string dir = world.makeServerDirectory("small-copies");
    Mount m(world.url(dir));
    TempDir local("veldrin-local");
    constexpr int kFiles = 20;
    ASSERT_EQ(::mkdir((local / "tree").c_str(), 0755), 0);
    for (int i = 0; i < kFiles; ++i) {
        // Sizes run from 500 to 519 bytes and the second argument differs per file, so swapped or
        // shortened copies show up when the same calls are repeated at the end.
        writeWhole(local / ("tree/f" + std::to_string(i)), randomBytes(500 + i, i), 0644);
    }
    // Taken after mounting, so that requests made by the mount's start are not counted as the
    // copy's.
    auto mark = server.logMark();
    // The target m/tree does not exist yet, so cp makes it the copy itself; had it existed, the
    // files would land in tree/tree.
    auto r = run({"cp", "-rp", local / "tree", m / "tree"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The last CLOSEs are sent without waiting for their answer.
    EXPECT_TRUE(eventually([&] { return countRequests(server.logSince(mark), "close") >= kFiles; },
                           std::chrono::seconds(10)));
    // Fetched again after the wait, as the closes may have arrived late. The wait accepts 20 or
    // more, so a 21st close does not run into the timeout but fails the exact count below, with
    // the log shown.
    auto log = server.logSince(mark);
    EXPECT_EQ(countRequests(log, "open flags"), static_cast<std::size_t>(kFiles))
        << log.substr(0, 3000);
    EXPECT_EQ(countRequests(log, "close"), static_cast<std::size_t>(kFiles)) << log.substr(0, 3000);
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(server.readFile(dir + "/tree/f" + std::to_string(i)), randomBytes(500 + i, i));
    }
}

// sed -i writes a new file and renames it over the old one, so the mode survives only if it can be
// set on the new file through the mount. 0664 is telling: a plain creation under umask 022 would
// leave 0644.
TEST_F(Tools, SedInPlaceKeepsTheMode) {
    const std::string dir = world.makeServerDirectory("sed");
    server.writeFile(dir + "/private.conf", "key=old\n", 0600);
    server.writeFile(dir + "/shared.conf", "key=old\n", 0664);
    Mount m(world.url(dir));
    for (const std::string name : {"private.conf", "shared.conf"}) {
        SCOPED_TRACE(name);
        mode_t before = serverMode(dir + "/" + name);
        auto r = run({"sed", "-i", "s/old/new/", m / name});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(server.readFile(dir + "/" + name), "key=new\n");
        EXPECT_EQ(serverMode(dir + "/" + name), before);
    }
}

// Loose objects of git are 0444; a commit writes, renames and reads them.
TEST_F(Tools, GitCommitsOnTheMount) {
    const std::string dir = world.makeServerDirectory("git");
    Mount m(world.url(dir));
    // The steps are joined with &&, so exit code 0 means that each one succeeded. The identity
    // comes from the environment, which makes the commits independent of the user's git
    // configuration.
    auto r =
        sh("export GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@example.invalid "
           "GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@example.invalid; cd '" +
           m.point() +
           "' && git init -q repo && cd repo && printf 'one\\n' > a.txt && mkdir sub && "
           "printf 'two\\n' > sub/b.txt && git add . && git commit -q -m first && "
           "printf 'three\\n' >> a.txt && git commit -qam second && "
           "git log --format=%s && git fsck --strict 2>&1 && git status --porcelain");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // git log lists the newest commit first.
    EXPECT_NE(r.out.find("second\nfirst\n"), std::string::npos) << r.out;
    // Reads the repository in the server's own folder, so the objects must be complete there and
    // not just as seen through the mount. safe.directory lets git open a repository that belongs
    // to another user.
    auto check = sh("cd '" + world.serverPath(dir) + "/repo' && git -c safe.directory='*' " +
                    "show HEAD:a.txt");
    EXPECT_EQ(check.out, "one\nthree\n") << check.err;
}

// Attributes of kernel features the volume does not have are refused as on a Linux file system
// without them; the names users set are kept.
TEST_F(Tools, AclAndSecurityAttributesAreNotPretended) {
    const std::string dir = world.makeServerDirectory("xattr-namespaces");
    server.writeFile(dir + "/f", "x");
    // Also brings the folder d into being, which the default ACL case needs: default ACLs belong
    // to folders, not to plain files.
    server.writeFile(dir + "/d/inside", "y");
    Mount m(world.url(dir));
    const std::string path = m / "f";
    // An ACL as setfacl writes it: version 2, then (tag, permissions, id) for owner, group and
    // others.
    const std::string acl(
        "\x02\0\0\0"
        "\x01\0\x06\0\xff\xff\xff\xff"
        "\x04\0\x04\0\xff\xff\xff\xff"
        "\x20\0\x04\0\xff\xff\xff\xff",
        28);
    struct Case {
        const char* name;
        std::string on;
    };
    const Case cases[] = {
        {"system.posix_acl_access", path},
        {"system.posix_acl_default", m / "d"},
        {"security.selinux", path},
    };
    // The value is well formed, 4 bytes of version and three entries of 8, 28 in all, so a refusal
    // cannot be blamed on its content. Its length is passed along because it contains zero bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(::setxattr(c.on.c_str(), c.name, acl.data(), acl.size(), 0), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
        char buf[64];
        errno = 0;
        // Reading must give EOPNOTSUPP as well. ENODATA would mean that the attribute is supported
        // and merely not set, and programs would go on to try setting it.
        EXPECT_EQ(::getxattr(c.on.c_str(), c.name, buf, sizeof buf), -1);
        EXPECT_EQ(errno, EOPNOTSUPP);
    }
    EXPECT_EQ(::setxattr(path.c_str(), "user.kept", "v", 1, 0), 0) << std::strerror(errno);
    char buf[16] = {};
    // The result is the value's length, 1 for "v"; no terminating zero is stored or counted.
    EXPECT_EQ(::getxattr(path.c_str(), "user.kept", buf, sizeof buf), 1);
}

TEST_F(Tools, ErrorsProgramsRelyOn) {
    const std::string dir = world.makeServerDirectory("errors");
    // Linux allows 255 bytes in one name, so these two lengths sit on either side of the limit.
    const std::string longName(256, 'n');
    const std::string longestName(255, 'k');
    server.writeFile(dir + "/full/inside", "x");
    server.writeFile(dir + "/other/inside", "y");
    server.writeFile(dir + "/" + longestName, "fits");
    Mount m(world.url(dir));

    // The calls are stored and run later in the loop. They capture m and the names by reference,
    // which holds as long as both live in this test's scope.
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
    };
    const Case cases[] = {
        {"stat of a name over 255 bytes",
         [&] {
             struct stat st {};
             return ::stat((m / longName).c_str(), &st);
         },
         ENAMETOOLONG},
        {"create", [&] { return ::open((m / longName).c_str(), O_CREAT | O_WRONLY, 0644); },
         ENAMETOOLONG},
        {"mkdir", [&] { return ::mkdir((m / longName).c_str(), 0755); }, ENAMETOOLONG},
        {"rename to a long name",
         [&] { return ::rename((m / "full").c_str(), (m / longName).c_str()); }, ENAMETOOLONG},
        {"rmdir of a folder with entries", [&] { return ::rmdir((m / "full").c_str()); },
         ENOTEMPTY},
        {"rename of a folder over one with entries",
         [&] { return ::rename((m / "other").c_str(), (m / "full").c_str()); }, ENOTEMPTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that a code left by the previous case cannot pass for this one's.
        errno = 0;
        int result = c.call();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, c.expected) << std::strerror(errno);
        // Only open returns a descriptor. The other calls return 0 on success, and closing that
        // would close standard input.
        if (result >= 0 && std::string(c.what) == "create") ::close(result);
    }
    // The refused rmdir and rename must have left both folders as they were; this has to be
    // checked before rm -r below removes one of them.
    EXPECT_EQ(server.readFile(dir + "/full/inside"), "x");
    EXPECT_EQ(server.readFile(dir + "/other/inside"), "y");
    EXPECT_EQ(readWhole(m / longestName), "fits");
    // rmdir ignores the failure only if the code says that the folder is not empty; with EIO, for
    // example, it would exit with an error.
    auto rm = run({"rmdir", "--ignore-fail-on-non-empty", m / "full"});
    EXPECT_EQ(rm.exitCode, 0) << rm.err;
    auto rmr = run({"rm", "-r", m / "full"});
    EXPECT_EQ(rmr.exitCode, 0) << rmr.err;
    // Asked on the server, so the folder must be gone there and not merely hidden by the mount.
    EXPECT_NE(::access(world.serverPath(dir + "/full").c_str(), F_OK), 0);
}

// df shows the server's figures for the served folder.
TEST_F(Tools, DfShowsTheServersFigures) {
    const std::string dir = world.makeServerDirectory("df");
    Mount m(world.url(dir));
    struct statvfs onMount {
    }, onServer{};
    ASSERT_EQ(::statvfs(m.point().c_str(), &onMount), 0) << std::strerror(errno);
    ASSERT_EQ(::statvfs(world.serverPath(dir).c_str(), &onServer), 0);
    // Without this, two empty answers would compare as equal.
    ASSERT_GT(onServer.f_blocks, 0u);
    // Block counts are comparable only as bytes, since the units may differ: 1000 blocks of 4096
    // equal 500 of 8192. Doubles also let the comparison of free space go below zero, where
    // unsigned numbers would wrap around.
    auto bytes = [](unsigned long blocks, unsigned long unit) {
        return static_cast<double>(blocks) * static_cast<double>(unit);
    };
    EXPECT_EQ(bytes(onMount.f_blocks, onMount.f_frsize),
              bytes(onServer.f_blocks, onServer.f_frsize));
    // Free space moves while other tests write; within 64 MiB is the same disk.
    EXPECT_NEAR(bytes(onMount.f_bavail, onMount.f_frsize),
                bytes(onServer.f_bavail, onServer.f_frsize), 64.0 * 1024 * 1024);
    // On a nearly full disk the tolerance above would accept 0 as well: with 50 MiB free on the
    // server, 0 is still within 64 MiB.
    EXPECT_GT(onMount.f_bavail, 0u);
    EXPECT_EQ(onMount.f_files, onServer.f_files);
    EXPECT_LE(onMount.f_namemax, 255u);

    // Sizes in single bytes avoid rounding that could hide a difference. Only the total is
    // compared, as used and free space change between the two runs.
    auto df = run({"df", "-B1", "--output=size", m.point()});
    auto dfServer = run({"df", "-B1", "--output=size", world.serverPath(dir)});
    EXPECT_EQ(df.out, dfServer.out);
}

// Links are listed as links whether their targets exist, come and go, or loop; a link to what
// exists leads to it.
TEST_F(Tools, ListingWithLinksWhoseTargetsComeAndGo) {
    const std::string dir = world.makeServerDirectory("links");
    server.writeFile(dir + "/target", "t");
    server.writeFile(dir + "/plain", "p");
    const std::string serverDir = world.serverPath(dir);
    ASSERT_EQ(::symlink("target", (serverDir + "/to-target").c_str()), 0);
    // A link may be made before its target exists. This one leads somewhere once the file is
    // written below and dangles again after the unlink.
    ASSERT_EQ(::symlink("vanishing", (serverDir + "/to-vanishing").c_str()), 0);
    // Each of the two links names the other, so following either one never ends at a file.
    ASSERT_EQ(::symlink("loop-b", (serverDir + "/loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (serverDir + "/loop-b").c_str()), 0);
    server.writeFile(dir + "/vanishing", "v");
    Mount m(world.url(dir));
    // ls prints one name per line when its output is not a terminal, and sorts them, so the whole
    // listing can be compared as text.
    auto before = run({"ls", m.point()});
    EXPECT_EQ(before.out, "loop-a\nloop-b\nplain\ntarget\nto-target\nto-vanishing\nvanishing\n")
        << before.err;
    // Removed behind the mount's back after the first listing, so the second one must not repeat
    // remembered entries. The link itself stays listed.
    ASSERT_EQ(::unlink((serverDir + "/vanishing").c_str()), 0);
    auto after = run({"ls", m.point()});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, "loop-a\nloop-b\nplain\ntarget\nto-target\nto-vanishing\n");
    // The texts looked for here and below are those of ENOENT and ELOOP: a dangling link and a
    // loop must be told apart.
    auto cat = run({"cat", m / "to-vanishing"});
    EXPECT_NE(cat.exitCode, 0);
    EXPECT_NE(cat.err.find("No such file or directory"), std::string::npos) << cat.err;
    auto loop = run({"cat", m / "loop-a"});
    EXPECT_NE(loop.err.find("Too many levels of symbolic links"), std::string::npos) << loop.err;
    EXPECT_EQ(readWhole(m / "to-target"), "t");
}

}  // namespace
}  // namespace veldrin::test::mount
