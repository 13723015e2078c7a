// Data is never lost or corrupted: random reads and writes checked against a model, a tree copied
// onto the mount and back, a server that dies in the middle of a write, and files that stay open
// while their folder is renamed.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;

// Reads exactly `size` bytes at `offset` (fewer only at the end of the file).
std::string preadAll(int fd, std::size_t size, off_t offset) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, out.data() + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("pread: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

class Reliability : public ::testing::Test {
  protected:
    void randomOperations(const std::string& name, bool delayed, int operations);
    World& world = World::get();
    SshServer& server = world.server();
};

// Random operations on a few files at random offsets, every byte read checked against an
// in-memory model, and the files on the server compared with it at the end; `url` is where the
// server is reached, `operations` how many.
void Reliability::randomOperations(const std::string& name, bool delayed, int kOperations) {
    std::uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("VELDRIN_SEED")) seed = std::strtoull(s, nullptr, 10);
    SCOPED_TRACE("VELDRIN_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto uniform = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    // Lengths that cross the sizes of the write requests and of memory pages now and then.
    auto length = [&]() -> std::size_t {
        switch (uniform(0, 3)) {
            case 0:
                return uniform(1, 100);
            case 1:
                return uniform(1, 5000);
            case 2:
                return uniform(31990, 32010);
            default:
                return uniform(1, 300000);
        }
    };

    const std::string dir = world.makeServerDirectory(name);
    constexpr int kFiles = 3;
    constexpr std::size_t kMaxSize = 2 * 1024 * 1024;
    Mount m(delayed ? world.delayedUrl(20, dir) : world.url(dir));
    std::vector<std::string> model(kFiles);
    std::vector<int> fds(kFiles, -1);
    auto pathOf = [&](int i) { return m / ("file" + std::to_string(i)); };
    for (int i = 0; i < kFiles; ++i) {
        fds[i] = ::open(pathOf(i).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fds[i], 0) << std::strerror(errno);
    }

    int reads = 0, writes = 0, truncations = 0, reopens = 0, drops = 0;
    for (int op = 0; op < kOperations; ++op) {
        SCOPED_TRACE("operation " + std::to_string(op));
        int i = static_cast<int>(uniform(0, kFiles - 1));
        std::string& file = model[static_cast<std::size_t>(i)];
        int& fd = fds[static_cast<std::size_t>(i)];
        auto kind = uniform(0, 99);
        if (kind < 40) {  // write, sometimes beyond the end (a hole of zeros)
            std::size_t len = length();
            std::size_t offset = uniform(0, std::min(file.size() + 70000, kMaxSize));
            std::string bytes = randomBytes(len, rng());
            ASSERT_TRUE(pwriteAll(fd, bytes, static_cast<off_t>(offset))) << std::strerror(errno);
            if (file.size() < offset + len) file.resize(offset + len, '\0');
            file.replace(offset, len, bytes);
            ++writes;
        } else if (kind < 70) {  // read, sometimes across or beyond the end
            std::size_t len = length();
            std::size_t offset = uniform(0, file.size() + 1000);
            std::string got = preadAll(fd, len, static_cast<off_t>(offset));
            std::string want = offset < file.size() ? file.substr(offset, len) : "";
            ASSERT_TRUE(got == want) << "read of " << len << " at " << offset << " in file" << i
                                     << ": " << firstDifference(got, want);
            ++reads;
        } else if (kind < 80) {  // a sequential reader from the server, in the kernel's steps
            ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
            std::size_t offset = uniform(0, file.size());
            const std::size_t end = std::min(file.size() + 1000, offset + uniform(1, 1024 * 1024));
            for (; offset < end; offset += 128 * 1024) {
                std::string got = preadAll(fd, 128 * 1024, static_cast<off_t>(offset));
                std::string want = offset < file.size() ? file.substr(offset, 128 * 1024) : "";
                ASSERT_TRUE(got == want) << "sequential read at " << offset << " in file" << i
                                         << ": " << firstDifference(got, want);
            }
            ++reads;
        } else if (kind < 90) {  // truncate or extend
            std::size_t size = uniform(0, std::min(file.size() * 2 + 10000, kMaxSize));
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
            file.resize(size, '\0');
            ++truncations;
        } else if (kind < 95) {  // close and open again, sometimes truncating
            ASSERT_EQ(::close(fd), 0) << std::strerror(errno);
            bool truncate = uniform(0, 4) == 0;
            fd = ::open(pathOf(i).c_str(), O_RDWR | (truncate ? O_TRUNC : 0));
            ASSERT_GE(fd, 0) << std::strerror(errno);
            if (truncate) file.clear();
            ++reopens;
        } else if (kind < 97) {  // drop the kernel's cached pages: the next reads go to the server
            ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
            ++drops;
        } else {  // the size the kernel and the volume report
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            ASSERT_EQ(static_cast<std::size_t>(st.st_size), file.size());
            ASSERT_EQ(::stat(pathOf(i).c_str(), &st), 0);
            ASSERT_EQ(static_cast<std::size_t>(st.st_size), file.size());
        }
    }
    for (int i = 0; i < kFiles; ++i) ASSERT_EQ(::close(fds[i]), 0);
    // Every kind of operation came often enough to meet the others.
    EXPECT_GT(reads, kOperations / 4);
    EXPECT_GT(writes, kOperations / 4);
    EXPECT_GT(truncations, kOperations / 20);
    EXPECT_GT(reopens, kOperations / 40);
    EXPECT_GT(drops, kOperations / 100);

    for (int i = 0; i < kFiles; ++i) {
        SCOPED_TRACE("file" + std::to_string(i));
        std::string onServer = server.readFile(dir + "/file" + std::to_string(i));
        EXPECT_TRUE(onServer == model[i]) << firstDifference(onServer, model[i]);
        std::string throughMount = readWhole(pathOf(i));
        EXPECT_TRUE(throughMount == model[i]) << firstDifference(throughMount, model[i]);
    }
}

// Thousands of operations on a loopback link, where answers come at once.
TEST_F(Reliability, RandomOperationsMatchAModel) {
    randomOperations("random", false, 4000);
}

// Fewer at 20 ms of round-trip time, where writes are still in flight when the next operation
// comes, reads ahead are asked for long before they are served, and both overlap with
// truncations, reopenings and reads of the same bytes.
TEST_F(Reliability, RandomOperationsMatchAModelAt20Milliseconds) {
    randomOperations("random-20ms", true, 1500);
}

// A tree with sizes around the write request size (32000) and the read request size (1 MiB),
// empty files and empty folders, copied onto the mount and back, compared byte for byte.
TEST_F(Reliability, TreeCopiedOntoTheMountAndBackIsIdentical) {
    TempDir source("veldrin-tree");
    namespace fs = std::filesystem;
    const std::vector<std::size_t> sizes{0,      1,       4095,    4096,    4097,
                                         31999,  32000,   32001,   64000,   65536,
                                         261120, 1048575, 1048576, 1048577, 3 * 1048576 + 7};
    fs::create_directories(source.path() + "/tree/a/b/c");
    fs::create_directories(source.path() + "/tree/empty/inner");
    std::uint64_t seed = 1;
    for (std::size_t s : sizes) {
        writeWhole(source.path() + "/tree/size-" + std::to_string(s), randomBytes(s, ++seed));
        writeWhole(source.path() + "/tree/a/b/c/size-" + std::to_string(s), randomBytes(s, ++seed));
    }
    writeWhole(source.path() + "/tree/a/.hidden", "dot");
    writeWhole(source.path() + "/tree/a/Größe mit Leerzeichen", randomBytes(70000, 99));

    const std::string dir = world.makeServerDirectory("copy");
    Mount m(world.url(dir));
    auto there = run({"cp", "-r", source.path() + "/tree", m.point()});
    ASSERT_EQ(there.exitCode, 0) << there.err;
    auto diffThere = run({"diff", "-r", source.path() + "/tree", m / "tree"});
    EXPECT_EQ(diffThere.exitCode, 0) << diffThere.out << diffThere.err;
    auto diffServer = run({"diff", "-r", source.path() + "/tree", world.serverPath(dir + "/tree")});
    EXPECT_EQ(diffServer.exitCode, 0) << diffServer.out << diffServer.err;

    TempDir back("veldrin-back");
    auto home = run({"cp", "-r", m / "tree", back.path()});
    ASSERT_EQ(home.exitCode, 0) << home.err;
    auto diffBack = run({"diff", "-r", source.path() + "/tree", back.path() + "/tree"});
    EXPECT_EQ(diffBack.exitCode, 0) << diffBack.out << diffBack.err;
    EXPECT_TRUE(fs::is_directory(back.path() + "/tree/empty/inner"));
    EXPECT_EQ(fs::file_size(back.path() + "/tree/size-1048577"), 1048577u);
}

// The server dies while a large write is under way. Writes are answered before the server has
// them, so what a program may count on is what fsync confirmed: that is on the server, as an
// unchanged prefix of what was written; the failure reaches the program at a write or an fsync;
// the next operation reconnects; no read afterwards returns bytes that are not on the server;
// and once the failure was reported, writing goes on.
TEST_F(Reliability, ServerKilledDuringAWrite) {
    const std::string dir = world.makeServerDirectory("killed");
    server.writeFile(dir + "/other", "other file");
    Mount m(world.url(dir));
    const std::string path = m / "big";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    constexpr std::size_t kChunk = 1024 * 1024;
    const std::string pattern = randomBytes(64 * kChunk, 5);  // repeated: chunk k at k*kChunk
    auto expectedAt = [&](std::size_t offset, std::size_t size) {
        std::string out;
        while (out.size() < size) {
            std::size_t o = (offset + out.size()) % pattern.size();
            out += pattern.substr(o, std::min(size - out.size(), pattern.size() - o));
        }
        return out;
    };
    std::atomic<std::size_t> written{0};
    std::atomic<std::size_t> synced{0};
    std::atomic<int> failure{0};
    std::atomic<bool> failedAtFsync{false};
    std::thread writer([&] {
        constexpr std::size_t kLimit = std::size_t{4} * 1024 * 1024 * 1024;
        for (std::size_t offset = 0; offset < kLimit; offset += kChunk) {
            if (!pwriteAll(fd, expectedAt(offset, kChunk), static_cast<off_t>(offset))) {
                failure = errno != 0 ? errno : -1;
                return;
            }
            written = offset + kChunk;
            if (written % (4 * kChunk) == 0) {
                if (::fsync(fd) != 0) {
                    failure = errno != 0 ? errno : -1;
                    failedAtFsync = true;
                    return;
                }
                synced = written.load();
            }
        }
    });
    bool started = eventually([&] { return synced.load() >= 8 * kChunk || failure; }, 120s);
    server.kill();
    writer.join();
    ASSERT_TRUE(started);
    EXPECT_NE(failure.load(), 0) << "the write under way did not fail; " << written.load()
                                 << " bytes written";
    EXPECT_GE(synced.load(), 8 * kChunk);
    std::cout << "write failed with errno " << failure.load() << " (" << std::strerror(failure)
              << ") after " << written.load() << " bytes\n";

    // While the server is down, operations fail at once instead of hanging.
    errno = 0;
    int down = ::open((m / "other").c_str(), O_RDONLY);
    EXPECT_EQ(down, -1);
    EXPECT_NE(errno, 0);
    std::cout << "open while the server is down: " << std::strerror(errno) << "\n";
    if (down >= 0) ::close(down);

    server.restart();
    // The volume tries again in the background and is back by itself.
    EXPECT_EQ(readOnceBack(m / "other", 40s), "other file");

    // On the server: a prefix of what was written, unchanged, at least what fsync confirmed.
    std::string onServer = server.readFile(dir + "/big");
    EXPECT_GE(onServer.size(), synced.load());
    EXPECT_TRUE(onServer == expectedAt(0, onServer.size()))
        << firstDifference(onServer, expectedAt(0, onServer.size()));

    // Through the mount, at once: never a byte that differs from the server's. The failed write
    // may have put bytes on the server beyond the size the mount still holds for the file; the
    // mount shows them once its cached attributes are refreshed (lookup after the cache times).
    auto isPrefixOfServer = [&](const std::string& got, std::size_t offset) {
        return offset + got.size() <= onServer.size() &&
               onServer.compare(offset, got.size(), got) == 0;
    };
    std::string fresh = readWhole(path);
    EXPECT_GE(fresh.size(), synced.load());
    EXPECT_TRUE(isPrefixOfServer(fresh, 0)) << firstDifference(fresh, onServer);
    for (std::size_t offset : {std::size_t{0}, synced.load() - 100}) {
        std::string got = preadAll(fd, 5000, static_cast<off_t>(offset));
        EXPECT_GE(got.size(), 100u);
        EXPECT_TRUE(isPrefixOfServer(got, offset)) << "old descriptor at " << offset;
    }
    EXPECT_TRUE(eventually(
        [&] {
            struct stat st {};
            return ::stat(path.c_str(), &st) == 0 &&
                   static_cast<std::size_t>(st.st_size) == onServer.size();
        },
        30s))
        << "the mount kept a size other than the server's";
    fresh = readWhole(path);
    EXPECT_TRUE(fresh == onServer) << firstDifference(fresh, onServer);
    for (std::size_t offset : {std::size_t{0}, synced.load() - 100, onServer.size() - 10}) {
        std::string got = preadAll(fd, 5000, static_cast<off_t>(offset));
        std::string want = onServer.substr(offset, 5000);
        EXPECT_TRUE(got == want) << "old descriptor at " << offset << ": "
                                 << firstDifference(got, want);
    }

    // A write that failed on its own reported its failure; a write that had been accepted and
    // was then lost with the connection is still owed to fsync (or close). So fsync succeeds only
    // when every write that returned success is on the server.
    if (!failedAtFsync) {
        errno = 0;
        if (::fsync(fd) == 0) {
            EXPECT_GE(onServer.size(), written.load())
                << "fsync succeeded although accepted writes are not on the server";
        } else {
            EXPECT_NE(errno, 0);
        }
    }
    // A lost write stays with the file until its last descriptor is released. The kernel
    // releases a closed descriptor after close() has returned (and every process that inherited
    // it must have closed it too), so a descriptor opened right after may still meet the
    // failure: then only as a reported failure, never as silent loss.
    ::close(fd);
    fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string news = randomBytes(100000, 77);
    if (!pwriteAll(fd, news, 12345)) {
        EXPECT_NE(errno, 0);
        ::close(fd);
        return;
    }
    int again = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(pwriteAll(again, "tail", static_cast<off_t>(onServer.size())));
    ASSERT_EQ(::close(again), 0);
    ASSERT_EQ(::close(fd), 0);
    std::string expected = onServer;
    expected.replace(12345, news.size(), news);
    expected += "tail";
    std::string after = server.readFile(dir + "/big");
    EXPECT_TRUE(after == expected) << firstDifference(after, expected);
    std::string afterMount = readWhole(path);
    EXPECT_TRUE(afterMount == expected) << firstDifference(afterMount, expected);
    ::unlink(path.c_str());
}

// Programs killed in the middle of their work (tar unpacking many small files, a large write):
// the volume answers what was under way, drops what the killed program had open, and keeps
// serving; nothing it had not been asked to write appears in the files it wrote.
TEST_F(Reliability, ProgramsKilledMidWayLeaveTheVolumeWorking) {
    const std::string dir = world.makeServerDirectory("killed-programs");
    Mount m(world.url(dir));
    TempDir local("veldrin-local");
    ASSERT_EQ(::mkdir((local / "tree").c_str(), 0755), 0);
    for (int i = 0; i < 400; ++i) {
        writeWhole(local / ("tree/f" + std::to_string(i)), randomBytes(3000 + 7 * i, i), 0644);
    }
    ASSERT_EQ(run({"tar", "-cf", local / "tree.tar", "-C", local.path(), "tree"}).exitCode, 0);
    const std::string big = randomBytes(8 * 1024 * 1024, 3);
    writeWhole(local / "big", big);

    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string target = m / ("round-" + std::to_string(round));
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0) << std::strerror(errno);
        {
            Background tar({"tar", "-xf", local / "tree.tar", "-C", target});
            Background copy({"dd", "if=" + local / "big", "of=" + target + "/big", "bs=128k"});
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + 60 * round));
            ::kill(tar.pid(), SIGKILL);
            ::kill(copy.pid(), SIGKILL);
            EXPECT_TRUE(tar.wait(5s).has_value()) << "tar hung after SIGKILL";
            EXPECT_TRUE(copy.wait(5s).has_value()) << "dd hung after SIGKILL";
        }
        // The volume still serves, and what landed is a prefix of what was written.
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0) << std::strerror(errno);
        std::string partial = readWhole(target + "/big");
        EXPECT_TRUE(big.compare(0, partial.size(), partial) == 0)
            << "the killed copy's bytes differ";
        for (int i = 0; i < 400; i += 37) {
            const std::string f = target + "/tree/f" + std::to_string(i);
            if (::stat(f.c_str(), &st) != 0) continue;
            std::string got = readWhole(f);
            std::string want = randomBytes(3000 + 7 * i, i);
            EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << f;
        }
    }
    EXPECT_EQ(run({"ls", "-R", m.point()}).exitCode, 0);
}

