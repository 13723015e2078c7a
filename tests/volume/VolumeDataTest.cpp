// The volume's data against the real server: reads and writes as they go over the wire, many
// threads at once, and the extended attributes kept in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/errors/Errno.h"
#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/Keychain.h"
#include "tests/fixtures/SshServer.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/volume/VolumeTestSupport.h"

namespace veldrin::test {
namespace {

// ---- Read and write -----------------------------------------------------------------------------

TEST_F(VolumeTest, ReadsAtTheEndOfTheFile) {
    put("x", "0123456789");
    NodePtr x = find("x");
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        std::string bytes;
    };
    const Case cases[] = {
        {0, 10, "0123456789"}, {8, 5, "89"}, {10, 5, ""}, {1000, 5, ""}, {0, 4, "0123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto read = h().read(x, c.offset, c.length);
        EXPECT_EQ(read.code(), err::Code{});
        EXPECT_EQ(read.count, c.bytes.size());
        EXPECT_EQ(read.bytes, c.bytes);
    }
}

TEST_F(VolumeTest, ReadOfLengthZeroOpensWithoutReading) {
    put("x", "abc");
    NodePtr x = find("x");
    auto mark = server().logMark();
    auto read = h().read(x, 0, 0);
    auto log = server().logSince(mark);
    EXPECT_EQ(read.code(), err::Code{});
    EXPECT_EQ(read.count, 0u);
    EXPECT_EQ(requestCount(log, "open"), 1) << describe(requestsIn(log));
    EXPECT_EQ(requestCount(log, "read"), 0) << describe(requestsIn(log));
    EXPECT_EQ(h().connection().handleWritable(path("x")), false);
}

TEST_F(VolumeTest, LargeReadAsksAgainUntilItHasAll) {
    const std::size_t mib = 1024 * 1024;
    const std::string content = testBytes(3 * mib + 1000, 7);
    put("big", content);
    NodePtr big = find("big");
    auto mark = server().logMark();
    auto read = h().read(big, 0, 3 * mib);
    auto log = server().logSince(mark);
    ASSERT_EQ(read.code(), err::Code{});
    EXPECT_EQ(read.count, 3 * mib);
    EXPECT_TRUE(read.bytes == content.substr(0, 3 * mib)) << "bytes differ";
    auto reads = transfersIn(log, "read");
    // The range goes out as READs of at most 261120 bytes (what OpenSSH answers at most, and
    // never more than 1 MiB), each starting where the one before it ends.
    EXPECT_EQ(reads.size(), (3 * mib + sftp::Client::kReadPiece - 1) / sftp::Client::kReadPiece);
    std::uint64_t next = 0;
    for (const auto& r : reads) {
        EXPECT_EQ(r.offset, next);
        EXPECT_EQ(r.length, std::min<std::uint64_t>(3 * mib - r.offset, sftp::Client::kReadPiece));
        next = r.offset + r.length;
    }
    EXPECT_EQ(next, 3 * mib);

    // A read across the end gives what there is.
    auto tail = h().read(big, 3 * mib, 3 * mib);
    EXPECT_EQ(tail.code(), err::Code{});
    EXPECT_EQ(tail.count, 1000u);
    EXPECT_TRUE(tail.bytes == content.substr(3 * mib));
}

TEST_F(VolumeTest, ReadGoesOnWhenAWriteReopensTheFile) {
    const std::size_t mib = 1024 * 1024;
    const std::string content = testBytes(3 * mib + 1000, 11);
    put("big", content);
    NodePtr big = find("big");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(codeOf(h().closeItem(big, 0)), err::Code{});
        // A long read on the read-only file, and a write (outside the range read) that needs the
        // path open for writing while the read is under way.
        std::optional<ReadReply> read;
        std::thread reader([&] { read = h().read(big, 0, static_cast<std::int64_t>(3 * mib)); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!h().connection().handleWritable(path("big")) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        auto written = h().write(big, static_cast<std::int64_t>(3 * mib + 10), "!");
        reader.join();
        EXPECT_EQ(written.code(), err::Code{});
        ASSERT_TRUE(read);
        EXPECT_EQ(read->code(), err::Code{});
        EXPECT_EQ(read->count, 3 * mib);
        EXPECT_TRUE(read->bytes == content.substr(0, 3 * mib))
            << firstDifference(read->bytes, content.substr(0, 3 * mib));
    }
}

TEST_F(VolumeTest, WriteToAMissingFileCreatesNothing) {
    put("x", "12345");
    NodePtr x = find("x");
    ::unlink(path("x").c_str());
    auto written = h().write(x, 0, "new");
    EXPECT_EQ(written.code(), err::kENOENT);
    EXPECT_EQ(written.count, 0u);
    EXPECT_FALSE(fsys::exists(path("x")));
    EXPECT_EQ(h().log().matching("Schreiben " + path("x") + ": ").size(), 1u);
    EXPECT_EQ(h().getAttributes(x).attributes->size(), 5u) << "the cached size stays";
}

TEST_F(VolumeTest, WriteAfterReadReopensForWriting) {
    put("x", "abcdef");
    NodePtr x = find("x");
    auto mark = server().logMark();
    ASSERT_EQ(h().read(x, 0, 3).bytes, "abc");
    EXPECT_EQ(h().connection().handleWritable(path("x")), false);
    ASSERT_EQ(h().write(x, 0, "XY").count, 2u);
    EXPECT_EQ(h().connection().handleWritable(path("x")), true);
    auto log = server().logSince(mark);
    EXPECT_EQ(linesWith(log, ": open flags 1"), 1) << log;
    EXPECT_EQ(linesWith(log, ": open flags 3"), 1) << log;
    EXPECT_EQ(linesWith(log, "close \"" + path("x") + "\""), 1) << "the read-only file is closed";

    // Reads after the write use the writable file.
    mark = server().logMark();
    EXPECT_EQ(h().read(x, 0, 10).bytes, "XYcdef");
    EXPECT_EQ(requestCount(server().logSince(mark), "open"), 0);
    EXPECT_EQ(h().connection().handleCount(), 1u);
}

TEST_F(VolumeTest, WritesGrowTheCachedSize) {
    put("x", "0123456789");
    NodePtr x = find("x");
    auto mark = server().logMark();
    struct Case {
        std::int64_t offset;
        std::string bytes;
        std::uint64_t size;
    };
    const Case cases[] = {{8, "abcde", 13}, {0, "xyz", 13}, {13, "", 13}, {20, "!", 21}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto written = h().write(x, c.offset, c.bytes);
        EXPECT_EQ(written.code(), err::Code{});
        EXPECT_EQ(written.count, c.bytes.size());
        EXPECT_EQ(h().getAttributes(x).attributes->size(), c.size);
    }
    EXPECT_EQ(codeOf(h().flushItem(x)), err::Code{});
    EXPECT_EQ(requestCount(server().logSince(mark), "stat"), 0);
    EXPECT_EQ(onDisk(path("x")), std::string("xyz34567abcde") + std::string(7, '\0') + "!");
}

TEST_F(VolumeTest, LookupFromAFreshListingKeepsWhatAWriteOrChangeDid) {
    put("x", "0123456789");
    put("y", "0123456789");
    ASSERT_EQ(h().enumerate(root(), 0, 0).code(), err::Code{});
    NodePtr x = find("x");
    NodePtr y = find("y");
    ASSERT_EQ(h().write(x, 10, "abcde").code(), err::Code{});
    fs::SetAttributesRequest truncate;
    truncate.setSize(0);
    ASSERT_EQ(h().setAttributes(y, truncate).code(), err::Code{});

    // Looked up again while the listing fetched before is still fresh.
    auto again = h().lookup(root(), "x");
    ASSERT_EQ(again.node, x);
    EXPECT_EQ(h().getAttributes(x).attributes->size(), 15u) << "the size the write left";
    ASSERT_EQ(h().lookup(root(), "y").node, y);
    EXPECT_EQ(h().getAttributes(y).attributes->size(), 0u) << "the size the change left";
    EXPECT_EQ(h().read(x, 0, 100).bytes, "0123456789abcde");

    // Nor does the continuation of an enumeration that began before the write.
    auto first = h().enumerate(root(), 0, 0, 1);
    ASSERT_EQ(first.entries.size(), 1u);
    NodePtr later = first.entries[0].name == "x" ? y : x;
    ASSERT_EQ(h().write(later, 100, "z").code(), err::Code{});
    auto rest = h().enumerate(root(), 1, first.verifier);
    ASSERT_EQ(rest.code(), err::Code{});
    ASSERT_EQ(rest.entries.size(), 1u);
    EXPECT_EQ(rest.entries[0].item, later);
    EXPECT_EQ(h().getAttributes(later).attributes->size(), 101u);
}

// A write is answered once its WRITEs are sent; they go out as pieces at consecutive offsets,
// and the flush of a close waits for every answer.
TEST_F(VolumeTest, WritesGoOutInPiecesAndTheFlushWaitsForThem) {
    put("x", "");
    NodePtr x = find("x");
    const std::size_t piece = sftp::WriteBehind::kPiece;
    const std::string content = testBytes(3 * piece + 4000, 3);
    auto mark = server().logMark();
    auto written = h().write(x, 5, content);
    ASSERT_EQ(written.code(), err::Code{});
    EXPECT_EQ(written.count, content.size());
    ASSERT_EQ(codeOf(h().flushItem(x)), err::Code{});
    auto log = server().logSince(mark);
    auto writes = transfersIn(log, "write");
    ASSERT_EQ(writes.size(), 4u) << log;
    const std::uint64_t lengths[] = {piece, piece, piece, 4000};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[i].offset, 5 + piece * i);
        EXPECT_EQ(writes[i].length, lengths[i]);
    }
    EXPECT_TRUE(onDisk(path("x")) == std::string(5, '\0') + content);
}

// The writes in flight are shared by the volume's files: with the server frozen, a file written
// alone has its full allowance unanswered, and files that start beside it get an equal share of
// the volume's budget instead of an allowance each. Every byte lands once the server goes on.
TEST_F(VolumeTest, WritesInFlightAreSharedByTheVolumesFiles) {
    constexpr std::size_t kChunk = 256 * 1024;
    // Below the size at which a file is spread over the channels (a change of lanes waits for
    // the writes under way): the chunks go round the first 4 MiB again and again.
    constexpr std::size_t kRound = 16;
    constexpr std::size_t kChunks = 48;
    static_assert(kRound * kChunk <= sftp::OpenFiles::kSpreadFrom);
    constexpr std::size_t kFiles = 4;
    std::vector<NodePtr> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
        auto created = h().create(root(), "f" + std::to_string(i));
        ASSERT_EQ(created.code(), err::Code{});
        files.push_back(created.node);
    }
    auto chunk = [](std::size_t file, std::size_t n) {
        return testBytes(kChunk, static_cast<unsigned>(file * 100 + n));
    };
    std::atomic<std::size_t> accepted[kFiles] = {};
    std::atomic<bool> failed{false};
    auto writer = [&](std::size_t file) {
        for (std::size_t n = 0; n < kChunks; ++n) {
            if (h().write(files[file], static_cast<std::int64_t>((n % kRound) * kChunk),
                          chunk(file, n))
                    .code() != err::Code{}) {
                failed = true;
                return;
            }
            accepted[file] += kChunk;
        }
    };
    // Waits until no file's accepted bytes grow for a second (the writers wait for answers that
    // do not come), 15 s at most.
    auto settled = [&] {
        std::size_t before = 0;
        for (int still = 0, polls = 0; still < 10 && polls < 150; ++polls) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::size_t now = 0;
            for (auto& a : accepted) now += a;
            still = now == before ? still + 1 : 0;
            before = now;
        }
    };
    constexpr std::size_t kAlone = sftp::WriteBehind::kMaxInFlight;
    constexpr std::size_t kShare = sftp::WriteBudget::kVolumeInFlight / kFiles;

    auto frozen = server().sessionProcesses();
    for (pid_t p : frozen) ::kill(p, SIGSTOP);
    std::vector<std::thread> writers;
    writers.emplace_back(writer, 0);
    settled();
    const std::size_t alone = accepted[0];
    // The others start with one small write each, so that all of them count as writing before
    // any sends more; then all write at once.
    for (std::size_t i = 1; i < kFiles; ++i) {
        ASSERT_EQ(h().write(files[i], 0, "x").code(), err::Code{});
    }
    for (std::size_t i = 1; i < kFiles; ++i) writers.emplace_back(writer, i);
    settled();
    std::size_t beside[kFiles] = {};
    for (std::size_t i = 0; i < kFiles; ++i) beside[i] = accepted[i];
    for (pid_t p : frozen) ::kill(p, SIGCONT);
    for (auto& t : writers) t.join();

    EXPECT_LE(alone, kAlone);
    EXPECT_GT(alone, kAlone - kChunk);
    for (std::size_t i = 1; i < kFiles; ++i) {
        SCOPED_TRACE("file " + std::to_string(i));
        EXPECT_LT(beside[i], kShare);
        EXPECT_GE(beside[i], kShare - kChunk);
    }
    EXPECT_EQ(beside[0], alone) << "the first file waits for its own answers only";
    ASSERT_FALSE(failed);
    for (std::size_t i = 0; i < kFiles; ++i) {
        ASSERT_EQ(codeOf(h().flushItem(files[i])), err::Code{});
        std::string expected;
        for (std::size_t n = kChunks - kRound; n < kChunks; ++n) expected += chunk(i, n);
        EXPECT_TRUE(onDisk(path("f" + std::to_string(i))) == expected) << "file " << i;
    }
}

