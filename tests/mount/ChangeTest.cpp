// Changing a mounted tree with the usual programs and system calls: the same commands give the
// same result on the mount as in a local folder, what the volume refuses is refused with the
// right error, and every change is on the server.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

class Change : public ::testing::Test {
  protected:
    World& world = World::get();
    SshServer& server = world.server();

    struct stat statOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
        return st;
    }
};

// A description of a tree that two file systems should share: type, permissions and path of
// every item, size and checksum of every file, and the modification time of the files that were
// given one with touch -d.
std::string describeTree(const std::string& root) {
    auto r = sh("cd '" + root +
                "' && find . -mindepth 1 -type d -printf 'dir %m %P\\n' | sort && "
                "find . -type f -printf '%P\\n' | sort | while read -r f; do "
                "printf 'file %s %s %s\\n' \"$(stat -c '%a %s' \"$f\")\" "
                "\"$(md5sum < \"$f\" | cut -c1-32)\" \"$f\"; done && "
                "for f in a/b/c/h a/f; do [ -e \"$f\" ] && stat -c \"time %Y $f\" \"$f\"; done; "
                "getfattr -n user.note --only-values a/f; echo; true");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out + r.err;
}

TEST_F(Change, CommandsBehaveAsInALocalFolder) {
    const std::string script = R"(set -e
mkdir -p a/b/c
printf 'hello' > a/f
cp a/f a/b/g
cp -r a acopy
mv a/b/g a/b/c/h
printf ' world' >> a/b/c/h
truncate -s 100000 a/f
truncate -s 3 acopy/f
seq 1 20000 > a/b/blob
cp a/b/blob acopy/blob
mv acopy/blob a/blob2
mkdir -p a/b/c/d/e
chmod 600 a/f
chmod 750 a/b
chmod 4755 a/b/c/h
rm -r acopy
mkdir gone && rm -r gone
touch -d '2021-03-04 05:06:07' a/b/c/h
touch -d '@1600000000' a/f
setfattr -n user.note -v 'a note' a/f
getfattr -n user.note --only-values a/f
)";
    TempDir local("veldrin-local");
    auto localRun = sh("cd '" + local.path() + "' && " + script);
    ASSERT_EQ(localRun.exitCode, 0) << localRun.err;

    const std::string dir = world.makeServerDirectory("commands");
    Mount m(world.url(dir));
    auto mountRun = sh("cd '" + m.point() + "' && " + script);
    ASSERT_EQ(mountRun.exitCode, 0) << mountRun.err;
    EXPECT_EQ(mountRun.out, localRun.out);

    std::string expected = describeTree(local.path());
    EXPECT_NE(expected.find("file 600 100000"), std::string::npos) << expected;
    EXPECT_NE(expected.find("file 644 108894"), std::string::npos) << expected;
    EXPECT_EQ(describeTree(m.point()), expected);

    // The server has the same tree (extended attributes live only in the mounted volume).
    auto onServer =
        sh("cd '" + world.serverPath(dir) + "' && find . -mindepth 1 -printf '%y %m %P\\n' | sort");
    auto onLocal =
        sh("cd '" + local.path() + "' && find . -mindepth 1 -printf '%y %m %P\\n' | sort");
    EXPECT_EQ(onServer.out, onLocal.out);
    EXPECT_TRUE(server.readFile(dir + "/a/b/blob") == readWhole(local / "a/b/blob"));
    EXPECT_EQ(server.readFile(dir + "/a/b/c/h"), "hello world");
}