// Writes accepted while the server has stopped answering, then the server dies: close(2) of the
// file reports the failure, and fsync before it does too. Nothing of those writes is claimed.
TEST_F(Reliability, WritesTheServerNeverAnsweredFailTheClose) {
    const std::string dir = world.makeServerDirectory("unanswered");
    Mount m(world.url(dir));
    const std::string path = m / "file";
    const std::string first = randomBytes(1024 * 1024, 11);
    const std::string more = randomBytes(2 * 1024 * 1024, 12);
    struct Case {
        const char* name;
        bool fsyncFirst;
    };
    for (const Case& c : {Case{"close", false}, Case{"fsync, then close", true}}) {
        SCOPED_TRACE(c.name);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_TRUE(pwriteAll(fd, first, 0));
        ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);

        for (pid_t p : server.sessionProcesses()) ::kill(p, SIGSTOP);
        // Accepted at once: the answers are waited for later.
        EXPECT_TRUE(pwriteAll(fd, more, static_cast<off_t>(first.size()))) << std::strerror(errno);
        server.kill();
        if (c.fsyncFirst) {
            errno = 0;
            EXPECT_EQ(::fsync(fd), -1) << "fsync claimed writes the server never answered";
            EXPECT_NE(errno, 0);
            // Reported once; close has nothing more to report.
            ::close(fd);
        } else {
            errno = 0;
            EXPECT_EQ(::close(fd), -1) << "close claimed writes the server never answered";
            EXPECT_NE(errno, 0);
        }
        server.restart();
        std::string onServer = server.readFile(dir + "/file");
        EXPECT_GE(onServer.size(), first.size());
        EXPECT_TRUE(onServer.compare(0, first.size(), first) == 0) << "the synced part changed";
    }
}

