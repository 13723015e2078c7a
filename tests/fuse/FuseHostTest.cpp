// The FUSE host through the real kernel: an in-memory volume mounted under /tmp, driven by
// ordinary system calls. Needs root (mounting, dropping caches, unmounting).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors/Errno.h"
#include "platform/fuse/FuseHost.h"
#include "platform/log/Log.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/fuse/MemoryVolume.h"

extern char** environ;

namespace veldrin::fuse::test {
namespace {

using veldrin::test::MountEntry;
using veldrin::test::mountEntry;

using namespace std::chrono_literals;

constexpr const char* kURL = "sftp://anna@files.example:2222/srv/a,b";

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

std::string makeTempDirectory() {
    char pattern[] = "/tmp/veldrin-fuse-XXXXXX";
    char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An in-memory volume mounted through the host, served by a loop thread.
class Mount {
  public:
    explicit Mount(std::shared_ptr<MemoryVolume> volume, std::string url = kURL)
        : volume_(std::move(volume)),
          fileSystem_(std::make_shared<MemoryFileSystem>(volume_)),
          host_(fileSystem_, std::make_shared<fs::GenericURLResource>(std::move(url))),
          dir_(makeTempDirectory()) {}

    ~Mount() {
        unmount();
        host_.deactivate();
        rmdir(dir_.c_str());
    }

    ::testing::AssertionResult start(const MountOptions& options = {}) {
        if (dir_.empty()) return ::testing::AssertionFailure() << "no temporary directory";
        if (auto e = host_.probeAndLoad())
            return ::testing::AssertionFailure() << "load " << e->code();
        if (auto e = host_.activate())
            return ::testing::AssertionFailure() << "activate " << e->code();
        if (auto e = host_.mount(dir_, options))
            return ::testing::AssertionFailure() << "mount " << e->code();
        loop_ = std::thread([this] { loopResult_ = host_.loop(); });
        return ::testing::AssertionSuccess();
    }

    // Unmounts as an administrator would (never forced) and waits for the loop to end.
    void unmount() {
        if (!loop_.joinable()) return;
        for (int i = 0; i < 100 && mountEntry(dir_); ++i) {
            if (umount2(dir_.c_str(), 0) == 0) break;
            std::this_thread::sleep_for(50ms);
        }
        loop_.join();
    }

    std::string path(const std::string& relative) const { return dir_ + "/" + relative; }
    const std::string& dir() const { return dir_; }
    FuseHost& host() { return host_; }
    MemoryVolume& volume() { return *volume_; }
    MemoryFileSystem& fileSystem() { return *fileSystem_; }
    int loopResult() const { return loopResult_; }
    bool looping() const { return loop_.joinable(); }
    void joinLoop() { loop_.join(); }

  private:
    std::shared_ptr<MemoryVolume> volume_;
    std::shared_ptr<MemoryFileSystem> fileSystem_;
    FuseHost host_;
    std::string dir_;
    std::thread loop_;
    int loopResult_ = -1;
};

class FuseHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for FUSE mounts";
        volume_ = std::make_shared<MemoryVolume>();
    }
    std::shared_ptr<MemoryVolume> volume_;
};

// ---- Mount, lifecycle ----

TEST(FuseHostOptions, FsnameEscapesCommasAndBackslashesAndPassesUserOptions) {
    MountOptions options;
    options.options = {"ro", "max_read=65536"};
    EXPECT_EQ(FuseHost::mountOptionText("sftp://h/a,b\\c", options),
              "fsname=sftp://h/a\\,b\\\\c,subtype=veldrinsftp,ro,max_read=65536");
    options.subtype = "other";
    options.options.clear();
    EXPECT_EQ(FuseHost::mountOptionText("sftp://h", options), "fsname=sftp://h,subtype=other");
}

TEST_F(FuseHostTest, MountTableShowsURLAsSourceAndVeldrinSFTPAsType) {
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    auto entry = mountEntry(mount.dir());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.veldrinsftp");
    EXPECT_EQ(entry->source, kURL);  // the comma survived the option parser
    EXPECT_EQ(volume_->calls("activate"), 1);
    EXPECT_EQ(volume_->calls("mount"), 1);
    EXPECT_EQ(mount.fileSystem().probes.load(), 1);
    EXPECT_EQ(mount.fileSystem().loads.load(), 1);
}

TEST_F(FuseHostTest, UserOptionsReachTheKernelAndUnknownOnesFailTheMount) {
    {
        Mount mount(volume_);
        MountOptions options;
        options.options = {"ro"};
        ASSERT_TRUE(mount.start(options));
        auto entry = mountEntry(mount.dir());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->options.rfind("ro", 0), 0u) << entry->options;
        EXPECT_EQ(mkdir(mount.path("d").c_str(), 0755), -1);
        EXPECT_EQ(errno, EROFS);
    }
    Mount bad(std::make_shared<MemoryVolume>());
    MountOptions options;
    options.options = {"no_such_option_here"};
    EXPECT_FALSE(bad.start(options));
    EXPECT_FALSE(mountEntry(bad.dir()));
}

TEST_F(FuseHostTest, ActivationErrorIsReportedBeforeAnythingIsMounted) {
    volume_->setActivationError(err::kEAUTH);
    auto fileSystem = std::make_shared<MemoryFileSystem>(volume_);
    FuseHost host(fileSystem, std::make_shared<fs::GenericURLResource>(kURL));
    ASSERT_FALSE(host.probeAndLoad());
    auto error = host.activate();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), err::kEAUTH);
    EXPECT_TRUE(host.mount("/tmp"));  // refused: nothing active
    EXPECT_EQ(volume_->calls("mount"), 0);
}

