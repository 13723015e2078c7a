// The FUSE host through the real kernel: an in-memory volume mounted under /tmp, driven by
// ordinary system calls. What the test files share: a mount of the host on a temporary folder and
// the fixture that skips without root (mounting, dropping caches, unmounting need it).
#pragma once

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

// POSIX leaves this declaration to the program; posix_spawnp() is given it as the child's
// environment.
extern char** environ;

namespace veldrin::fuse::test {

using veldrin::test::MountEntry;
using veldrin::test::mountEntry;

using namespace std::chrono_literals;

// Holds a comma, the separator of mount options, so a mount with it shows whether the source is
// escaped.
constexpr const char* kURL = "sftp://anna@files.example:2222/srv/a,b";

// Asks every 20 ms and once more after the deadline, so a condition met during the last sleep
// still counts.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// mkdtemp() writes the name into its argument, hence the array and not a literal. Gives an empty
// string on failure, which Mount::start() reports.
inline std::string makeTempDirectory() {
    char pattern[] = "/tmp/veldrin-fuse-XXXXXX";
    char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

inline std::string readFile(const std::string& path) {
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

    // The order matters: the unmount ends the loop thread, deactivation follows a finished loop,
    // and rmdir() works only on a folder that is no longer a mount point.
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
        // loopResult_ is a plain int written by this thread, so read it only after a join; it is
        // -1 until loop() returns. If a step above fails, no thread starts and unmount() returns
        // at once.
        loop_ = std::thread([this] { loopResult_ = host_.loop(); });
        return ::testing::AssertionSuccess();
    }

    // Unmounts as an administrator would (never forced) and waits for the loop to end.
    void unmount() {
        if (!loop_.joinable()) return;
        // Tries for about 5 s, 100 times 50 ms, while the unmount is refused. It also stops when
        // the mount has gone by other means.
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
    err::Code loopResult() const { return loopResult_; }
    bool looping() const { return loop_.joinable(); }
    void joinLoop() { loop_.join(); }

  private:
    std::shared_ptr<MemoryVolume> volume_;
    std::shared_ptr<MemoryFileSystem> fileSystem_;
    FuseHost host_;
    std::string dir_;
    std::thread loop_;
    err::Code loopResult_{-1};
};

// Without root the skip in SetUp() keeps the test body from running, and volume_ stays null. Each
// test gets its own fixture object and so a fresh volume.
class FuseHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for FUSE mounts";
        volume_ = std::make_shared<MemoryVolume>();
    }
    std::shared_ptr<MemoryVolume> volume_;
};

}  // namespace veldrin::fuse::test