TEST_F(VolumeTest, OpenAndCloseOfItems) {
    put("x", "abc");
    NodePtr x = find("x");
    auto mark = server().logMark();
    EXPECT_EQ(codeOf(h().openItem(x, fs::open_mode::kRead | fs::open_mode::kWrite)), err::Code{});
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty()) << "nothing is opened yet";

    ASSERT_EQ(h().read(x, 0, 3).code(), err::Code{});
    mark = server().logMark();
    EXPECT_EQ(codeOf(h().closeItem(x, fs::open_mode::kRead)), err::Code{});
    EXPECT_EQ(h().connection().handleCount(), 1u) << "a mode is still open";
    EXPECT_EQ(requestCount(server().logSince(mark), "close"), 0);
    EXPECT_EQ(codeOf(h().closeItem(x, 0)), err::Code{});
    EXPECT_EQ(h().connection().handleCount(), 0u);
    afterEverythingSent();
    EXPECT_EQ(linesWith(server().logSince(mark), "close \"" + path("x") + "\""), 1);
}

TEST_F(VolumeTest, SymbolicLinksAreMadeHardLinksRefused) {
    put("x", "abc");
    NodePtr x = find("x");
    auto made = h().createSymbolicLink(root(), "l", "x");
    ASSERT_EQ(made.code(), err::Code{});
    ASSERT_TRUE(made.node);
    EXPECT_EQ(fsys::read_symlink(path("l")), "x") << "the server's order of SYMLINK's paths";
    EXPECT_EQ(h().volume().fsAttributes(*made.node).type(), fs::ItemType::SymbolicLink);
    EXPECT_EQ(h().readSymbolicLink(made.node).name->bytes(), "x");
    EXPECT_EQ(h().createSymbolicLink(root(), "l", "y").code(), err::kEEXIST);
    EXPECT_EQ(fsys::read_symlink(path("l")), "x");

    auto mark = server().logMark();
    auto link = h().createLink(x, "hard", root());
    EXPECT_EQ(link.code(), err::kENOTSUP);
    EXPECT_FALSE(link.name);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());
    EXPECT_EQ(namesIn(directory_), (std::set<std::string>{"x", "l"}));
}

