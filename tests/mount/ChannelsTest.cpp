// Several SFTP channels on one connection, through the kernel on the real sshd: a large file
// written over all of them arrives whole and in order, reads and truncations after writes see
// them, write errors reach fsync and close, a lost server fails the files open on every channel,
// and one channel still does everything.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

std::string preadAll(int fd, std::size_t size, off_t offset) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

// The flags of the server's OPENs of `path` in a piece of its log, in order.
std::vector<std::string> openFlags(const std::string& log, const std::string& path) {
    std::vector<std::string> found;
    const std::regex line("open \"" + path + "\" flags ([A-Z,]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

std::size_t countLines(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// Closes a descriptor the test did not close itself (a failed assertion), so that the mount can
// be taken down.
struct OpenFd {
    int fd = -1;
    ~OpenFd() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; the close's result.
    int close() { return ::close(std::exchange(fd, -1)); }
};

class Channels : public ::testing::Test {
  protected:
    World& world = World::get();
    SshServer& server = world.server();

    // See OverlappingWritesReadsAndTruncationKeepTheirOrder.
    void checkOrderOfWritesReadsAndTruncation(const std::string& channels) {
        const std::string dir = world.makeServerDirectory("order-" + channels.substr(9));
        Mount m(world.delayedUrl(20, dir), {channels});
        const std::string path = m / "file";
        OpenFd file{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)};
        const int fd = file.fd;
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::string model;
        std::mt19937_64 random(7);
        auto writeAt = [&](std::size_t offset, std::size_t size) {
            std::string bytes = randomBytes(size, random());
            ASSERT_TRUE(pwriteAll(fd, bytes, static_cast<off_t>(offset))) << std::strerror(errno);
            if (model.size() < offset + size) model.resize(offset + size, '\0');
            model.replace(offset, size, bytes);
        };
        // Far enough for the file to be spread over the channels.
        writeAt(0, 12 * kMiB);
        for (int round = 0; round < 24; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Writes that cross stripes of 1 MiB and cover bytes written a moment before.
            const std::size_t offset = random() % (14 * kMiB);
            const std::size_t size = 1 + random() % (3 * kMiB);
            writeAt(offset, size);
            writeAt(offset + size / 3, 1 + random() % (2 * kMiB));
            // Read back at once, without fsync, from the server: the kernel's cached pages are
            // dropped first, so the read reaches the volume while the writes may still be under
            // way.
            ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
            const std::size_t readAt = offset + random() % size;
            const std::size_t readSize = std::min<std::size_t>(256 * 1024, model.size() - readAt);
            std::string got = preadAll(fd, readSize, static_cast<off_t>(readAt));
            ASSERT_TRUE(got == model.substr(readAt, readSize))
                << firstDifference(got, model.substr(readAt, readSize));
            if (round % 8 == 7) {
                // Right behind writes still under way on the other channels.
                const std::size_t cut = 1 + random() % model.size();
                writeAt(random() % (12 * kMiB), 4 * kMiB);
                ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(cut)), 0) << std::strerror(errno);
                model.resize(cut);
                struct stat st {};
                ASSERT_EQ(::fstat(fd, &st), 0);
                EXPECT_EQ(static_cast<std::size_t>(st.st_size), cut);
            }
        }
        ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
        ASSERT_EQ(file.close(), 0) << std::strerror(errno);
        const std::string onServer = server.readFile(dir + "/file");
        EXPECT_TRUE(onServer == model) << firstDifference(onServer, model);
    }
};