TEST_F(FuseHostTest, UnrecognisedResourceFailsTheProbeWithEINVAL) {
    auto fileSystem = std::make_shared<MemoryFileSystem>(volume_);
    FuseHost host(fileSystem, std::make_shared<fs::GenericURLResource>("ftp://h/"));
    auto error = host.probeAndLoad();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), err::kEINVAL);
    EXPECT_EQ(fileSystem->loads.load(), 0);
}

// ---- Operations through the kernel ----

TEST_F(FuseHostTest, FilesAreReadCreatedAndWrittenThroughTheKernel) {
    volume_->addFile("docs/readme.txt", "hello world");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    // Read an existing file; attributes come from the volume.
    EXPECT_EQ(readFile(mount.path("docs/readme.txt")), "hello world");
    struct stat st {};
    ASSERT_EQ(stat(mount.path("docs/readme.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 11);
    EXPECT_EQ(st.st_ino, volume_->find("docs/readme.txt")->id);
    EXPECT_EQ(st.st_blksize, 1048576);  // the volume's I/O size
    ASSERT_EQ(stat(mount.dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, fs::kRootDirectoryItemID);

    // Create, write, reopen, append.
    int fd = open(mount.path("new.bin").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    ASSERT_EQ(pwrite(fd, "XY", 2, 10), 2);
    ASSERT_EQ(close(fd), 0);
    std::string expected = std::string("abc") + std::string(7, '\0') + "XY";
    EXPECT_EQ(volume_->contents("new.bin"), expected);
    EXPECT_EQ(volume_->find("new.bin")->mode, 0600u);
    EXPECT_EQ(open(mount.path("new.bin").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EEXIST);

    // Both fsync and a plain close reach the volume without error.
    fd = open(mount.path("docs/readme.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(volume_->calls("synchronize"), 1);
}

TEST_F(FuseHostTest, SizeModeAndTimesChangeThroughTheKernel) {
    volume_->addFile("new.bin", "abcdefgh");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    ASSERT_EQ(truncate(mount.path("new.bin").c_str(), 2), 0);
    EXPECT_EQ(volume_->contents("new.bin"), "ab");
    ASSERT_EQ(chmod(mount.path("new.bin").c_str(), 0640), 0);
    EXPECT_EQ(volume_->find("new.bin")->mode, 0640u);

    // Explicit times.
    struct timespec times[2] = {{1000, 5}, {2000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, mount.path("new.bin").c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(mount.path("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);

    // "Now" is the host's clock at the time of the call.
    struct timespec nowTimes[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    std::int64_t before = std::time(nullptr);
    ASSERT_EQ(utimensat(AT_FDCWD, mount.path("new.bin").c_str(), nowTimes, 0), 0);
    auto change = volume_->lastSetAttributes();
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->isValid(fs::attr::kModifyTime));
    EXPECT_GE(change->modifyTime().seconds, before);
    EXPECT_GE(change->accessTime().seconds, before);
}

TEST_F(FuseHostTest, DirectoriesAreMadeFilledAndRemovedThroughTheKernel) {
    volume_->addFile("new.bin", "ab");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    ASSERT_EQ(mkdir(mount.path("sub").c_str(), 0750), 0);
    EXPECT_EQ(volume_->find("sub")->type, fs::ItemType::Directory);
    EXPECT_EQ(volume_->find("sub")->mode, 0750u);
    ASSERT_EQ(rename(mount.path("new.bin").c_str(), mount.path("sub/moved.bin").c_str()), 0);
    EXPECT_EQ(volume_->contents("sub/moved.bin"), "ab");
    EXPECT_EQ(rmdir(mount.path("sub").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    ASSERT_EQ(unlink(mount.path("sub/moved.bin").c_str()), 0);
    EXPECT_FALSE(volume_->find("sub/moved.bin"));
    ASSERT_EQ(rmdir(mount.path("sub").c_str()), 0);
    EXPECT_FALSE(volume_->find("sub"));
}

TEST_F(FuseHostTest, LinksAreMadeAndFollowedAndRefusedTypesFail) {
    volume_->addFile("docs/readme.txt", "hello world");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    // Symbolic and hard links.
    ASSERT_EQ(symlink("docs/readme.txt", mount.path("link").c_str()), 0);
    char target[64] = {};
    ASSERT_EQ(readlink(mount.path("link").c_str(), target, sizeof target), 15);
    EXPECT_STREQ(target, "docs/readme.txt");
    EXPECT_EQ(readFile(mount.path("link")), "hello world");
    ASSERT_EQ(link(mount.path("docs/readme.txt").c_str(), mount.path("hard").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(mount.path("hard").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, volume_->find("docs/readme.txt")->id);
    EXPECT_EQ(st.st_nlink, 2u);

    // A type the volume refuses (the system's ENOTSUP is Linux's EOPNOTSUPP).
    EXPECT_EQ(mkfifo(mount.path("fifo").c_str(), 0644), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(FuseHostTest, CloseTellsTheVolumeWhichModesAreStillOpen) {
    auto file = volume_->addFile("f", "data");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    int reader = open(mount.path("f").c_str(), O_RDONLY);
    int writer = open(mount.path("f").c_str(), O_WRONLY);
    int both = open(mount.path("f").c_str(), O_RDWR);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    ASSERT_GE(both, 0);
    // The kernel releases a closed file in the background: wait for each before the next.
    close(writer);  // `both` still writes
    ASSERT_TRUE(waitUntil([&] { return volume_->calls("closeItem") == 1; }));
    close(both);  // only the reader is left
    ASSERT_TRUE(waitUntil([&] { return volume_->calls("closeItem") == 2; }));
    close(reader);  // nothing left
    ASSERT_TRUE(waitUntil([&] { return volume_->calls("closeItem") == 3; }));
    using M = MemoryVolume::OpenCall;
    std::vector<std::tuple<fs::ItemID, fs::OpenModes, bool>> calls;
    for (const M& c : volume_->openCalls()) calls.emplace_back(c.item, c.modes, c.close);
    const auto r = fs::open_mode::kRead, w = fs::open_mode::kWrite;
    std::vector<std::tuple<fs::ItemID, fs::OpenModes, bool>> expected = {
        {file->id, r, false},    {file->id, w, false}, {file->id, r | w, false},
        {file->id, r | w, true},  // after closing the writer: read (both) and write (both)
        {file->id, r, true},      // after closing `both`: the reader
        {file->id, 0u, true},     // fully closed
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(FuseHostTest, CreateOfANameAnotherClientJustCreatedOpensItWithoutOExcl) {
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    struct stat st {};
    // The kernel remembers the absence (negative entry) and will ask to create.
    ASSERT_EQ(stat(mount.path("raced").c_str(), &st), -1);
    ASSERT_EQ(stat(mount.path("raced-excl").c_str(), &st), -1);
    volume_->addFile("raced", "theirs");
    volume_->addFile("raced-excl", "theirs");

    EXPECT_EQ(open(mount.path("raced-excl").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    int fd = open(mount.path("raced").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    char buffer[16] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 6);
    EXPECT_STREQ(buffer, "theirs");
    close(fd);
    // With O_EXCL the kernel looks the name up again itself; without it, it trusts its negative
    // entry and asks the volume to create, which finds the name taken.
    EXPECT_EQ(volume_->calls("createItem"), 1);
}

// ---- The reply rule ----

TEST_F(FuseHostTest, SecondReplyIsIgnoredAndLogged) {
    volume_->addFile("twice", "x");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    log::Capture capture;
    volume_->setReplyMode("getAttributes", ReplyMode::Twice);
    struct stat st {};
    ASSERT_EQ(stat(mount.path("twice").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
    // The second call comes after the first has already answered the kernel.
    EXPECT_TRUE(waitUntil(
        [&] { return !capture.matching("zweite Antwort auf getAttributes verworfen").empty(); }));
    EXPECT_TRUE(waitUntil([&] { return mount.host().outstandingRequests() == 0; }));
}

TEST_F(FuseHostTest, MissingReplyAnswersTheKernelWithEIOAndIsLogged) {
    volume_->addFile("never", "x");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    log::Capture capture;
    // A dropped reply must not leave the kernel (and the caller) waiting.
    volume_->setReplyMode("getXattr", ReplyMode::Never);
    char value[16];
    EXPECT_EQ(getxattr(mount.path("never").c_str(), "user.x", value, sizeof value), -1);
    EXPECT_EQ(errno, EIO);
    volume_->setReplyMode("read", ReplyMode::Never);
    int fd = open(mount.path("never").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, value, sizeof value), -1);
    EXPECT_EQ(errno, EIO);
    close(fd);
    EXPECT_FALSE(capture.matching("keine Antwort auf getXattr").empty());
    EXPECT_FALSE(capture.matching("keine Antwort auf read").empty());
    EXPECT_TRUE(waitUntil([&] { return mount.host().outstandingRequests() == 0; }));
}

// A request whose caller is killed is answered at once, so the caller does not stay in state D
// until the volume answers. A caller that survives its signal (it has a handler) gets the
// volume's answer, not EINTR; and when it is killed afterwards (the kernel sends no second
// INTERRUPT), it is gone at once all the same.
TEST_F(FuseHostTest, KilledCallersGoAtOnceAndSurvivorsGetTheVolumesAnswer) {
    volume_->addFile("slow", "x")->xattrs["user.v"] = {'v'};
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    constexpr auto kDelay = 5s;
    volume_->setDelay("getXattr", kDelay);
    const std::string path = mount.path("slow");
    struct Case {
        const char* name;
        bool signalFirst;  // SIGUSR1, which the caller handles
        bool kill;
    };
    const Case cases[] = {{"killed", false, true},
                          {"survives a signal", true, false},
                          {"survives a signal, then killed", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        const auto started = std::chrono::steady_clock::now();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Only async-signal-safe calls: the parent runs threads.
            struct sigaction action {};
            action.sa_handler = [](int) {};
            sigaction(SIGUSR1, &action, nullptr);
            char value[8];
            long outcome[2] = {static_cast<long>(getxattr(path.c_str(), "user.v", value, 8)), 0};
            outcome[1] = errno;
            if (write(result[1], outcome, sizeof outcome) < 0) _exit(2);
            _exit(0);
        }
        close(result[1]);
        auto exitedWithin = [&](std::chrono::milliseconds limit, int& status) {
            auto end = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < end) {
                if (waitpid(child, &status, WNOHANG) == child) return true;
                std::this_thread::sleep_for(10ms);
            }
            return false;
        };
        int status = 0;
        ASSERT_FALSE(exitedWithin(500ms, status)) << "the request did not wait for the volume";
        if (c.signalFirst) {
            kill(child, SIGUSR1);
            EXPECT_FALSE(exitedWithin(500ms, status)) << "a handled signal ended the request";
        }
        if (c.kill) {
            const auto killed = std::chrono::steady_clock::now();
            kill(child, SIGKILL);
            ASSERT_TRUE(exitedWithin(3s, status));
            EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        } else {
            ASSERT_TRUE(exitedWithin(kDelay + 5s, status));
            long outcome[2] = {0, 0};
            ASSERT_EQ(read(result[0], outcome, sizeof outcome),
                      static_cast<ssize_t>(sizeof outcome));
            EXPECT_EQ(outcome[0], 1) << "errno " << outcome[1];
            EXPECT_GE(std::chrono::steady_clock::now() - started, kDelay - 500ms);
        }
        close(result[0]);
    }
    // The volume's late answers went nowhere; every request is settled.
    EXPECT_TRUE(waitUntil([&] { return mount.host().outstandingRequests() == 0; }, 10s));
}

// ---- Concurrency ----

TEST_F(FuseHostTest, ConcurrentReadsAndWritesOverlapInTheVolume) {
    constexpr int kThreads = 8;
    const std::string chunk(256 * 1024, 'r');
    for (int i = 0; i < kThreads; ++i) volume_->addFile("in" + std::to_string(i), chunk);
    for (int i = 0; i < kThreads; ++i) volume_->addFile("out" + std::to_string(i));
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->setDelay("read", 100ms);
    volume_->setDelay("write", 100ms);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            if (readFile(mount.path("in" + std::to_string(i))) != chunk) ++failures;
            int fd = open(mount.path("out" + std::to_string(i)).c_str(), O_WRONLY);
            if (fd < 0 ||
                write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                ++failures;
            if (fd >= 0) close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(volume_->contents("out" + std::to_string(i)), chunk);
    EXPECT_GE(volume_->maxConcurrent("read"), 4);
    EXPECT_GE(volume_->maxConcurrent("write"), 4);
}

TEST_F(FuseHostTest, OneSequentialReaderKeepsSeveralReadsInFlight) {
    const std::size_t size = 16u << 20;
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    volume_->addFile("big", data);
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->setDelay("read", 20ms);
    EXPECT_EQ(readFile(mount.path("big")), data);
    // Readahead runs beside the reader: the volume sees overlapping reads from one reader.
    EXPECT_GE(volume_->maxConcurrent("read"), 2);
    // As root the host raised the readahead limit: the file came in pieces of about 1 MiB,
    // not of the kernel's default 128 KiB (which would take 128 requests).
    EXPECT_LE(volume_->calls("read"), 32);
}

TEST_F(FuseHostTest, LargeWritesArriveInRequestsOfUpToOneMebibyte) {
    volume_->addFile("big");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    const std::string data(8u << 20, 'w');
    int fd = open(mount.path("big").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    EXPECT_EQ(volume_->contents("big"), data);
    EXPECT_LE(volume_->calls("write"), 8);  // 1 MiB per request
}

// ---- Enumeration ----

TEST_F(FuseHostTest, LargeDirectoryIsListedInPiecesEachEntryOnce) {
    constexpr int kEntries = 3000;
    std::set<std::string> expected;
    for (int i = 0; i < kEntries; ++i) {
        std::string name = "entry-with-a-longish-name-" + std::to_string(i);
        volume_->addFile("big/" + name);
        expected.insert(name);
    }
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->resetCounters();

    // A small getdents buffer makes the kernel ask in many pieces.
    std::multiset<std::string> seen;
    bool dot = false, dotdot = false;
    int fd = open(mount.path("big").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    alignas(8) char buffer[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        ASSERT_GE(n, 0) << strerror(errno);
        if (n == 0) break;
        for (long pos = 0; pos < n;) {
            auto* e = reinterpret_cast<struct dirent64*>(buffer + pos);
            std::string name = e->d_name;
            if (name == ".") {
                dot = true;
            } else if (name == "..") {
                dotdot = true;
            } else {
                seen.insert(name);
            }
            pos += e->d_reclen;
        }
    }
    close(fd);
    EXPECT_TRUE(dot);
    EXPECT_TRUE(dotdot);
    EXPECT_EQ(seen.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);

    auto calls = volume_->enumerateCalls();
    ASSERT_GT(calls.size(), 10u);
    EXPECT_EQ(calls.front().cookie, 0u);
    EXPECT_EQ(calls.front().verifier, 0u);
    for (std::size_t i = 1; i < calls.size(); ++i) {
        // Each continuation goes on from the previous piece (where the kernel stopped taking
        // entries) and hands back the verifier it was given.
        EXPECT_GT(calls[i].cookie, calls[i - 1].cookie) << i;
        EXPECT_LE(calls[i].cookie, calls[i - 1].cookie + calls[i - 1].packed) << i;
        EXPECT_EQ(calls[i].verifier, calls[i - 1].repliedVerifier) << i;
    }
    EXPECT_EQ(calls.back().cookie + calls.back().packed, static_cast<std::uint64_t>(kEntries));
}

// Programs copy names into NAME_MAX buffers: a name over 255 bytes that the volume lists is left
// out of the listing, and one asked for is ENAMETOOLONG before the volume hears of it.
TEST_F(FuseHostTest, NamesOverNameMaxAreLeftOutAndRefused) {
    const std::string tooLong(300, 'x');
    const std::string longest(255, 'y');
    volume_->addFile("d/short");
    volume_->addFile("d/" + tooLong);
    volume_->addFile("d/" + longest);
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mount.path("d"))) {
        names.insert(e.path().filename().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"short", longest}));
    struct stat st {};
    errno = 0;
    EXPECT_EQ(stat(mount.path("d/" + tooLong).c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    errno = 0;
    EXPECT_EQ(open(mount.path("d/" + std::string(256, 'z')).c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(stat(mount.path("d/" + longest).c_str(), &st), 0);
}

TEST_F(FuseHostTest, RewindStartsANewListingWithVerifierZero) {
    for (int i = 0; i < 5; ++i) volume_->addFile("d/f" + std::to_string(i));
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->resetCounters();
    DIR* dir = opendir(mount.path("d").c_str());
    ASSERT_NE(dir, nullptr);
    int first = 0, second = 0;
    while (readdir(dir)) ++first;
    volume_->addFile("d/late");
    rewinddir(dir);
    while (readdir(dir)) ++second;
    closedir(dir);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 8);
    auto calls = volume_->enumerateCalls();
    ASSERT_GE(calls.size(), 2u);
    int starts = 0;
    for (const auto& c : calls) {
        if (c.cookie == 0) {
            EXPECT_EQ(c.verifier, 0u);
            ++starts;
        }
    }
    EXPECT_EQ(starts, 2);
}

// ---- Forget and reclaim ----

TEST_F(FuseHostTest, ForgottenItemsAreReclaimedOnceAndTheRootNever) {
    constexpr int kFiles = 40;
    std::set<fs::ItemID> ids;
    for (int i = 0; i < kFiles; ++i) ids.insert(volume_->addFile("r/f" + std::to_string(i))->id);
    ids.insert(volume_->find("r")->id);
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    for (int i = 0; i < kFiles; ++i) {
        struct stat st {};
        ASSERT_EQ(stat(mount.path("r/f" + std::to_string(i)).c_str(), &st), 0);
    }
    EXPECT_TRUE(volume_->reclaimed().empty());
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    bool all = waitUntil([&] {
        auto r = volume_->reclaimed();
        return std::all_of(ids.begin(), ids.end(), [&](fs::ItemID id) { return r.count(id); });
    });
    EXPECT_TRUE(all);
    auto reclaimed = volume_->reclaimed();
    EXPECT_EQ(reclaimed.count(fs::kRootDirectoryItemID), 0u);
    for (fs::ItemID id : ids) EXPECT_EQ(reclaimed[id], 1) << id;

    // Looked up again, an item gets a fresh node and is reclaimed again later.
    struct stat st {};
    ASSERT_EQ(stat(mount.path("r/f0").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, volume_->find("r/f0")->id);
}

// ---- Errors ----

TEST_F(FuseHostTest, VolumeErrorsReachTheCallerAsLinuxErrno) {
    volume_->addFile("file", "content");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    struct Case {
        int code;        // the system's numbering
        int linuxErrno;  // what the system call sees
    };
    const Case cases[] = {
        {err::kENOENT, ENOENT},
        {err::kEACCES, EACCES},
        {err::kENOTSUP, EOPNOTSUPP},
        {err::kEAUTH, EACCES},
        {err::kENEEDAUTH, EACCES},
        {err::kENOTCONN, ENOTCONN},
        {err::kEHOSTUNREACH, EHOSTUNREACH},
        {err::kETIMEDOUT, ETIMEDOUT},
        {err::kENAMETOOLONG, ENAMETOOLONG},
        {err::kECONNREFUSED, ECONNREFUSED},
        {err::kECANCELED, ECANCELED},
        {err::kEDEADLK, EDEADLK},
        {err::kEAGAIN, EAGAIN},
        {err::kENOTEMPTY, ENOTEMPTY},
        {err::kEDQUOT, EDQUOT},
        {999, EIO},  // no Linux peer
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(err::name(c.code));
        // A name never looked up before, so the kernel has to ask.
        volume_->setError("lookupItem", c.code);
        struct stat st {};
        EXPECT_EQ(stat(mount.path("missing-" + std::to_string(i++)).c_str(), &st), -1);
        EXPECT_EQ(errno, c.linuxErrno);
    }
    volume_->setError("lookupItem", 0);

    // Other operations translate the same way.
    int fd = open(mount.path("file").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    volume_->setError("read", err::kEAUTH);
    char buffer[8];
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EACCES);
    volume_->setError("write", err::kENOTCONN);
    EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    close(fd);
    volume_->setError("openItem", err::kEHOSTUNREACH);
    EXPECT_EQ(open(mount.path("file").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EHOSTUNREACH);
    volume_->setError("createItem", err::kENOSPC);
    EXPECT_EQ(mkdir(mount.path("dir").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(FuseHostTest, AChangeTheVolumeDidNotTakeIsNotReportedAsDone) {
    volume_->addFile("f", "abc");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    volume_->setUnconsumedAttributes(fs::attr::kSize);
    EXPECT_EQ(truncate(mount.path("f").c_str(), 1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(chmod(mount.path("f").c_str(), 0600), 0);  // mode is consumed
}

// ---- Extended attributes ----

TEST_F(FuseHostTest, ExtendedAttributesHonourFlagsAndTheSizeProtocol) {
    volume_->addFile("x");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    const std::string p = mount.path("x");
    char buffer[64];

    EXPECT_EQ(getxattr(p.c_str(), "user.a", buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, ENODATA);  // the volume's ENOATTR
    EXPECT_EQ(listxattr(p.c_str(), buffer, sizeof buffer), 0);

    EXPECT_EQ(setxattr(p.c_str(), "user.a", "v1", 2, XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    ASSERT_EQ(setxattr(p.c_str(), "user.a", "value-one", 9, XATTR_CREATE), 0);
    EXPECT_EQ(setxattr(p.c_str(), "user.a", "v2", 2, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(setxattr(p.c_str(), "user.b", "", 0, 0), 0);  // empty value
    ASSERT_EQ(setxattr(p.c_str(), "user.c", "three", 5, 0), 0);
    ASSERT_EQ(setxattr(p.c_str(), "user.c", "3", 1, XATTR_REPLACE), 0);

    // Size probe, too small, exact.
    EXPECT_EQ(getxattr(p.c_str(), "user.a", nullptr, 0), 9);
    EXPECT_EQ(getxattr(p.c_str(), "user.a", buffer, 4), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(getxattr(p.c_str(), "user.a", buffer, 9), 9);
    EXPECT_EQ(std::string(buffer, 9), "value-one");
    EXPECT_EQ(getxattr(p.c_str(), "user.b", buffer, sizeof buffer), 0);
    ASSERT_EQ(getxattr(p.c_str(), "user.c", buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], '3');

    const std::string names("user.a\0user.b\0user.c\0", 21);
    EXPECT_EQ(listxattr(p.c_str(), nullptr, 0), 21);
    EXPECT_EQ(listxattr(p.c_str(), buffer, 10), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(listxattr(p.c_str(), buffer, sizeof buffer), 21);
    EXPECT_EQ(std::string(buffer, 21), names);

    ASSERT_EQ(removexattr(p.c_str(), "user.b"), 0);
    EXPECT_EQ(removexattr(p.c_str(), "user.b"), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(listxattr(p.c_str(), buffer, sizeof buffer), 14);
}

// ---- Volume statistics ----

TEST_F(FuseHostTest, StatfsReportsBlockSizeAndNameLengthWithoutVolumeSizes) {
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());
    struct statvfs st {};
    ASSERT_EQ(statvfs(mount.dir().c_str(), &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_frsize, 4096u);
    EXPECT_EQ(st.f_namemax, 255u);
    EXPECT_EQ(st.f_blocks, 0u);
}

// ---- Rename ----

TEST_F(FuseHostTest, RenameOverAnExistingItemNamesItAndHonoursTheFlags) {
    auto source = volume_->addFile("a", "new");
    auto target = volume_->addFile("b", "old");
    volume_->addFile("c", "c");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    EXPECT_EQ(renameat2(AT_FDCWD, mount.path("a").c_str(), AT_FDCWD, mount.path("b").c_str(),
                        RENAME_NOREPLACE),
              -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(renameat2(AT_FDCWD, mount.path("a").c_str(), AT_FDCWD, mount.path("b").c_str(),
                        RENAME_EXCHANGE),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(volume_->contents("b"), "old");

    ASSERT_EQ(rename(mount.path("a").c_str(), mount.path("b").c_str()), 0);
    EXPECT_EQ(volume_->contents("b"), "new");
    EXPECT_FALSE(volume_->find("a"));
    auto calls = volume_->renameCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().item, source->id);
    EXPECT_EQ(calls.back().overItem, target->id);

    // Without a target no item is passed; NOREPLACE to a free name works.
    ASSERT_EQ(renameat2(AT_FDCWD, mount.path("c").c_str(), AT_FDCWD, mount.path("d").c_str(),
                        RENAME_NOREPLACE),
              0);
    calls = volume_->renameCalls();
    EXPECT_EQ(calls.back().overItem, 0u);
    EXPECT_EQ(calls.back().destinationName, "d");
}

// ---- Names the kernel holds ----

// Mounts with long kernel cache lifetimes, so that the kernel does not look a name up again on
// its own while a test runs: every lookupItem the volume counts then comes from the host.
class NamesTest : public FuseHostTest {
  protected:
    ::testing::AssertionResult start(Mount& mount) {
        mount.host().setCacheTimeouts({60.0, 60.0, 60.0});
        return mount.start();
    }
    static int listAll(const std::string& path) {
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) return -1;
        int count = 0;
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
        return count;
    }
};

TEST_F(NamesTest, UnlinkRmdirAndRenameOfANameTheKernelGotDoNotLookItUpAgain) {
    constexpr int kListed = 20;
    for (int i = 0; i < kListed; ++i) volume_->addFile("listed/f" + std::to_string(i));
    volume_->addFile("looked/file");
    volume_->addDirectory("looked/dir");
    auto source = volume_->addFile("looked/a", "new");
    auto target = volume_->addFile("looked/b", "old");
    Mount mount(volume_);
    ASSERT_TRUE(start(mount));
    auto path = [&](const std::string& relative) { return mount.path(relative); };
    struct stat st {};

    struct Case {
        const char* what;
        std::function<void()> give;  // how the kernel got the name
        std::function<int()> act;    // 0 on success
        int lookups;                 // the kernel's own: it always checks a rename target again
        int removals;
        int renames;
    };
    const Case cases[] = {
        {"unlink after a lookup", [&] { stat(path("looked/file").c_str(), &st); },
         [&] { return unlink(path("looked/file").c_str()); }, 0, 1, 0},
        {"rmdir after a lookup", [&] { stat(path("looked/dir").c_str(), &st); },
         [&] { return rmdir(path("looked/dir").c_str()); }, 0, 1, 0},
        {"rename over an existing name after lookups",
         [&] {
             stat(path("looked/a").c_str(), &st);
             stat(path("looked/b").c_str(), &st);
         },
         [&] { return rename(path("looked/a").c_str(), path("looked/b").c_str()); }, 1, 0, 1},
        {"unlink after a listing", [&] { EXPECT_EQ(listAll(path("listed")), kListed + 2); },
         [&] {
             int failed = 0;
             for (int i = 0; i < kListed; ++i)
                 failed += unlink(path("listed/f" + std::to_string(i)).c_str()) != 0;
             return failed;
         },
         0, kListed, 0},
        {"unlink after create",
         [&] {
             int fd = open(path("created").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
             EXPECT_GE(fd, 0);
             close(fd);
         },
         [&] { return unlink(path("created").c_str()); }, 0, 1, 0},
        {"rmdir after mkdir", [&] { EXPECT_EQ(mkdir(path("made").c_str(), 0755), 0); },
         [&] { return rmdir(path("made").c_str()); }, 0, 1, 0},
    };
    std::vector<MemoryVolume::RenameCall> renames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.give();
        volume_->resetCounters();
        ASSERT_EQ(c.act(), 0) << strerror(errno);
        EXPECT_EQ(volume_->calls("lookupItem"), c.lookups);
        EXPECT_EQ(volume_->calls("removeItem"), c.removals);
        EXPECT_EQ(volume_->calls("renameItem"), c.renames);
        for (const auto& call : volume_->renameCalls()) renames.push_back(call);
    }
    for (const char* gone :
         {"looked/file", "looked/dir", "looked/a", "listed/f0", "created", "made"}) {
        EXPECT_FALSE(volume_->find(gone)) << gone;
    }
    EXPECT_TRUE(volume_->find("listed"));
    EXPECT_EQ(volume_->contents("looked/b"), "new");
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0].item, source->id);
    EXPECT_EQ(renames[0].overItem, target->id);  // the replaced item still reaches the volume
}

TEST_F(NamesTest, ANameChangedBehindTheKernelsBackOrNotRememberedIsLookedUp) {
    volume_->addFile("recreated", "old");
    volume_->addFile("moved", "old");
    volume_->addFile("first", "linked");
    Mount mount(volume_);
    ASSERT_TRUE(start(mount));
    struct stat st {};
    for (const char* name : {"recreated", "moved", "first"})
        ASSERT_EQ(stat(mount.path(name).c_str(), &st), 0) << name;
    ASSERT_EQ(stat(mount.path("to").c_str(), &st), -1);  // the kernel keeps the absence

    // Another client removed the names and created them again: the kernel's entries still
    // name the old items.
    auto recreated = volume_->addFile("recreated", "new");
    auto moved = volume_->addFile("moved", "new");
    ASSERT_NE(stat(mount.path("recreated").c_str(), &st), -1);
    EXPECT_NE(st.st_ino, recreated->id);  // still cached

    volume_->resetCounters();
    ASSERT_EQ(unlink(mount.path("recreated").c_str()), 0) << strerror(errno);
    EXPECT_FALSE(volume_->find("recreated"));
    EXPECT_EQ(volume_->calls("lookupItem"), 1);

    ASSERT_EQ(rename(mount.path("moved").c_str(), mount.path("to").c_str()), 0) << strerror(errno);
    EXPECT_EQ(volume_->contents("to"), "new");
    EXPECT_FALSE(volume_->find("moved"));
    auto calls = volume_->renameCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().item, moved->id);

    // A hard link: the host keeps one name per item, the last one handed out. The other name
    // is looked up, and both are removed.
    ASSERT_EQ(link(mount.path("first").c_str(), mount.path("second").c_str()), 0);
    volume_->resetCounters();
    ASSERT_EQ(unlink(mount.path("first").c_str()), 0) << strerror(errno);
    EXPECT_EQ(volume_->calls("lookupItem"), 1);
    ASSERT_EQ(unlink(mount.path("second").c_str()), 0) << strerror(errno);
    EXPECT_EQ(volume_->calls("lookupItem"), 1);
    EXPECT_FALSE(volume_->find("first"));
    EXPECT_FALSE(volume_->find("second"));
    EXPECT_EQ(volume_->calls("removeItem"), 2);
}

// ---- Unmounting ----

TEST_F(FuseHostTest, BusyUnmountFailsAndALaterOneDeactivatesOnce) {
    volume_->addDirectory("work");
    Mount mount(volume_);
    ASSERT_TRUE(mount.start());

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A process whose working directory is on the volume.
        if (chdir((mount.dir() + "/work").c_str()) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);

    EXPECT_EQ(umount2(mount.dir().c_str(), 0), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(mountEntry(mount.dir()));
    struct stat st {};
    EXPECT_EQ(stat((mount.dir() + "/work").c_str(), &st), 0);  // still served
    EXPECT_EQ(volume_->calls("deactivate"), 0);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(umount2(mount.dir().c_str(), 0), 0);
    mount.joinLoop();
    EXPECT_EQ(mount.loopResult(), 0);
    EXPECT_FALSE(mountEntry(mount.dir()));
    mount.host().deactivate();
    mount.host().deactivate();
    EXPECT_EQ(volume_->calls("unmount"), 1);
    EXPECT_EQ(volume_->calls("deactivate"), 1);
    EXPECT_EQ(mount.fileSystem().unloads.load(), 1);
}

// Runs the host as a process of its own and ends it with a signal.
class HostProcess {
  public:
    // `prefix`: words put before the host's command line (to run it as another user);
    // `flags`: options of the host.
    HostProcess(const std::string& mountPoint, const std::string& url,
                std::vector<std::string> prefix = {}, std::vector<std::string> flags = {}) {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);  // only standard output holds it
        words_ = prefix;
        words_.push_back(VELDRIN_FUSE_MEMHOST);
        words_.insert(words_.end(), flags.begin(), flags.end());
        words_.push_back(mountPoint);
        words_.push_back(url);
        std::vector<char*> argv;
        for (auto& w : words_) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = fdopen(out[0], "r");
    }
    ~HostProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_) fclose(output_);
    }
    std::string line() {
        char buffer[256];
        if (!output_ || !fgets(buffer, sizeof buffer, output_)) return {};
        std::string s = buffer;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    pid_t pid() const { return pid_; }

  private:
    std::vector<std::string> words_;
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

// A thread of `pid` other than its main thread that does not block `signal` (a thread of the
// volume, as the module's network thread would be).
pid_t otherThread(pid_t pid, int signal) {
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(base.c_str());
    pid_t found = -1;
    while (dirent* e = tasks ? readdir(tasks) : nullptr) {
        pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid <= 0 || tid == pid) continue;
        std::ifstream status(base + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
            if (!(blocked & (1ull << (signal - 1)))) found = tid;
        }
    }
    if (tasks) closedir(tasks);
    return found;
}

TEST_F(FuseHostTest, TerminationSignalsUnmountAndDeactivateCleanly) {
    struct Case {
        int signal;
        bool toOtherThread;  // delivered to a thread that does not run the loop
    };
    for (Case c :
         {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.toOtherThread ? " to a worker" : ""));
        std::string dir = makeTempDirectory();
        HostProcess process(dir, kURL);
        ASSERT_GT(process.pid(), 0);
        ASSERT_EQ(process.line(), "mounted");
        auto entry = mountEntry(dir);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->type, "fuse.veldrinsftp");
        EXPECT_EQ(readFile(dir + "/hello.txt"), "hello");

        if (c.toOtherThread) {
            // Let the connection go idle, so that no request wakes the loop by chance.
            std::this_thread::sleep_for(300ms);
            pid_t tid = otherThread(process.pid(), c.signal);
            ASSERT_GT(tid, 0);
            ASSERT_EQ(syscall(SYS_tgkill, process.pid(), tid, c.signal), 0);
        } else {
            kill(process.pid(), c.signal);
        }
        auto signalled = std::chrono::steady_clock::now();
        EXPECT_EQ(process.line(), "loop 0");
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);  // not by chance later
        EXPECT_EQ(process.line(), "activate 1 deactivate 1 mount 1 unmount 1 unload 1");
        int status = process.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(mountEntry(dir));
        rmdir(dir.c_str());
    }
}

TEST_F(FuseHostTest, TerminationWhileBusyDetachesTheMountWithoutForce) {
    std::string dir = makeTempDirectory();
    HostProcess process(dir, kURL);
    ASSERT_GT(process.pid(), 0);
    ASSERT_EQ(process.line(), "mounted");
    int fd = open((dir + "/hello.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.line(), "loop 0");
    EXPECT_EQ(process.line(), "activate 1 deactivate 1 mount 1 unmount 1 unload 1");
    process.wait();
    EXPECT_FALSE(mountEntry(dir));  // detached from the tree although a file was open
    char c;
    EXPECT_EQ(pread(fd, &c, 1, 0), -1);  // the connection is gone
    EXPECT_EQ(errno, ENOTCONN);
    close(fd);
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace veldrin::fuse::test

namespace veldrin::fuse::test {
namespace {

TEST_F(FuseHostTest, DetachedHostKeepsServingOutsideTheCallersSession) {
    std::string dir = makeTempDirectory();
    HostProcess process(dir, kURL, {}, {"--detach"});
    ASSERT_GT(process.pid(), 0);
    ASSERT_EQ(process.line(), "mounted");
    EXPECT_EQ(process.line(), "");  // standard output now goes to /dev/null
    EXPECT_EQ(getsid(process.pid()), process.pid());
    char cwd[PATH_MAX] = {};
    ASSERT_GT(
        readlink(("/proc/" + std::to_string(process.pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1),
        0);
    EXPECT_STREQ(cwd, "/");
    EXPECT_EQ(readFile(dir + "/hello.txt"), "hello");
    kill(process.pid(), SIGTERM);
    int status = process.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(mountEntry(dir));
    rmdir(dir.c_str());
}

TEST_F(FuseHostTest, AnOrdinaryUserMountsThroughFusermount) {
    struct stat device {};
    if (stat("/dev/fuse", &device) != 0 || (device.st_mode & 0006) != 0006)
        GTEST_SKIP() << "/dev/fuse is not open to ordinary users";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    const uid_t nobody = 65534;
    std::string dir = makeTempDirectory();
    ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};
    HostProcess process(dir, kURL, asNobody);
    ASSERT_GT(process.pid(), 0);
    ASSERT_EQ(process.line(), "mounted");
    auto entry = mountEntry(dir);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, "fuse.veldrinsftp");
    EXPECT_EQ(entry->source, kURL);  // the comma survived fusermount3 as well
    EXPECT_NE(entry->superOptions.find("user_id=65534"), std::string::npos);

    // The user unmounts it the ordinary way.
    pid_t unmounter = -1;
    std::vector<std::string> words = asNobody;
    words.insert(words.end(), {"fusermount3", "-u", dir});
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&unmounter, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    waitpid(unmounter, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(process.line(), "loop 0");
    EXPECT_EQ(process.line(), "activate 1 deactivate 1 mount 1 unmount 1 unload 1");
    process.wait();
    EXPECT_FALSE(mountEntry(dir));
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace veldrin::fuse::test
