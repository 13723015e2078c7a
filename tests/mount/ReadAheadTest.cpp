// A sequential reader through the kernel over a link with a round trip of 20 ms: `cat`'s 128 KiB
// reads get every byte right, the volume keeps pieces asked for well ahead of the reader (beyond
// the kernel's own readahead), and no part of the file is asked for twice, also when the kernel
// splits its readahead into many 128 KiB requests that arrive in any order. What the server was
// asked comes from its request log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mount/MountHarness.h"

namespace veldrin::test::mount {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kFileSize = 48 * kMiB;
constexpr std::size_t kReadSize = 128 * 1024;  // what cat and cp read at a time

struct Asked {
    std::uint64_t bytes = 0;     // the lengths of every READ of the file, summed
    std::uint64_t furthest = 0;  // the end of the furthest READ
    std::size_t reads = 0;
};

// The READs of the server file `path` in a piece of the server's log.
Asked readsOf(const std::string& log, const std::string& path) {
    static const std::regex kRead(R"re(read "([^"]*)" \(handle \d+\) off (\d+) len (\d+))re");
    Asked asked;
    for (const auto& line : serverRequests(log)) {
        std::smatch m;
        if (!std::regex_search(line, m, kRead) || m[1].str() != path) continue;
        const std::uint64_t off = std::stoull(m[2].str());
        const std::uint64_t len = std::stoull(m[3].str());
        asked.bytes += len;
        asked.furthest = std::max(asked.furthest, off + len);
        ++asked.reads;
    }
    return asked;
}

TEST(ReadAhead, SequentialReadsOf128KiBOverADelayedLink) {
    World& world = World::get();
    SshServer& server = world.server();
    const std::string dir = world.makeServerDirectory("read-ahead");
    const std::string contents = randomBytes(kFileSize, 29);
    const std::string serverFile = world.serverPath(dir + "/big.bin");
    writeWhole(serverFile, contents);

    // cat and cp advise the kernel that they read sequentially, which doubles its readahead;
    // dd does not. With max_read the kernel sends its readahead as several 128 KiB requests at
    // once, and the next window's before the last of the window before are answered.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool sequentialAdvice;
    } cases[] = {
        {"the kernel's own request sizes, read as cat reads", {}, true},
        {"128 KiB kernel requests, read as cat reads", {"max_read=131072"}, true},
        {"128 KiB kernel requests, read as dd reads", {"max_read=131072"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto mark = server.logMark();
        {
            Mount m(world.delayedUrl(20, dir), c.options);
            const int fd = ::open((m / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            if (c.sequentialAdvice) {
                ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL), 0);
            }
            std::vector<char> buffer(kReadSize);
            std::size_t at = 0;
            std::size_t mismatchAt = std::string::npos;
            bool checkedAhead[2] = {false, false};
            for (;;) {
                const ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                ASSERT_GE(n, 0) << "read at " << at << ": " << std::strerror(errno);
                if (n == 0) break;
                const auto got = static_cast<std::size_t>(n);
                if (mismatchAt == std::string::npos &&
                    (at + got > contents.size() ||
                     std::memcmp(buffer.data(), contents.data() + at, got) != 0)) {
                    mismatchAt = at;
                }
                at += got;
                // Twice on the way, with the stream well under way: the server has been asked
                // for pieces further ahead of the reader than the kernel's own readahead reaches
                // (1 MiB, twice that after the sequential advice, and the next window on its
                // way). They were asked before this read returned; the server logs them once
                // they crossed the link (about 10 MiB ahead here).
                for (int i = 0; i < 2; ++i) {
                    const std::size_t point = (16 + 16 * static_cast<std::size_t>(i)) * kMiB;
                    if (checkedAhead[i] || at < point) continue;
                    checkedAhead[i] = true;
                    std::uint64_t furthest = 0;
                    const bool ahead = eventually(
                        [&] {
                            furthest = readsOf(server.logSince(mark), serverFile).furthest;
                            return furthest >= at + 6 * kMiB;
                        },
                        2s);
                    EXPECT_TRUE(ahead)
                        << "reader at " << at << ", furthest READ asked ends at " << furthest;
                }
            }
            ::close(fd);
            EXPECT_EQ(at, contents.size());
            EXPECT_EQ(mismatchAt, std::string::npos) << "first wrong block at " << mismatchAt;
            EXPECT_TRUE(checkedAhead[0] && checkedAhead[1]);
        }
        // Every piece asked for once: a stream dropped on the way (a late request taken for a
        // seek) asks again for what it had asked, and each late request read on its own waits a
        // round trip. Late requests beyond the pieces kept are allowed a little.
        const Asked asked = readsOf(server.logSince(mark), serverFile);
        EXPECT_GE(asked.bytes, kFileSize);
        EXPECT_LE(asked.bytes, kFileSize + kFileSize / 20)
            << asked.reads << " READs of " << asked.bytes << " bytes for a file of " << kFileSize;
    }
}

}  // namespace
}  // namespace veldrin::test::mount