// A file of 40 MiB written with dd through a link of 20 ms, for each pool size: the server has
// exactly the bytes written, the file got a handle on every channel that carries files (the
// further ones never create or truncate), and fsync reached every handle.
TEST_F(Channels, LargeWriteArrivesWholeOverEveryFileChannel) {
    struct Case {
        std::string channels;
        std::size_t fileChannels;  // channels a large file is written over
    };
    const std::vector<Case> cases{{"channels=1", 1}, {"channels=2", 1}, {"channels=4", 3}};
    const std::string content = randomBytes(40 * kMiB, 29);
    const std::string local = "/tmp/veldrin-channels-source";
    writeWhole(local, content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channels);
        const std::string dir = world.makeServerDirectory("spread-" + c.channels.substr(9));
        Mount m(world.delayedUrl(20, dir), {c.channels});
        const auto mark = server.logMark();
        auto dd = sh("dd if=" + local + " of=" + (m / "big") + " bs=1M conv=fsync 2>&1");
        ASSERT_EQ(dd.exitCode, 0) << dd.out;
        const std::string onServer = server.readFile(dir + "/big");
        EXPECT_TRUE(onServer == content) << firstDifference(onServer, content);

        const std::string log = server.logText().substr(mark);
        const std::string remote = world.serverPath(dir + "/big");
        const auto flags = openFlags(log, remote);
        // dd's open(O_CREAT|O_TRUNC) of a new name: one creating OPEN; the further handles, one
        // on each other file channel, only write: they never create or truncate.
        ASSERT_FALSE(flags.empty()) << log.substr(0, 3000);
        EXPECT_NE(flags.front().find("CREATE"), std::string::npos) << flags.front();
        std::size_t further = 0;
        for (std::size_t i = 1; i < flags.size(); ++i) {
            EXPECT_EQ(flags[i], "WRITE") << i;
            further += flags[i] == "WRITE" ? 1 : 0;
        }
        EXPECT_EQ(further, c.fileChannels - 1);
        // conv=fsync: every handle that wrote is put on the disk.
        EXPECT_EQ(countLines(log, "fsync \"" + remote + "\""), c.fileChannels);
    }
    ::unlink(local.c_str());
}

// Overlapping writes spread over the channels, with reads and a truncation in between, against
// a model of the file at 20 ms: every read sees what was written before it, the truncation
// comes after the writes before it, and the server ends with the model's bytes.
// With one channel the truncation goes out behind the writes on the same channel without waiting
// for them: the size it gives back must stand all the same.
TEST_F(Channels, OverlappingWritesReadsAndTruncationKeepTheirOrder) {
    for (const std::string channels : {"channels=4", "channels=1"}) {
        SCOPED_TRACE(channels);
        checkOrderOfWritesReadsAndTruncation(channels);
        if (HasFatalFailure()) return;
    }
}

// A file spread over two file channels (three in the pool) is rewritten in writes of every
// size: a small write of bytes that a larger write sent a moment before over the other channel,
// still queued there behind a full window, must not overtake it. Against a model at 20 ms.
TEST_F(Channels, SmallRewritesOfASpreadFileKeepTheirOrder) {
    const std::string dir = world.makeServerDirectory("rewrites");
    Mount m(world.delayedUrl(20, dir), {"channels=3"});
    OpenFd file{::open((m / "file").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)};
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    std::string model;
    auto writeAt = [&](std::size_t offset, std::size_t size, std::uint64_t seed) {
        std::string bytes = randomBytes(size, seed);
        ASSERT_TRUE(pwriteAll(file.fd, bytes, static_cast<off_t>(offset))) << std::strerror(errno);
        if (model.size() < offset + size) model.resize(offset + size, '\0');
        model.replace(offset, size, bytes);
    };
    writeAt(0, 8 * kMiB, 1);
    ASSERT_EQ(::fsync(file.fd), 0) << std::strerror(errno);
    for (std::uint64_t round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The odd stripes' channel gets a full window's worth ...
        writeAt(5 * kMiB, kMiB, 10 * round + 2);
        writeAt(7 * kMiB, kMiB, 10 * round + 3);
        // ... then a write across the end of stripe 3 (to the same channel) and into stripe 4,
        writeAt(3 * kMiB + kMiB / 2, kMiB, 10 * round + 4);
        // and a small one inside stripe 3, ending below where files are spread.
        writeAt(3 * kMiB + kMiB / 2 + 4096, 64 * 1024, 10 * round + 5);
        ASSERT_EQ(::fsync(file.fd), 0) << std::strerror(errno);
        const std::string onServer = server.readFile(dir + "/file");
        ASSERT_TRUE(onServer == model) << firstDifference(onServer, model);
    }
    EXPECT_EQ(file.close(), 0);
}