// A folder is renamed while files in it are open: the open files keep working under the new path,
// for a descriptor that wrote before the rename and one that only read before it.
TEST_F(Reliability, OpenFileSurvivesTheRenameOfItsFolder) {
    const std::string dir = world.makeServerDirectory("renamed");
    ASSERT_EQ(::mkdir(world.serverPath(dir + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::chown(world.serverPath(dir + "/d").c_str(), server.uid(), server.gid()), 0);
    ASSERT_EQ(::mkdir(world.serverPath(dir + "/d/sub").c_str(), 0755), 0);
    ASSERT_EQ(::chown(world.serverPath(dir + "/d/sub").c_str(), server.uid(), server.gid()), 0);
    server.writeFile(dir + "/d/sub/read-first", "0123456789");
    Mount m(world.url(dir));

    int writer = ::open((m / "d/written").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    ASSERT_TRUE(pwriteAll(writer, "first ", 0));
    int reader = ::open((m / "d/sub/read-first").c_str(), O_RDWR);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    EXPECT_EQ(preadAll(reader, 4, 0), "0123");

    ASSERT_EQ(::rename((m / "d").c_str(), (m / "e").c_str()), 0) << std::strerror(errno);

    ASSERT_TRUE(pwriteAll(writer, "second", 6)) << std::strerror(errno);
    ASSERT_TRUE(pwriteAll(reader, "AB", 2)) << std::strerror(errno);
    EXPECT_EQ(preadAll(writer, 100, 0), "first second");
    EXPECT_EQ(readWhole(m / "e/written"), "first second");
    EXPECT_EQ(readWhole(m / "e/sub/read-first"), "01AB456789");
    ASSERT_EQ(::close(writer), 0);
    ASSERT_EQ(::close(reader), 0);

    EXPECT_EQ(server.readFile(dir + "/e/written"), "first second");
    EXPECT_EQ(server.readFile(dir + "/e/sub/read-first"), "01AB456789");
    struct stat st {};
    EXPECT_NE(::stat(world.serverPath(dir + "/d").c_str(), &st), 0) << "the old folder came back";
    EXPECT_NE(::stat((m / "d").c_str(), &st), 0);
}

}  // namespace
}  // namespace veldrin::test::mount