// What the volume refuses: hard links and special files.
TEST_F(Change, HardLinksAndSpecialFilesAreRefused) {
    const std::string dir = world.makeServerDirectory("refusals");
    server.writeFile(dir + "/file", "content");
    Mount m(world.url(dir));

    struct Refusal {
        const char* what;
        std::vector<std::string> command;
        std::string created;
    };
    std::vector<Refusal> refusals{
        {"hard link", {"ln", m / "file", m / "hardlink"}, "hardlink"},
        {"fifo", {"mkfifo", m / "fifo"}, "fifo"},
        {"device node", {"mknod", m / "node", "c", "1", "3"}, "node"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        auto result = run(r.command);
        EXPECT_NE(result.exitCode, 0);
        EXPECT_NE(result.err.find("Operation not supported"), std::string::npos) << result.err;
        struct stat st {};
        EXPECT_NE(::lstat(world.serverPath(dir + "/" + r.created).c_str(), &st), 0);
    }
    errno = 0;
    EXPECT_EQ(::mkfifo((m / "fifo2").c_str(), 0644), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(server.readFile(dir + "/file"), "content");
}

// O_EXCL on an existing name: EEXIST and the file unchanged, whether the kernel already knows the
// name or the file appeared on the server after the mount had listed the folder.
TEST_F(Change, ExclusiveCreateOfAnExistingNameGivesEEXIST) {
    const std::string dir = world.makeServerDirectory("exclusive");
    server.writeFile(dir + "/known", "known content");
    Mount m(world.url(dir));
    struct stat st {};
    ASSERT_EQ(::stat((m / "known").c_str(), &st), 0);
    // The volume now holds a listing without the names created next.
    auto names = run({"ls", m.point()});
    ASSERT_EQ(names.out, "known\n");
    server.writeFile(dir + "/late", "late content");
    server.writeFile(dir + "/late-plain", "plain content");

    for (const std::string name : {"known", "late"}) {
        SCOPED_TRACE(name);
        errno = 0;
        int fd = ::open((m / name).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_TRUNC, 0600);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EEXIST);
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(server.readFile(dir + "/" + name), name + " content");
    }
    // The volume has learned that the name exists: it is found now.
    std::string late;
    EXPECT_NO_THROW(late = readWhole(m / "late"));
    EXPECT_EQ(late, "late content");

    // Without O_EXCL, open(O_CREAT) of a name that appeared behind the mount's back opens the
    // existing file and leaves its content.
    int plain = ::open((m / "late-plain").c_str(), O_CREAT | O_RDWR, 0600);
    EXPECT_GE(plain, 0) << std::strerror(errno);
    if (plain >= 0) {
        char buf[32] = {};
        EXPECT_EQ(::read(plain, buf, sizeof buf), 13);
        EXPECT_EQ(std::string(buf), "plain content");
        ::close(plain);
    }
    EXPECT_EQ(server.readFile(dir + "/late-plain"), "plain content");

    // A new name is created, exclusively, with the mode asked for.
    int fd = ::open((m / "new").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "n", 1), 1);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(server.readFile(dir + "/new"), "n");
    EXPECT_EQ(statOf(world.serverPath(dir + "/new")).st_mode & 07777, 0640u);
}