// ---- Concurrency --------------------------------------------------------------------------------

TEST_F(VolumeTest, ManyThreadsReadAndWriteEveryByteChecked) {
    constexpr int kThreads = 8;
    constexpr std::size_t kOwnSize = 200 * 1024;
    constexpr std::size_t kChunk = 20 * 1024;
    constexpr std::size_t kRegion = 40 * 1024;  // ten pieces of 4 KiB
    put("shared", std::string(kThreads * kRegion, '.'));
    for (int i = 0; i < kThreads; ++i) put("own" + std::to_string(i), "");
    NodePtr shared = find("shared");
    std::vector<NodePtr> own;
    for (int i = 0; i < kThreads; ++i) own.push_back(find("own" + std::to_string(i)));

    std::vector<std::string> ownContent, regionContent;
    for (int i = 0; i < kThreads; ++i) {
        ownContent.push_back(testBytes(kOwnSize, 100 + static_cast<unsigned>(i)));
        regionContent.push_back(testBytes(kRegion, 200 + static_cast<unsigned>(i)));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const auto base = static_cast<std::int64_t>(i * kRegion);
            for (std::size_t off = 0; off < kOwnSize; off += kChunk) {
                const auto o = static_cast<std::int64_t>(off);
                auto w = h().write(own[i], o, std::string_view(ownContent[i]).substr(off, kChunk));
                // The shared file: this thread's region, piece by piece, each read back at once.
                const std::size_t piece = kRegion / (kOwnSize / kChunk);
                const auto at = base + static_cast<std::int64_t>(off / kChunk * piece);
                auto sw = h().write(
                    shared, at,
                    std::string_view(regionContent[i]).substr(off / kChunk * piece, piece));
                auto sr = h().read(shared, at, static_cast<std::int64_t>(piece));
                if (w.code() || sw.code() || sr.code() ||
                    sr.bytes != regionContent[i].substr(off / kChunk * piece, piece)) {
                    ++failures;
                }
                // Every thread also reads a neighbour's own file while it is being written.
                auto other = h().read(own[(i + 1) % kThreads], 0, 4096);
                if (other.code() ||
                    other.bytes != ownContent[(i + 1) % kThreads].substr(0, other.bytes.size())) {
                    ++failures;
                }
            }
            auto back = h().read(own[i], 0, static_cast<std::int64_t>(kOwnSize));
            if (back.code() || back.bytes != ownContent[i]) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    std::string expectedShared;
    for (int i = 0; i < kThreads; ++i) {
        const auto disk = onDisk(path("own" + std::to_string(i)));
        EXPECT_TRUE(disk == ownContent[i]) << i << ": " << firstDifference(disk, ownContent[i]);
        expectedShared += regionContent[i];
    }
    const auto disk = onDisk(path("shared"));
    EXPECT_TRUE(disk == expectedShared) << firstDifference(disk, expectedShared);
    auto whole = h().read(shared, 0, static_cast<std::int64_t>(expectedShared.size()));
    EXPECT_TRUE(whole.bytes == expectedShared) << firstDifference(whole.bytes, expectedShared);
    EXPECT_EQ(h().getAttributes(shared).attributes->size(), expectedShared.size());
    EXPECT_EQ(h().connection().handleCount(), static_cast<std::size_t>(kThreads + 1));
}

TEST_F(VolumeTest, OverlappingFirstOpensLeaveOneFileOpen) {
    constexpr int kThreads = 8;
    put("f", "contents");
    NodePtr f = find("f");
    const std::string opened = "open \"" + path("f") + "\"";
    const std::string closed = "close \"" + path("f") + "\"";
    auto mark = server().logMark();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::barrier start(kThreads);
        std::vector<std::string> outcome(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Half of them want to write, which needs the read-write file.
                if (i % 2 == 0) {
                    auto r = h().read(f, 0, 8);
                    outcome[i] = r.code() ? "read error " + err::name(r.code()) : r.bytes;
                } else {
                    auto w = h().write(f, 0, "contents");
                    outcome[i] = w.code() ? "write error " + err::name(w.code())
                                          : std::string("contents").substr(0, w.count);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(outcome, std::vector<std::string>(kThreads, "contents"));
        EXPECT_EQ(h().connection().handleCount(), 1u);
        afterEverythingSent();
        auto log = server().logSince(mark);
        EXPECT_EQ(linesWith(log, opened) - linesWith(log, closed), 1) << log;
        ASSERT_EQ(codeOf(h().closeItem(f, 0)), err::Code{});
        afterEverythingSent();
        log = server().logSince(mark);
        EXPECT_EQ(linesWith(log, opened), linesWith(log, closed)) << "nothing stays open";
    }
}

// ---- Extended attributes ------------------------------------------------------------------------

TEST_F(VolumeTest, XattrPolicies) {
    put("x", "");
    NodePtr x = find("x");
    using P = fs::SetXattrPolicy;
    struct Step {
        const char* what;
        P policy;
        std::optional<std::string> value;
        err::Code code;
        std::optional<std::string> after;  // the value read afterwards; none: ENOATTR
    };
    const Step steps[] = {
        {"replace of a missing name creates nothing", P::MustReplace, "r", err::kENOATTR, {}},
        {"delete of a missing name", P::Delete, {}, err::kENOATTR, {}},
        {"create", P::MustCreate, "one", {}, "one"},
        {"create again keeps the value", P::MustCreate, "two", err::kEEXIST, "one"},
        {"replace", P::MustReplace, "three", {}, "three"},
        {"always set", P::AlwaysSet, "four", {}, "four"},
        {"set without a value stores empty bytes", P::AlwaysSet, {}, {}, ""},
        {"delete", P::Delete, {}, {}, {}},
        {"always set creates",
         P::AlwaysSet,
         std::string("\0\xff", 2),
         {},
         std::string("\0\xff", 2)},
    };
    auto mark = server().logMark();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(codeOf(h().setXattr(x, "user.k", s.value, s.policy)), s.code);
        auto got = h().getXattr(x, "user.k");
        if (s.after) {
            EXPECT_EQ(got.code(), err::Code{});
            ASSERT_TRUE(got.value);
            EXPECT_EQ(std::string(got.value->begin(), got.value->end()), *s.after);
        } else {
            EXPECT_EQ(got.code(), err::kENOATTR);
            EXPECT_EQ(h().listXattrs(x), std::vector<std::string>{});
        }
    }
    // Names without a string form.
    const auto bad = fs::FileName::fromBytes("user.\xff");
    EXPECT_EQ(codeOf(h().setXattr(x, bad, "v", P::AlwaysSet)), err::kEINVAL);
    EXPECT_EQ(h().getXattr(x, bad).code(), err::kENOATTR);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());
}

