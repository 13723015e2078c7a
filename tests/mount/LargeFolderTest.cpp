// A folder of two million entries on the real sshd, listed through the kernel: the listing is
// whole, the module's memory comes back once the listing has left its cache, and a bound set
// below the folder's size fails with a clear error.
//
// The folder lives on a tmpfs of its own below the server's root, made of hard links to one empty
// file (a dentry each, no inode each), so that it is made in seconds, costs no disk and is gone at
// once with its unmount.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kEntries = 2'000'000;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads a folder with getdents (readdir), without a stat of any entry: the number of entries
// other than "." and "..", and the errno of a listing that failed (0 when it did not).
struct Count {
    long entries = 0;
    int error = 0;
};
Count countEntries(const std::string& dir) {
    Count count;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        count.error = errno;
        return count;
    }
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (e == nullptr) {
            count.error = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count.entries;
    }
    ::closedir(d);
    return count;
}

// A tmpfs on a folder below the server's root holding `kEntries` names: one empty file and hard
// links to it, named as a camera names its pictures. Unmounted (lazily) with the object.
class HugeFolder {
  public:
    HugeFolder(World& world, const std::string& name) {
        world.makeServerDirectory(name);
        path_ = world.serverPath(name);
        const std::string options =
            "mode=0755,nr_inodes=0,size=16m,uid=" + std::to_string(world.server().uid()) +
            ",gid=" + std::to_string(world.server().gid());
        if (::mount("veldrin-huge", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            throw std::runtime_error("tmpfs on " + path_ + ": " + std::strerror(errno));
        }
        mounted_ = true;
        int dir = ::open(path_.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
        char first[32];
        std::snprintf(first, sizeof first, "IMG_%07ld.JPG", 0L);
        int fd = ::openat(dir, first, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0 || ::fchown(fd, world.server().uid(), world.server().gid()) != 0) {
            throw std::runtime_error(std::string("first file: ") + std::strerror(errno));
        }
        ::close(fd);
        for (long i = 1; i < kEntries; ++i) {
            char link[32];
            std::snprintf(link, sizeof link, "IMG_%07ld.JPG", i);
            if (::linkat(dir, first, dir, link, 0) != 0) {
                throw std::runtime_error(std::string("link: ") + std::strerror(errno));
            }
        }
        ::close(dir);
    }
    ~HugeFolder() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    HugeFolder(const HugeFolder&) = delete;
    HugeFolder& operator=(const HugeFolder&) = delete;

  private:
    std::string path_;
    bool mounted_ = false;
};

// Whether this build (and so the module beside it) runs under AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

// The listing is whole through the kernel; the module holds it at a bounded cost per entry and
// gives all of it back once the listing has left the cache; a bound below the folder's size
// fails the listing with "File too large".
TEST(LargeFolder, TwoMillionEntriesListAndTheirMemoryComesBack) {
    World& world = World::get();
    auto made = Clock::now();
    HugeFolder folder(world, "two-million");
    std::cout << "made " << kEntries << " entries in " << secondsSince(made) << " s\n";

    {
        Mount m(world.url());
        ASSERT_GT(m.pid(), 0);
        struct stat st {};
        ASSERT_EQ(::stat((m / "two-million").c_str(), &st), 0);
        const long before = statusKiB(m.pid(), "VmRSS");

        auto listed = Clock::now();
        const Count count = countEntries(m / "two-million");
        const double listSeconds = secondsSince(listed);
        EXPECT_EQ(count.error, 0) << std::strerror(count.error);
        EXPECT_EQ(count.entries, kEntries);
        const long held = statusKiB(m.pid(), "VmRSS");
        const long peak = statusKiB(m.pid(), "VmHWM");
        // What the listing costs at its peak: its entries, names and indexes, and nothing kept
        // per entry beyond it (at most 512 bytes an entry). A module built with a sanitizer has
        // an allocator of its own (red zones, a quarantine of freed memory) whose figures say
        // nothing about these: there only the listing itself is checked.
        if (kSanitizedAllocator) {
            std::cout << "memory not judged: the module's allocator is the sanitizer's\n";
        } else {
            EXPECT_LT(peak - before, kEntries * 512 / 1024) << peak / 1024 << " MiB at the peak";
        }

        // A name made in the folder through the volume drops the folder's listing from the
        // cache; its memory goes back to the system once the module is idle.
        const std::string added = m / "two-million/added";
        int fd = ::open(added.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        long settled = 0;
        const bool returned = eventually(
            [&] {
                settled = statusKiB(m.pid(), "VmRSS");
                return settled < before + 64 * 1024;
            },
            kSanitizedAllocator ? 1s : 15s);
        if (!kSanitizedAllocator) {
            EXPECT_TRUE(returned) << settled / 1024 << " MiB after the listing was dropped, "
                                  << before / 1024 << " MiB before it";
        }
        std::cout << "listed in " << listSeconds << " s; module RSS " << before / 1024
                  << " MiB before, " << held / 1024 << " MiB holding the listing (peak "
                  << peak / 1024 << " MiB), " << settled / 1024 << " MiB once it was dropped\n";
        ASSERT_EQ(::unlink(added.c_str()), 0);
    }

    // A bound just below the folder's size: the listing fails with a clear error.
    Mount bounded(world.url(), {"max_entries=" + std::to_string(kEntries - 1)});
    RunResult ls = run({"ls", "-f", bounded / "two-million"}, "", englishEnvironment(), 120s);
    EXPECT_NE(ls.exitCode, 0);
    EXPECT_NE(ls.err.find("File too large"), std::string::npos) << ls.err;
    EXPECT_LT(ls.out.size(), 100u * 1024) << "no part of the listing is shown";
}

}  // namespace
}  // namespace veldrin::test::mount