// OpenSSH's RENAME refuses an existing target; renaming over a file still works, the result is
// on the server, and the renamed file keeps its inode number.
TEST_F(Change, RenameOverAnExistingFileReplacesItAndKeepsTheInode) {
    const std::string dir = world.makeServerDirectory("replace");
    server.writeFile(dir + "/source", "new content");
    server.writeFile(dir + "/target", "old content that is longer");
    ASSERT_EQ(::mkdir(world.serverPath(dir + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(::chown(world.serverPath(dir + "/sub").c_str(), server.uid(), server.gid()), 0);
    server.writeFile(dir + "/sub/other", "from sub");
    Mount m(world.url(dir));

    auto sourceIno = statOf(m / "source").st_ino;
    ASSERT_EQ(::rename((m / "source").c_str(), (m / "target").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(statOf(m / "target").st_ino, sourceIno);
    EXPECT_EQ(readWhole(m / "target"), "new content");
    struct stat st {};
    EXPECT_NE(::stat((m / "source").c_str(), &st), 0);
    EXPECT_EQ(server.readFile(dir + "/target"), "new content");
    EXPECT_NE(::stat(world.serverPath(dir + "/source").c_str(), &st), 0);

    // mv across directories, over an existing file.
    auto otherIno = statOf(m / "sub/other").st_ino;
    auto mv = run({"mv", m / "sub/other", m / "target"});
    EXPECT_EQ(mv.exitCode, 0) << mv.err;
    EXPECT_EQ(statOf(m / "target").st_ino, otherIno);
    EXPECT_EQ(server.readFile(dir + "/target"), "from sub");
    EXPECT_EQ(run({"ls", m / "sub"}).out, "");
}

// Extended attributes: set, replace, create-only and replace-only policies, removal, listing;
// they travel with a rename and are kept only by the mounted volume.
TEST_F(Change, ExtendedAttributesFollowTheirPolicies) {
    const std::string dir = world.makeServerDirectory("xattrs");
    server.writeFile(dir + "/f", "x");
    std::string f;
    {
        Mount m(world.url(dir));
        f = m / "f";
        const char* p = f.c_str();
        char buf[256];

        errno = 0;
        EXPECT_EQ(::getxattr(p, "user.missing", buf, sizeof buf), -1);
        EXPECT_EQ(errno, ENODATA);
        EXPECT_EQ(::listxattr(p, buf, sizeof buf), 0);

        EXPECT_EQ(::setxattr(p, "user.b", "one", 3, XATTR_CREATE), 0);
        errno = 0;
        EXPECT_EQ(::setxattr(p, "user.b", "two", 3, XATTR_CREATE), -1);
        EXPECT_EQ(errno, EEXIST);
        errno = 0;
        EXPECT_EQ(::setxattr(p, "user.none", "v", 1, XATTR_REPLACE), -1);
        EXPECT_EQ(errno, ENODATA);
        ssize_t n = ::getxattr(p, "user.b", buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "one");
        EXPECT_EQ(::setxattr(p, "user.b", "three", 5, XATTR_REPLACE), 0);
        n = ::getxattr(p, "user.b", buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "three");
        EXPECT_EQ(::setxattr(p, "user.a", "", 0, 0), 0);
        EXPECT_EQ(::getxattr(p, "user.a", buf, sizeof buf), 0);  // empty, not missing
        // Binary value, and a size query followed by a too small buffer.
        const std::string binary("\0\x01\xff zero", 8);
        EXPECT_EQ(::setxattr(p, "user.bin", binary.data(), binary.size(), 0), 0);
        EXPECT_EQ(::getxattr(p, "user.bin", nullptr, 0), 8);
        errno = 0;
        EXPECT_EQ(::getxattr(p, "user.bin", buf, 3), -1);
        EXPECT_EQ(errno, ERANGE);

        n = ::listxattr(p, buf, sizeof buf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)),
                  std::string("user.a\0user.b\0user.bin\0", 23));

        // With the usual tools.
        EXPECT_EQ(run({"setfattr", "-n", "user.tool", "-v", "via setfattr", p}).exitCode, 0);
        auto get = run({"getfattr", "-n", "user.tool", "--only-values", p});
        EXPECT_EQ(get.out, "via setfattr");
        EXPECT_EQ(run({"setfattr", "-x", "user.tool", p}).exitCode, 0);
        EXPECT_NE(run({"getfattr", "-n", "user.tool", p}).exitCode, 0);
        errno = 0;
        EXPECT_EQ(::removexattr(p, "user.tool"), -1);
        EXPECT_EQ(errno, ENODATA);

        // A rename carries them along.
        ASSERT_EQ(::rename(p, (m / "g").c_str()), 0);
        n = ::getxattr((m / "g").c_str(), "user.b", buf, sizeof buf);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "three");
        ASSERT_EQ(::rename((m / "g").c_str(), p), 0);
    }
    // Nothing of them reached the server; a new mount starts without them.
    Mount again(world.url(dir));
    char buf[64];
    EXPECT_EQ(::listxattr((again / "f").c_str(), buf, sizeof buf), 0);
    errno = 0;
    EXPECT_EQ(::getxattr((again / "f").c_str(), "user.b", buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENODATA);
}

// truncate and extend through the mount, checked on the server byte for byte.
TEST_F(Change, TruncateAndExtendAreOnTheServer) {
    const std::string dir = world.makeServerDirectory("truncate");
    const std::string original = randomBytes(100000, 7);
    server.writeFile(dir + "/f", original);
    Mount m(world.url(dir));
    const std::string f = m / "f";

    ASSERT_EQ(::truncate(f.c_str(), 40000), 0);
    EXPECT_EQ(server.readFile(dir + "/f"), original.substr(0, 40000));
    EXPECT_EQ(statOf(f).st_size, 40000);
    ASSERT_EQ(::truncate(f.c_str(), 70000), 0);
    EXPECT_EQ(server.readFile(dir + "/f"), original.substr(0, 40000) + std::string(30000, '\0'));
    EXPECT_EQ(readWhole(f), original.substr(0, 40000) + std::string(30000, '\0'));
    int fd = ::open(f.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(server.readFile(dir + "/f"), "");
    EXPECT_EQ(statOf(f).st_size, 0);
}

// Times, mode and owner set on a file while it is open for writing, as tar and cp -p set them
// right before the close: the server ends up as a local disk would (times from after the last
// write before them, a later write or truncation moving mtime again), the mount shows them at
// once, and a change the server refuses, or one lost with the connection, reaches the program
// by its fsync and close at the latest.
TEST_F(Change, ChangesOfAFileOpenForWritingLandAfterItsWrites) {
    const std::string dir = world.makeServerDirectory("open-changes");
    constexpr time_t kSet = 1'000'000'000;
    auto setTimes = [](int fd) {
        struct timespec times[2] = {{kSet - 100, 0}, {kSet, 0}};
        return ::futimens(fd, times);
    };
    auto writeAll = [](int fd, const std::string& bytes) {
        return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    struct Case {
        const char* name;
        std::function<void(int fd, const std::string& path)> steps;
        std::string content;
        mode_t mode;
        bool timesKept;  // mtime is kSet on the server; otherwise it is from the test's run
    };
    // The error a step answered as done owes to the close (-1: any error).
    int owed = 0;
    const Case cases[] = {
        {"times and mode after writing",
         [&](int fd, const std::string& path) {
             ASSERT_TRUE(writeAll(fd, "hello"));
             ASSERT_EQ(setTimes(fd), 0);
             ASSERT_EQ(::fchmod(fd, 0640), 0);
             // Shown at once, before the close.
             struct stat st = statOf(path);
             EXPECT_EQ(st.st_mtime, kSet);
             EXPECT_EQ(st.st_mode & 07777, 0640u);
             EXPECT_EQ(st.st_size, 5);
         },
         "hello", 0640, true},
        {"a write after the times moves them",
         [&](int fd, const std::string&) {
             ASSERT_TRUE(writeAll(fd, "hello"));
             ASSERT_EQ(setTimes(fd), 0);
             ASSERT_TRUE(writeAll(fd, " world"));
         },
         "hello world", 0600, false},
        {"made read-only while open, written on",
         [&](int fd, const std::string&) {
             ASSERT_TRUE(writeAll(fd, std::string(200000, 'a')));
             ASSERT_EQ(::fchmod(fd, 0444), 0);
             ASSERT_EQ(setTimes(fd), 0);
             ASSERT_TRUE(writeAll(fd, "b"));
         },
         std::string(200000, 'a') + "b", 0444, false},
        {"a truncation after the times moves them",
         [&](int fd, const std::string&) {
             // Enough to be still on its way when the truncation is asked for.
             ASSERT_TRUE(writeAll(fd, std::string(3 << 20, 'x')));
             ASSERT_EQ(setTimes(fd), 0);
             ASSERT_EQ(::ftruncate(fd, 5), 0);
         },
         "xxxxx", 0600, false},
        {"an owner the server refuses",
         [&](int fd, const std::string&) {
             ASSERT_TRUE(writeAll(fd, "hello"));
             // The server's login may not give its files away: refused now or, answered at
             // once, by the fsync (and the close).
             if (::fchown(fd, 1, 1) == 0) {
                 owed = EPERM;
                 errno = 0;
                 EXPECT_EQ(::fsync(fd), -1);
                 EXPECT_EQ(errno, EPERM);
             } else {
                 EXPECT_EQ(errno, EPERM);
             }
         },
         "hello", 0600, false},
        {"a change lost with the connection",
         [&](int fd, const std::string&) {
             ASSERT_TRUE(writeAll(fd, "hello"));
             ASSERT_EQ(::fsync(fd), 0);
             // The server stops before the change reaches it and dies after.
             const auto frozen = server.sessionProcesses();
             for (pid_t p : frozen) ::kill(p, SIGSTOP);
             if (::fchmod(fd, 0640) == 0) owed = -1;
             for (pid_t p : frozen) ::kill(p, SIGKILL);
         },
         "hello", 0600, false},
    };
    // Directly and over a link with 20 ms of round trip, where a change sent out of order with
    // the writes would land before them.
    for (int rtt : {0, 20}) {
        Mount m(rtt ? world.delayedUrl(rtt, dir) : world.url(dir));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (rtt ? ", 20 ms" : ", direct"));
            const std::string name = "f-" + std::to_string(&c - cases) + "-" + std::to_string(rtt);
            const std::string path = m / name;
            const time_t started = ::time(nullptr);
            int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            owed = 0;
            c.steps(fd, path);
            errno = 0;
            const int closed = ::close(fd);
            const int closeErrno = errno;
            if (owed == 0) {
                EXPECT_EQ(closed, 0) << std::strerror(closeErrno);
            } else {
                EXPECT_EQ(closed, -1);
                if (owed > 0) {
                    EXPECT_EQ(closeErrno, owed);
                }
            }
            // On the server, as another client sees it after the close (the times before the read,
            // which moves the access time).
            struct stat onServer = statOf(world.serverPath(dir + "/" + name));
            EXPECT_EQ(onServer.st_mode & 07777, c.mode);
            EXPECT_EQ(onServer.st_size, static_cast<off_t>(c.content.size()));
            EXPECT_EQ(onServer.st_uid, server.uid());
            if (c.timesKept) {
                EXPECT_EQ(onServer.st_mtime, kSet);
                EXPECT_EQ(onServer.st_atime, kSet - 100);
            } else {
                EXPECT_GE(onServer.st_mtime, started - 1);
            }
            EXPECT_EQ(server.readFile(dir + "/" + name), c.content);
            // And through the mount: a refused owner is not shown either.
            struct stat shown = statOf(path);
            EXPECT_EQ(shown.st_mode & 07777, c.mode);
            EXPECT_EQ(shown.st_size, onServer.st_size);
            EXPECT_EQ(shown.st_uid, ::getuid());
            if (c.timesKept) {
                EXPECT_EQ(shown.st_mtime, kSet);
            }
        }
    }
    // A file of another user's that the login may write but not change: the refusal comes at
    // the change, not later.
    const std::string theirs = dir + "/theirs";
    server.writeFile(theirs, "x");
    ASSERT_EQ(::chown(world.serverPath(theirs).c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(world.serverPath(theirs).c_str(), 0666), 0);
    Mount m(world.url(dir));
    int fd = ::open((m / "theirs").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(writeAll(fd, "y"));
    errno = 0;
    EXPECT_EQ(::fchmod(fd, 0600), -1);
    // SFTP answers "permission denied" either way.
    EXPECT_TRUE(errno == EPERM || errno == EACCES) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
    EXPECT_EQ(statOf(world.serverPath(theirs)).st_mode & 07777, 0666u);
    EXPECT_EQ(server.readFile(theirs), "y");
}

}  // namespace
}  // namespace veldrin::test::mount