TEST_F(VolumeTest, XattrNamesSortedAndFollowingRenames) {
    mkdir("d");
    put("d/x", "");
    NodePtr d = find("d");
    NodePtr x = find("d/x");
    for (const char* name : {"user.c", "user.a", "user.b"}) {
        ASSERT_EQ(codeOf(h().setXattr(x, name, name)), err::Code{});
    }
    const std::vector<std::string> sorted{"user.a", "user.b", "user.c"};
    EXPECT_EQ(h().listXattrs(x), sorted);

    ASSERT_EQ(h().rename(d, root(), "d", "e", root()).code(), err::Code{});
    EXPECT_EQ(h().listXattrs(x), sorted);
    auto value = h().getXattr(x, "user.b");
    ASSERT_TRUE(value.value);
    EXPECT_EQ(std::string(value.value->begin(), value.value->end()), "user.b");
    // The old path has none now: a new item there starts empty.
    mkdir("d");
    put("d/x", "");
    auto fresh = find("d/x");
    EXPECT_NE(fresh, x);
    EXPECT_TRUE(h().listXattrs(fresh).empty());
}

TEST_F(VolumeTest, XattrsGoWithTheRemovedItem) {
    put("y", "");
    NodePtr y = find("y");
    ASSERT_EQ(codeOf(h().setXattr(y, "user.a", "1")), err::Code{});
    ASSERT_EQ(codeOf(h().remove(y, "y", root())), err::Code{});
    auto again = h().create(root(), "y");
    ASSERT_EQ(again.code(), err::Code{});
    EXPECT_NE(again.node->id, y->id);
    EXPECT_TRUE(h().listXattrs(again.node).empty());
    EXPECT_EQ(h().getXattr(again.node, "user.a").code(), err::kENOATTR);
}