// A file whose name went while it is open (removed and made again, or replaced by a rename) is
// closed for the last time while the file that has the name now is being written over every
// channel: that close must leave the new file's handles alone. Were they closed, the WRITEs sent
// after the CLOSE would fail and the new file's writes, fsync or close report an error the server
// never gave.
TEST_F(Channels, LastCloseOfAFileWhoseNameWentLeavesTheNewFileOfTheName) {
    struct Case {
        const char* what;
        bool byRename;  // else removed, and the name made again
    };
    const std::vector<Case> cases{{"removed, the name made again", false},
                                  {"replaced by a rename", true}};
    const std::string content = randomBytes(24 * kMiB, 31);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir =
            world.makeServerDirectory(std::string("gone-") + (c.byRename ? "rename" : "unlink"));
        Mount m(world.delayedUrl(20, dir));
        OpenFd old{::open((m / "name").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644)};
        ASSERT_GE(old.fd, 0) << std::strerror(errno);
        ASSERT_TRUE(pwriteAll(old.fd, "the old file", 0)) << std::strerror(errno);
        // The server logs a handle's CLOSE under the name it was opened by.
        const std::string newName = c.byRename ? "other" : "name";
        OpenFd fresh;
        if (c.byRename) {
            fresh.fd = ::open((m / "other").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fresh.fd, 0) << std::strerror(errno);
            ASSERT_EQ(::rename((m / "other").c_str(), (m / "name").c_str()), 0)
                << std::strerror(errno);
        } else {
            ASSERT_EQ(::unlink((m / "name").c_str()), 0) << std::strerror(errno);
            fresh.fd = ::open((m / "name").c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fresh.fd, 0) << std::strerror(errno);
        }
        const auto mark = server.logMark();
        // Large enough to be spread over the file channels and to be under way for a while.
        bool written = false;
        int writeErrno = 0;
        std::thread writer([&] {
            written = pwriteAll(fresh.fd, content, 0);
            writeErrno = errno;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(old.close(), 0) << std::strerror(errno);
        writer.join();
        EXPECT_TRUE(written) << std::strerror(writeErrno);
        EXPECT_EQ(::fsync(fresh.fd), 0) << std::strerror(errno);
        // The kernel hands the last close on without waiting for it: the old file's CLOSE (its
        // handle was opened as "name") shows that it was carried out.
        const std::string oldRemote = world.serverPath(dir + "/name");
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (countLines(server.logText().substr(mark), "close \"" + oldRemote + "\"") == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(20ms);
        }
        // Whatever it sent along has arrived after two round trips.
        std::this_thread::sleep_for(200ms);
        const std::string log = server.logText().substr(mark);
        const std::string newRemote = world.serverPath(dir + "/" + newName);
        // Only the old file's handle was closed; the new file's are all still open.
        EXPECT_EQ(countLines(log, "close \"" + oldRemote + "\""), 1u) << log.substr(0, 4000);
        if (c.byRename) {
            EXPECT_EQ(countLines(log, "close \"" + newRemote + "\""), 0u);
        }
        EXPECT_EQ(fresh.close(), 0) << std::strerror(errno);
        const std::string onServer = server.readFile(dir + "/name");
        EXPECT_TRUE(onServer == content) << firstDifference(onServer, content);
    }
}

// A file whose permissions the server changed to read-only while it is open for writing: the
// further handles cannot be opened any more, and the writes go on whole over the file's first
// handle, which was opened while writing was allowed.
TEST_F(Channels, RefusedFurtherHandlesLeaveTheWritesOnTheFirst) {
    const std::string dir = world.makeServerDirectory("refused");
    Mount m(world.delayedUrl(20, dir));
    OpenFd file{::open((m / "file").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    ASSERT_GE(file.fd, 0) << std::strerror(errno);
    const std::string content = randomBytes(12 * kMiB, 8);
    ASSERT_TRUE(pwriteAll(file.fd, content.substr(0, kMiB), 0));
    const std::string remote = world.serverPath(dir + "/file");
    ASSERT_EQ(::chmod(remote.c_str(), 0444), 0) << std::strerror(errno);
    const auto mark = server.logMark();
    for (std::size_t offset = kMiB; offset < content.size(); offset += kMiB) {
        ASSERT_TRUE(pwriteAll(file.fd, content.substr(offset, kMiB), static_cast<off_t>(offset)))
            << "at " << offset << ": " << std::strerror(errno);
    }
    EXPECT_EQ(::fsync(file.fd), 0) << std::strerror(errno);
    EXPECT_EQ(file.close(), 0) << std::strerror(errno);
    // The further handles were asked for, and refused.
    EXPECT_GE(countLines(server.logText().substr(mark), "open \"" + remote + "\" flags WRITE"), 1u);
    const std::string onServer = server.readFile(dir + "/file");
    EXPECT_TRUE(onServer == content) << firstDifference(onServer, content);
}

// A target that fills up while a large file is written over several channels (a tmpfs of 8 MiB
// on the server), for each pool size: the failure reaches the program, at a write or at the
// latest at fsync, and close reports it too; the volume goes on serving.
TEST_F(Channels, FullTargetFailsWriteFsyncAndClose) {
    for (const std::string channels : {"channels=1", "channels=4"}) {
        SCOPED_TRACE(channels);
        const std::string dir = world.makeServerDirectory("full-" + channels.substr(9));
        const std::string onServer = world.serverPath(dir);
        const std::string options = "size=8m,mode=0755,uid=" + std::to_string(server.uid()) +
                                    ",gid=" + std::to_string(server.gid());
        ASSERT_EQ(::mount("tmpfs", onServer.c_str(), "tmpfs", 0, options.c_str()), 0)
            << std::strerror(errno);
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{onServer};
        Mount m(world.delayedUrl(20, dir), {channels});

        OpenFd file{::open((m / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
        ASSERT_GE(file.fd, 0) << std::strerror(errno);
        const std::string chunk = randomBytes(kMiB, 3);
        int writeError = 0;
        for (std::size_t offset = 0; offset < 32 * kMiB && writeError == 0; offset += kMiB) {
            if (!pwriteAll(file.fd, chunk, static_cast<off_t>(offset))) writeError = errno;
        }
        errno = 0;
        const int synced = ::fsync(file.fd);
        const int syncError = errno;
        EXPECT_TRUE(writeError != 0 || synced != 0) << "32 MiB went into 8 MiB without a failure";
        if (writeError == 0) {
            EXPECT_NE(syncError, 0);
        }
        errno = 0;
        EXPECT_NE(file.close(), 0) << "close did not report the lost writes";
        EXPECT_NE(errno, 0);
        std::cout << channels << ": write " << std::strerror(writeError) << ", fsync "
                  << std::strerror(syncError) << "\n";

        // The volume still works: a small file in the room left after the large one is gone.
        ASSERT_EQ(::unlink((m / "big").c_str()), 0) << std::strerror(errno);
        writeWhole(m / "small", "fits");
        EXPECT_EQ(server.readFile(dir + "/small"), "fits");
    }
}

// The server goes away while files are open and written on several channels: every one of
// them reports the failure (fsync or close, none silently), and once the server is back the
// same names are written afresh over new channels.
TEST_F(Channels, LostServerFailsTheFilesOfEveryChannel) {
    const std::string dir = world.makeServerDirectory("lost");
    Mount m(world.url(dir));
    constexpr int kFiles = 4;
    std::vector<OpenFd> files(kFiles);
    const std::string chunk = randomBytes(kMiB, 11);
    for (int i = 0; i < kFiles; ++i) {
        files[i].fd = ::open((m / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(files[i].fd, 0) << std::strerror(errno);
        // Past the point where a file is spread over the channels.
        for (std::size_t offset = 0; offset < 6 * kMiB; offset += kMiB) {
            ASSERT_TRUE(pwriteAll(files[i].fd, chunk, static_cast<off_t>(offset)));
        }
    }
    server.kill();
    // Writes accepted after the loss, and those that were still unanswered, are owed to the
    // program: each descriptor sees a failure at a write, at fsync or at close.
    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        bool failed = !pwriteAll(files[i].fd, chunk, static_cast<off_t>(6 * kMiB));
        failed = ::fsync(files[i].fd) != 0 || failed;
        failed = files[i].close() != 0 || failed;
        EXPECT_TRUE(failed) << "the file lost its server without a failure";
    }
    server.restart();
    EXPECT_EQ(readOnceBack(m / "f0", 40s).has_value(), true);
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "again" + std::to_string(i);
        const std::string bytes = randomBytes(5 * kMiB + 17, 40 + i);
        writeWhole(m / name, bytes);
        EXPECT_TRUE(server.readFile(dir + "/" + name) == bytes) << name;
    }
}

// Lookups while a large file is being written, at 50 ms: each takes about one round trip, as on
// an idle link, instead of waiting behind the megabytes of WRITEs under way (with one channel
// for everything they took over four round trips each when measured).
TEST_F(Channels, NamesDoNotWaitBehindBulkWrites) {
    constexpr int kRttMs = 50;
    constexpr int kNames = 20;
    const std::string dir = world.makeServerDirectory("names");
    for (int i = 0; i < kNames; ++i) server.writeFile(dir + "/n" + std::to_string(i), "x");
    Mount m(world.delayedUrl(kRttMs, dir));
    Background bulk({"dd", "if=/dev/zero", "of=" + (m / "bulk"), "bs=1M", "count=4096"});
    // Until the writes are under way at full speed.
    ASSERT_TRUE(eventually(
        [&] {
            struct stat st {};
            return ::stat(world.serverPath(dir + "/bulk").c_str(), &st) == 0 &&
                   st.st_size >= static_cast<off_t>(16 * kMiB);
        },
        30s));
    std::vector<double> took;
    for (int i = 0; i < kNames; ++i) {
        const auto start = std::chrono::steady_clock::now();
        struct stat st {};
        ASSERT_EQ(::stat((m / ("n" + std::to_string(i))).c_str(), &st), 0) << std::strerror(errno);
        took.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    const bool stillWriting = bulk.running();
    ::kill(bulk.pid(), SIGKILL);
    bulk.wait(30s);
    ASSERT_TRUE(stillWriting) << "the bulk write ended before the lookups: nothing was measured";
    std::sort(took.begin(), took.end());
    const double median = took[took.size() / 2];
    std::cout << "lookup during bulk writes: median " << median << " ms\n";
    EXPECT_LT(median, 2.5 * kRttMs);
}

// Values of the option the module refuses before it connects, and values it takes.
TEST_F(Channels, OptionValues) {
    struct Case {
        std::string option;
        bool valid;
    };
    const std::vector<Case> cases{{"channels=0", false},  {"channels=9", false},
                                  {"channels=", false},   {"channels=two", false},
                                  {"channels=-1", false}, {"channels=1", true},
                                  {"channels=8", true}};
    const std::string dir = world.makeServerDirectory("option");
    server.writeFile(dir + "/seen", "yes");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        if (!c.valid) {
            TempDir point("veldrin-channels");
            auto result = run({moduleBinary(), "-o", c.option, world.url(dir), point.path()}, "",
                              englishEnvironment(), 60s);
            EXPECT_NE(result.exitCode, 0);
            EXPECT_NE(result.err.find("invalid option " + c.option), std::string::npos)
                << result.err;
            EXPECT_FALSE(mountEntry(point.path()).has_value());
            continue;
        }
        Mount m(world.url(dir), {c.option});
        EXPECT_EQ(readWhole(m / "seen"), "yes");
        const std::string bytes = randomBytes(6 * kMiB, 5);
        writeWhole(m / "written", bytes);
        EXPECT_TRUE(server.readFile(dir + "/written") == bytes);
    }
}

}  // namespace
}  // namespace veldrin::test::mount
