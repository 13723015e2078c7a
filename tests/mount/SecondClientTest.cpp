// The mount beside a second client of the same server: files that another program creates,
// removes or names in another Unicode form while the volume has cached listings, entries or open
// files. The second client works on the server's folder directly, as another SFTP user would.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

class SecondClient : public ::testing::Test {
  protected:
    World& world = World::get();
    SshServer& server = world.server();

    std::string serverNames(const std::string& dir) {
        std::string names;
        for (const auto& e : std::filesystem::directory_iterator(world.serverPath(dir))) {
            names += e.path().filename().string() + " ";
        }
        return names;
    }
};

std::string readFd(int fd) {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// `echo hi > name` where the kernel or the volume still believes the name is free, but another
// client has just created it: the shell's open(O_CREAT|O_TRUNC) must empty the file, not merge
// "hi\n" into its old bytes; a folder under the name is EISDIR.
TEST_F(SecondClient, TruncatingOpenOfANameTheOtherClientJustCreated) {
    struct Case {
        const char* what;
        bool listFirst;  // the volume holds a listing of the folder without the name
        bool statFirst;  // the kernel holds a negative entry for the name
        bool folder;     // the other client makes a folder instead of a file
    };
    const Case cases[] = {
        {"cached listing", true, false, false},
        {"negative entry", false, true, false},
        {"folder behind a cached listing", true, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = world.makeServerDirectory("trunc-" + std::to_string(++n));
        Mount m(world.url(dir));
        if (c.listFirst) {
            ASSERT_EQ(run({"ls", m.point()}).exitCode, 0);
        }
        struct stat st {};
        if (c.statFirst) {
            ASSERT_NE(::stat((m / "t.txt").c_str(), &st), 0);
        }
        if (c.folder) {
            ASSERT_EQ(::mkdir(world.serverPath(dir + "/t.txt").c_str(), 0755), 0);
            ASSERT_EQ(::chown(world.serverPath(dir + "/t.txt").c_str(), server.uid(), server.gid()),
                      0);
        } else {
            server.writeFile(dir + "/t.txt", "twenty-five bytes of old\n");
        }

        errno = 0;
        int fd = ::open((m / "t.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (c.folder) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, EISDIR);
            if (fd >= 0) ::close(fd);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, "hi\n", 3), 3);
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(server.readFile(dir + "/t.txt"), "hi\n");
        EXPECT_EQ(readWhole(m / "t.txt"), "hi\n");
    }
}

// The other way round: the kernel still knows a file the other client has just removed. A
// program's open(O_CREAT|O_TRUNC) creates it afresh (as `dd of=`, `cp` or a shell's `>` do), and
// chmod or truncate by name report the name as gone.
TEST_F(SecondClient, NameTheOtherClientJustRemoved) {
    const std::string dir = world.makeServerDirectory("removed");
    Mount m(world.url(dir));
    struct Case {
        const char* what;
        std::function<int(const std::string&)> call;  // 0 or the errno
        int expected;
    };
    const Case cases[] = {
        {"open(O_CREAT|O_TRUNC) and write",
         [](const std::string& p) {
             int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             if (fd < 0) return errno;
             int e = ::write(fd, "fresh\n", 6) == 6 ? 0 : errno;
             if (::close(fd) != 0 && e == 0) e = errno;
             return e;
         },
         0},
        {"chmod", [](const std::string& p) { return ::chmod(p.c_str(), 0600) == 0 ? 0 : errno; },
         ENOENT},
        {"truncate", [](const std::string& p) { return ::truncate(p.c_str(), 0) == 0 ? 0 : errno; },
         ENOENT},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "gone-" + std::to_string(++n);
        writeWhole(m / name, "old contents\n");
        struct stat st {};
        ASSERT_EQ(::stat((m / name).c_str(), &st), 0);  // the kernel knows the name now
        ASSERT_EQ(::unlink(world.serverPath(dir + "/" + name).c_str()), 0);
        const int got = c.call(m / name);
        EXPECT_EQ(got, c.expected) << std::strerror(got);
        if (c.expected == 0) {
            EXPECT_EQ(server.readFile(dir + "/" + name), "fresh\n");
        }
    }
}

// A file removed or replaced while a program has it open keeps its data for that program: it
// reads what it wrote and can write more; a new file of the same name is another file; and after
// the last close nothing of it is left on the server.
TEST_F(SecondClient, OpenFileKeepsItsDataAfterItsNameGoes) {
    struct Case {
        const char* what;
        bool writeBefore;  // the volume has the file open on the server already
        bool byRename;     // replaced by a rename over it instead of unlinked
    };
    const Case cases[] = {
        {"unlinked before its first write", false, false},
        {"unlinked after writing", true, false},
        {"replaced by a rename", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = world.makeServerDirectory("unlinked-" + std::to_string(++n));
        Mount m(world.url(dir));
        const std::string path = m / "tmp";
        // A file made elsewhere, as a program's temporary file or an editor's swap file.
        server.writeFile(dir + "/tmp", "first ");
        int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        if (c.writeBefore) {
            ASSERT_EQ(::pwrite(fd, "FIRST ", 6, 0), 6);
        }
        const std::string before = c.writeBefore ? "FIRST " : "first ";
        if (c.byRename) {
            writeWhole(m / "replacement", "replacement");
            ASSERT_EQ(::rename((m / "replacement").c_str(), path.c_str()), 0)
                << std::strerror(errno);
            EXPECT_EQ(server.readFile(dir + "/tmp"), "replacement");
        } else {
            ASSERT_EQ(::unlink(path.c_str()), 0) << std::strerror(errno);
            struct stat st {};
            EXPECT_NE(::stat(path.c_str(), &st), 0);
            // A new file under the old name is another file.
            writeWhole(path, "new file");
        }

        errno = 0;
        EXPECT_EQ(::pwrite(fd, "second", 6, 6), 6) << std::strerror(errno);
        EXPECT_EQ(readFd(fd), before + "second");
        EXPECT_EQ(::ftruncate(fd, 3), 0) << std::strerror(errno);
        EXPECT_EQ(readFd(fd), before.substr(0, 3));
        EXPECT_EQ(::close(fd), 0);

        EXPECT_EQ(server.readFile(dir + "/tmp"), c.byRename ? "replacement" : "new file");
        EXPECT_EQ(serverNames(dir), "tmp ") << "nothing else is left on the server";
    }
}

// Appends through the mount beside appends of another client, as two programs writing one log:
// every line of both is kept, in the order written. The kernel puts an append at the end it has
// cached, which the other client has moved; nothing may land on the other client's lines.
TEST_F(SecondClient, AppendsOfBothClientsAreAllKept) {
    struct Case {
        const char* what;
        bool keepOpen;  // one descriptor for all appends (a log), else open and close each time
        bool shell;     // appended by a shell's `>>` instead of open and write
        mode_t mode;    // of the file on the server while the appends run
    };
    const Case cases[] = {
        {"open, append, close each time", false, false, 0644},
        {"one descriptor kept open", true, false, 0644},
        {"a shell's >> into a file only its owner may write, not read", false, true, 0200},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = world.makeServerDirectory("append-" + std::to_string(++n));
        Mount m(world.url(dir));
        const std::string path = m / "log";
        server.writeFile(dir + "/log", "start\n");
        ASSERT_EQ(::chmod(world.serverPath(dir + "/log").c_str(), c.mode), 0);
        int kept = -1;
        if (c.keepOpen) {
            kept = ::open(path.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(kept, 0) << std::strerror(errno);
        }
        std::string expected = "start\n";
        for (int i = 1; i <= 3; ++i) {
            const std::string mine = "mount " + std::to_string(i) + "\n";
            if (c.shell) {
                RunResult r = run({"sh", "-c", "printf '%s' \"$0\" >> \"$1\"", mine, path});
                ASSERT_EQ(r.exitCode, 0) << r.err;
            } else {
                int fd = c.keepOpen ? kept : ::open(path.c_str(), O_WRONLY | O_APPEND);
                ASSERT_GE(fd, 0) << std::strerror(errno);
                ASSERT_EQ(::write(fd, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
                // On the server before the other client writes, so that the order is known.
                ASSERT_EQ(c.keepOpen ? ::fsync(fd) : ::close(fd), 0) << std::strerror(errno);
            }
            const std::string theirs = "other " + std::to_string(i) + "\n";
            {
                std::ofstream other(world.serverPath(dir + "/log"), std::ios::app);
                other << theirs;
            }
            expected += mine + theirs;
        }
        if (kept >= 0) {
            EXPECT_EQ(::close(kept), 0);
        }
        EXPECT_EQ(server.readFile(dir + "/log"), expected);
        ASSERT_EQ(::chmod(world.serverPath(dir + "/log").c_str(), 0644), 0);
        EXPECT_EQ(readWhole(path), expected) << "the mount shows the server's bytes";
    }
}

// A file renamed over a log that a program appends to: the program's descriptor keeps the old
// file, and an append through a new descriptor goes to the new file only.
TEST_F(SecondClient, AppendAfterTheNameWasReplacedReachesTheNewFile) {
    const std::string dir = world.makeServerDirectory("append-replaced");
    Mount m(world.url(dir));
    const std::string path = m / "log";
    writeWhole(path, "old\n");
    int old = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(old, 0) << std::strerror(errno);
    ASSERT_EQ(::write(old, "old 1\n", 6), 6);
    ASSERT_EQ(::fsync(old), 0);
    writeWhole(m / "fresh", "new\n");
    ASSERT_EQ(::rename((m / "fresh").c_str(), path.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::write(old, "old 2\n", 6), 6);
    int fresh = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fresh, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fresh, "new 1\n", 6), 6);
    EXPECT_EQ(::close(fresh), 0);
    EXPECT_EQ(::close(old), 0);
    EXPECT_EQ(server.readFile(dir + "/log"), "new\nnew 1\n");
    EXPECT_EQ(serverNames(dir), "log ");
}

// OpenSSH keeps two names that differ only in Unicode normalisation as two files: the mount shows
// two items, each with its own bytes, and a change through one name never reaches the other. A
// name typed in the other form, when only one exists, still finds it.
TEST_F(SecondClient, NamesThatDifferOnlyInNormalisationAreTwoFiles) {
    const std::string composed = "caf\xC3\xA9";     // é as U+00E9
    const std::string decomposed = "cafe\xCC\x81";  // e + U+0301
    const std::string dir = world.makeServerDirectory("normalisation");
    server.writeFile(dir + "/" + composed, "composed file, longer");
    server.writeFile(dir + "/" + decomposed, "decomposed");
    server.writeFile(dir + "/only-" + composed, "the only one");
    Mount m(world.url(dir));

    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "after a listing" : "without a listing");
        if (listed) {
            ASSERT_EQ(run({"ls", m.point()}).exitCode, 0);
        }
        struct stat a {
        }, b{};
        ASSERT_EQ(::stat((m / composed).c_str(), &a), 0);
        ASSERT_EQ(::stat((m / decomposed).c_str(), &b), 0);
        EXPECT_NE(a.st_ino, b.st_ino);
        EXPECT_EQ(readWhole(m / composed), "composed file, longer");
        EXPECT_EQ(readWhole(m / decomposed), "decomposed");
        EXPECT_EQ(readWhole(m / ("only-" + decomposed)), "the only one");
    }

    writeWhole(m / decomposed, "written through the decomposed name");
    EXPECT_EQ(server.readFile(dir + "/" + decomposed), "written through the decomposed name");
    EXPECT_EQ(server.readFile(dir + "/" + composed), "composed file, longer");
    ASSERT_EQ(::unlink((m / composed).c_str()), 0);
    EXPECT_EQ(server.readFile(dir + "/" + decomposed), "written through the decomposed name");
    EXPECT_EQ(readWhole(m / decomposed), "written through the decomposed name");
}

// What another client changes in a tree the mount has listed (and listed ahead) shows through
// the mount once the cache rule lets go of the listings: a listing answers for five seconds, the
// kernel keeps an entry as long and attributes a second. New, removed and resized files, a file
// replaced by a folder, a new folder with a file in it.
TEST_F(SecondClient, ChangesInAListedTreeShowOnceTheCacheRuleExpires) {
    const std::string dir = world.makeServerDirectory("listed-tree");
    for (const std::string f : {"a", "a/b", "a/b/c", "d"}) {
        ASSERT_EQ(::mkdir(world.serverPath(dir + "/" + f).c_str(), 0755), 0);
    }
    for (const std::string f : {"a/one", "a/b/two", "a/b/c/three", "d/four", "a/b/gone"}) {
        server.writeFile(dir + "/" + f, "old");
    }
    auto own = sh("chown -R " + std::to_string(server.uid()) + ":" + std::to_string(server.gid()) +
                  " '" + world.serverPath(dir) + "'");
    ASSERT_EQ(own.exitCode, 0) << own.err;
    Mount m(world.url(dir));
    const std::string format = "%y %s %P\n";
    auto walk = [&](const std::string& root) {
        auto r = run({"find", root, "-mindepth", "1", "-printf", format});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto listed = lines(r.out);
        std::sort(listed.begin(), listed.end());
        return listed;
    };
    ASSERT_EQ(walk(m.point()), walk(world.serverPath(dir)));

    // The other client.
    server.writeFile(dir + "/a/b/c/new", "fresh");
    ASSERT_EQ(::unlink(world.serverPath(dir + "/a/b/gone").c_str()), 0);
    server.writeFile(dir + "/a/one", "now longer");
    ASSERT_EQ(::unlink(world.serverPath(dir + "/d/four").c_str()), 0);
    ASSERT_EQ(::mkdir(world.serverPath(dir + "/d/four").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(world.serverPath(dir + "/a/b/c/more").c_str(), 0755), 0);
    server.writeFile(dir + "/a/b/c/more/inside", "in");
    auto owned = sh("chown -R " + std::to_string(server.uid()) + ":" +
                    std::to_string(server.gid()) + " '" + world.serverPath(dir) + "'");
    ASSERT_EQ(owned.exitCode, 0) << owned.err;

    const auto expected = walk(world.serverPath(dir));
    ::sleep(7);  // beyond the listings' five seconds and the kernel's entries
    EXPECT_EQ(walk(m.point()), expected);
    struct stat st {};
    ASSERT_EQ(::stat((m / "a/one").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(readWhole(m / "a/b/c/more/inside"), "in");
    EXPECT_NE(::stat((m / "a/b/gone").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

// Files of a folder read one after another are fetched ahead of their reader and kept for a
// moment. A change made through the mount shows at once however fresh the kept content is; a
// change the other client makes shows at an open after the attribute time. Each change keeps
// the file's size, so that only the kept content, not the size, could show the old bytes.
TEST_F(SecondClient, FilesFetchedAheadShowChanges) {
    const std::string dir = world.makeServerDirectory("fetched-ahead");
    constexpr int kFiles = 10;
    for (int i = 0; i < kFiles; ++i) {
        server.writeFile(dir + "/f" + std::to_string(10 + i), std::string(48, 'o'));
    }
    auto own = sh("chown -R " + std::to_string(server.uid()) + ":" + std::to_string(server.gid()) +
                  " '" + world.serverPath(dir) + "'");
    ASSERT_EQ(own.exitCode, 0) << own.err;

    Mount m(world.url(dir));
    // The folder's order, as a program that reads its files one after another meets them.
    auto listed = run({"ls", "-U", m.point()});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    const std::vector<std::string> names = lines(listed.out);
    ASSERT_EQ(names.size(), static_cast<std::size_t>(kFiles));
    auto at = [&](int i) { return m / names[static_cast<std::size_t>(i)]; };
    auto content = [&](int i, char mark) {
        return names[static_cast<std::size_t>(i)] + std::string(45, mark);
    };
    auto overwrite = [&](int i, const std::string& bytes) {
        int fd = ::open(at(i).c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(pwriteAll(fd, bytes, 0)) << std::strerror(errno);
        EXPECT_EQ(::close(fd), 0);
    };
    for (int i = 0; i < kFiles; ++i) {
        server.writeFile(dir + "/" + names[static_cast<std::size_t>(i)], content(i, 'o'));
    }
    ::usleep(1'100'000);  // the sizes and times the kernel holds are those of the files now
    ASSERT_EQ(run({"ls", "-l", m.point()}).exitCode, 0);

    struct Case {
        const char* what;
        int file;  // in the folder's order
        // Makes the change; returns what the file holds afterwards.
        std::function<std::string()> change;
    };
    const Case throughMount[] = {
        {"overwritten in place", 2,
         [&] {
             overwrite(2, content(2, 'w'));
             return content(2, 'w');
         }},
        {"another file renamed over it", 3,
         [&] {
             EXPECT_EQ(::rename(at(9).c_str(), at(3).c_str()), 0) << std::strerror(errno);
             return content(9, 'o');
         }},
        {"removed and made anew", 4,
         [&] {
             EXPECT_EQ(::unlink(at(4).c_str()), 0) << std::strerror(errno);
             writeWhole(at(4), content(4, 'n'));
             return content(4, 'n');
         }},
        {"emptied and written", 5,
         [&] {
             EXPECT_EQ(::truncate(at(5).c_str(), 0), 0) << std::strerror(errno);
             overwrite(5, content(5, 't'));
             return content(5, 't');
         }},
    };

    auto mark = server.logMark();
    // Two files read whole in the folder's order: the ones after them are fetched.
    EXPECT_EQ(readWhole(at(0)), content(0, 'o'));
    EXPECT_EQ(readWhole(at(1)), content(1, 'o'));
    ASSERT_TRUE(eventually([&] { return countRequests(server.logSince(mark), "fstat") >= 6; },
                           std::chrono::milliseconds(900)))
        << "nothing was fetched ahead:\n"
        << server.logSince(mark);

    // The other client's change, right away, within the time the fetched content is kept.
    const std::string other = world.serverPath(dir + "/" + names[6]);
    {
        std::ofstream out(other, std::ios::binary | std::ios::trunc);
        out << content(6, 'x');
    }
    struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);

    for (const auto& c : throughMount) {
        SCOPED_TRACE(c.what);
        const std::string expected = c.change();
        EXPECT_EQ(readWhole(at(c.file)), expected);
        EXPECT_EQ(server.readFile(dir + "/" + names[static_cast<std::size_t>(c.file)]), expected);
    }
    // Unchanged files read the same, fetched or not.
    EXPECT_EQ(readWhole(at(7)), content(7, 'o'));

    ::usleep(1'200'000);  // beyond the attribute time
    EXPECT_EQ(readWhole(at(6)), content(6, 'x'));
    EXPECT_EQ(readWhole(at(8)), content(8, 'o'));
}
}  // namespace
}  // namespace veldrin::test::mount