TEST_F(VolumeTest, XattrsNeverReachTheServer) {
    put("x", "");
    NodePtr x = find("x");
    auto mark = server().logMark();
    EXPECT_EQ(codeOf(h().setXattr(x, "user.a", "1")), err::Code{});
    EXPECT_EQ(h().getXattr(x, "user.a").code(), err::Code{});
    EXPECT_EQ(h().listXattrs(x).size(), 1u);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());

    server().kill();
    EXPECT_EQ(codeOf(h().setXattr(x, "user.b", "2", fs::SetXattrPolicy::MustCreate)), err::Code{});
    EXPECT_EQ(h().getXattr(x, "user.b").code(), err::Code{});
    EXPECT_EQ(h().listXattrs(x), (std::vector<std::string>{"user.a", "user.b"}));
    EXPECT_EQ(codeOf(h().setXattr(x, "user.a", {}, fs::SetXattrPolicy::Delete)), err::Code{});
    EXPECT_EQ(h().listXattrs(x), (std::vector<std::string>{"user.b"}));
    server().restart();
}

// What `cp -p` of a small file costs on the server: create, write, close, set the times. One
// OPEN (the create's handle takes the writes), no second STAT round, and only three waits: the
// OPEN with its STAT, the WRITE's answer at the close's flush, and the SETSTAT with its STAT.
// The CLOSE is not waited for: with the server frozen right after the flush, the close still
// returns.
TEST_F(VolumeTest, ASmallFileCopiedWithItsTimesCostsThreeWaits) {
    auto mark = server().logMark();
    auto created = h().create(root(), "copy");
    ASSERT_EQ(created.code(), err::Code{});
    NodePtr copy = created.node;
    ASSERT_EQ(h().write(copy, 0, "small file contents").code(), err::Code{});
    ASSERT_EQ(codeOf(h().flushItem(copy)), err::Code{});

    auto frozen = server().sessionProcesses();
    for (pid_t p : frozen) ::kill(p, SIGSTOP);
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        EXPECT_EQ(codeOf(h().closeItem(copy, 0)), err::Code{});
        closed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed.load()) << "the close waited for the frozen server";
    for (pid_t p : frozen) ::kill(p, SIGCONT);
    closing.join();

    fs::SetAttributesRequest times;
    times.setModifyTime(fs::Timespec{1000000000, 0});
    times.setAccessTime(fs::Timespec{1000000000, 0});
    auto changed = h().setAttributes(copy, times);
    ASSERT_EQ(changed.code(), err::Code{});
    EXPECT_EQ(changed.attributes->modifyTime().seconds, 1000000000);
    afterEverythingSent();
    auto requests = requestsIn(server().logSince(mark));
    const std::map<std::string, int> expected = {{"open", 1},    {"stat", 1},  {"lstat", 1},
                                                 {"write", 1},   {"close", 1}, {"setstat", 1},
                                                 {"realpath", 1}};
    for (const auto& [kind, count] : expected) {
        EXPECT_EQ(requests[kind], count) << kind << " in " << describe(requests);
    }
    EXPECT_EQ(onDisk(path("copy")), "small file contents");
    struct stat st {};
    ASSERT_EQ(::stat(path("copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

// A sequential reader in the kernel's 128 KiB pieces: after two reads that follow on, the next
// part of the file is asked for ahead in large READs, every byte served is the file's, a write
// through the volume is seen at once by the reads after it, and a seek is served right.
TEST_F(VolumeTest, SequentialReadsAreAskedForAheadAndNeverStale) {
    constexpr std::size_t kStep = 128 * 1024;
    const std::string content = testBytes(6 * 1024 * 1024, 21);
    put("seq", content);
    NodePtr seq = find("seq");
    std::string expected = content;
    // Open for writing from the start, as an editor or a database has it: the reads and the
    // write below share one open file on the server.
    ASSERT_EQ(h().write(seq, 0, content.substr(0, 1)).code(), err::Code{});
    auto mark = server().logMark();
    std::size_t at = 0;
    auto readNext = [&] {
        auto r = h().read(seq, static_cast<std::int64_t>(at), kStep);
        ASSERT_EQ(r.code(), err::Code{});
        ASSERT_TRUE(r.bytes == expected.substr(at, kStep)) << "at " << at;
        at += kStep;
    };
    for (int i = 0; i < 8; ++i) readNext();
    afterEverythingSent();
    auto reads = transfersIn(server().logSince(mark), "read");
    std::uint64_t furthest = 0;
    for (const auto& r : reads) furthest = std::max(furthest, r.offset + r.length);
    EXPECT_GT(furthest, at + kStep) << "nothing was asked for ahead of the reader";
    // Only the first reads, before the reader was seen to go on, went out as they came.
    EXPECT_LE(
        std::count_if(reads.begin(), reads.end(), [&](const auto& r) { return r.length == kStep; }),
        2)
        << "each read went to the server on its own";

    // A write ahead of the reader, inside what was asked for: the reads show it.
    const std::string change = "written through the volume";
    ASSERT_EQ(h().write(seq, static_cast<std::int64_t>(at + 1000), change).code(), err::Code{});
    expected.replace(at + 1000, change.size(), change);
    for (int i = 0; i < 4; ++i) readNext();

    // A seek back and one forward, then sequential again.
    at = 100;
    readNext();
    at = 5 * 1024 * 1024;
    readNext();
    readNext();
    readNext();
    // To the end: the last read is short.
    at = content.size() - 1000;
    auto last = h().read(seq, static_cast<std::int64_t>(at), kStep);
    ASSERT_EQ(last.code(), err::Code{});
    EXPECT_TRUE(last.bytes == expected.substr(at)) << last.bytes.size();

    // A second client changes the file; a reader that pauses longer than what is asked ahead is
    // kept gets the server's bytes.
    at = 2 * 1024 * 1024;
    readNext();
    readNext();
    std::string other = content;
    for (std::size_t i = at; i < at + 3 * kStep; ++i) other[i] = static_cast<char>(other[i] ^ 0x5a);
    {
        std::ofstream f(path("seq"), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(at));
        f.write(other.data() + at, 3 * kStep);
    }
    expected.replace(at, 3 * kStep, other.substr(at, 3 * kStep));
    std::this_thread::sleep_for(sftp::ReadAhead::kMaxAge + std::chrono::milliseconds(200));
    readNext();
    readNext();

    ASSERT_EQ(codeOf(h().closeItem(seq, 0)), err::Code{});
    EXPECT_EQ(sftp::ReadAhead::aheadTotal(), 0u) << "what was asked ahead outlived the close";
}

// Pieces served whole hold no memory, though they stay in the stream for its bookkeeping; the
// same bytes asked again (a reader past the page cache) come from the server, right.
TEST_F(VolumeTest, ReadAheadLetsGoOfWhatWasServed) {
    constexpr std::size_t kStep = 128 * 1024;
    const std::string content = testBytes(6 * 1024 * 1024, 24);
    put("served", content);
    NodePtr file = find("served");
    std::size_t at = 0;
    for (; at < 4 * 1024 * 1024; at += kStep) {
        auto r = h().read(file, static_cast<std::int64_t>(at), kStep);
        ASSERT_EQ(r.code(), err::Code{});
        ASSERT_TRUE(r.bytes == content.substr(at, kStep)) << "at " << at;
    }
    // Over loopback about 1 MiB is asked ahead; the 4 MiB passed are no longer held.
    EXPECT_LE(sftp::ReadAhead::aheadTotal(),
              sftp::ReadAhead::kMinAhead + 2 * sftp::ReadAhead::kPiece);
    for (const std::size_t again : {at - kStep, at - 3 * kStep, std::size_t{3 * 1024 * 1024}}) {
        auto r = h().read(file, static_cast<std::int64_t>(again), kStep);
        ASSERT_EQ(r.code(), err::Code{});
        EXPECT_TRUE(r.bytes == content.substr(again, kStep))
            << "again at " << again << ": " << r.bytes.size() << " bytes";
    }
    ASSERT_EQ(codeOf(h().closeItem(file, 0)), err::Code{});
    EXPECT_EQ(sftp::ReadAhead::aheadTotal(), 0u);
}

// A steady reader slow enough that the pieces kept behind it for late requests grow older than
// what may be served (but not the pieces it is served from): those behind go, the stream and
// what it asked for ahead stay, and nothing is asked for twice.
TEST_F(VolumeTest, ReadAheadOfASlowReaderKeepsWhatItAskedAhead) {
    constexpr std::size_t kStep = 128 * 1024;
    const std::string content = testBytes(8 * 1024 * 1024, 23);
    put("slow", content);
    NodePtr file = find("slow");
    auto mark = server().logMark();
    // About 4 MB/s: over loopback about 1 MiB is asked ahead (a quarter of a second at that
    // speed), and the pieces kept behind reach past a second.
    for (std::size_t at = 0; at < content.size(); at += kStep) {
        auto r = h().read(file, static_cast<std::int64_t>(at), kStep);
        ASSERT_EQ(r.code(), err::Code{});
        ASSERT_TRUE(r.bytes == content.substr(at, kStep)) << "at " << at;
        std::this_thread::sleep_for(std::chrono::milliseconds(32));
    }
    afterEverythingSent();
    std::uint64_t asked = 0;
    for (const auto& r : transfersIn(server().logSince(mark), "read")) asked += r.length;
    EXPECT_LE(asked, content.size() + 2 * kStep) << "the stream was dropped and asked again";
    ASSERT_EQ(codeOf(h().closeItem(file, 0)), err::Code{});
}

// Over loopback the answers come within a millisecond: asking 8 MiB ahead there only fills the
// socket buffers, and a busy machine then stalls the connection for TCP's retransmission time.
TEST_F(VolumeTest, ReadAheadOverALoopbackAsksOnlyAsFarAsTheLinkNeeds) {
    constexpr std::size_t kStep = 128 * 1024;
    const std::string content = testBytes(16 * 1024 * 1024, 22);
    put("long", content);
    NodePtr file = find("long");
    auto mark = server().logMark();
    std::size_t at = 0;
    for (int i = 0; i < 40; ++i, at += kStep) {
        auto r = h().read(file, static_cast<std::int64_t>(at), kStep);
        ASSERT_EQ(r.code(), err::Code{});
        ASSERT_TRUE(r.bytes == content.substr(at, kStep)) << "at " << at;
    }
    afterEverythingSent();
    std::uint64_t furthest = 0;
    for (const auto& r : transfersIn(server().logSince(mark), "read"))
        furthest = std::max(furthest, r.offset + r.length);
    EXPECT_GT(furthest, at + kStep) << "nothing was asked for ahead of the reader";
    EXPECT_LE(furthest, at + sftp::ReadAhead::kMaxAhead / 2)
        << "asked as far ahead as over a link of tens of milliseconds";
    ASSERT_EQ(codeOf(h().closeItem(file, 0)), err::Code{});
}

}  // namespace
}  // namespace veldrin::test
