// Files fetched ahead on their own, without a server: which entries of a listing are chosen, when
// a reader's pattern starts fetching, and how what is held is forgotten and taken back. The
// fetching itself against a real server, and what a reader sees, are in tests/mount
// (RoundTripTest, SecondClientTest).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sftp-module/volume/FilesAhead.h"

namespace veldrin::sftp {
namespace {

DirEntry entry(const std::string& name, std::uint32_t type, std::optional<std::uint64_t> size) {
    Attributes a;
    a.permissions = type | 0644;
    a.size = size;
    return DirEntry{name, {}, a};
}

DirEntry file(const std::string& name, std::uint64_t size = 100) {
    return entry(name, S_IFREG, size);
}

std::shared_ptr<const Node::Listing> listingOf(std::vector<DirEntry> entries) {
    return Node::Listing::make(std::move(entries), 7, std::chrono::steady_clock::now());
}

std::vector<std::string> picked(const Node::Listing& listing, std::size_t position,
                                std::size_t room, std::uint64_t bytes,
                                const std::set<std::string>& refused = {}) {
    std::vector<std::string> names;
    auto wanted = [&](const std::string& name) { return refused.count(name) == 0; };
    for (std::size_t i : FilesAhead::pick(listing, position, room, bytes, wanted)) {
        names.push_back(listing.entries[i].filename);
    }
    return names;
}

TEST(FilesAheadPick, ChoosesSmallRegularFilesAfterThePositionInListingOrder) {
    const std::uint64_t large = FilesAhead::kLargestFile;
    auto listing = listingOf({
        file("read"),
        entry("link", S_IFLNK, 10),
        entry("folder", S_IFDIR, 4096),
        file("empty", 0),
        entry("unsized", S_IFREG, std::nullopt),
        file("too-large", large + 1),
        file("largest", large),
        file("a"),
        file("b"),
        file("c"),
    });
    struct Case {
        const char* what;
        std::size_t position;
        std::size_t room;
        std::uint64_t bytes;
        std::set<std::string> refused;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"links, folders, empty, unsized and large files are passed over",
         0,
         8,
         1 << 20,
         {},
         {"largest", "a", "b", "c"}},
        {"no more than there is room for", 0, 2, 1 << 20, {}, {"largest", "a"}},
        {"no room", 0, 0, 1 << 20, {}, {}},
        {"the memory bound stops at the first file beyond it, in order", 0, 8, 150, {}, {}},
        {"the memory bound counts what is chosen", 6, 8, 250, {}, {"a", "b"}},
        {"files already held or open are left out", 0, 8, 1 << 20, {"largest", "b"}, {"a", "c"}},
        {"only after the position", 8, 8, 1 << 20, {}, {"c"}},
        {"nothing after the last", 9, 8, 1 << 20, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(picked(*listing, c.position, c.room, c.bytes, c.refused), c.expected);
    }
}

TEST(FilesAheadPick, LooksOnlySoFarPastThePosition) {
    std::vector<DirEntry> entries{file("read")};
    for (std::size_t i = 0; i < FilesAhead::kMostSkipped; ++i) {
        entries.push_back(entry("d" + std::to_string(i), S_IFDIR, 4096));
    }
    entries.push_back(file("beyond"));
    auto listing = listingOf(entries);
    EXPECT_EQ(picked(*listing, 0, 8, 1 << 20), std::vector<std::string>{});
    entries.erase(entries.begin() + 1);
    EXPECT_EQ(picked(*listingOf(entries), 0, 8, 1 << 20), std::vector<std::string>{"beyond"});
}

// The object with its fetches recorded instead of run, and no channel to fetch on (a fetch that
// runs fails, as with the server gone).
struct Fixture {
    std::vector<std::function<void()>> spawned;
    std::set<std::string> open;
    std::shared_ptr<FilesAhead> ahead = std::make_shared<FilesAhead>(
        [] { return std::shared_ptr<Client>(); },
        [this](const std::string& path) { return open.count(path) != 0; },
        [this](std::function<void()> work) { spawned.push_back(std::move(work)); });
};

std::shared_ptr<const Node::Listing> tenFiles() {
    std::vector<DirEntry> entries;
    for (int i = 0; i < 10; ++i) entries.push_back(file("f" + std::to_string(i)));
    return listingOf(entries);
}

TEST(FilesAhead, FetchesOnceTwoFilesWereReadInTheListingsOrder) {
    struct Case {
        const char* what;
        std::vector<std::string> readToEnd;  // of /d, in this order
        std::set<std::string> open;
        std::size_t fetched;
    };
    const Case cases[] = {
        {"one file read whole", {"/d/f0"}, {}, 0},
        {"two in order", {"/d/f0", "/d/f1"}, {}, FilesAhead::kFilesAhead},
        {"two with others between them", {"/d/f0", "/d/f3"}, {}, 6},
        {"against the order", {"/d/f5", "/d/f2"}, {}, 0},
        {"the same file twice", {"/d/f4", "/d/f4"}, {}, 0},
        {"files open are passed over", {"/d/f0", "/d/f1"}, {"/d/f2", "/d/f9"}, 6},
        {"a name the listing lacks", {"/d/f0", "/d/other"}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.open = c.open;
        auto listing = tenFiles();
        for (const auto& path : c.readToEnd) f.ahead->readToEnd(path, listing);
        EXPECT_EQ(f.spawned.size(), c.fetched);
        EXPECT_EQ(f.ahead->bytesHeld(), 100 * c.fetched);
    }
}

TEST(FilesAhead, WithoutAListingNothingIsFetched) {
    Fixture f;
    f.ahead->readToEnd("/d/f0", nullptr);
    f.ahead->readToEnd("/d/f1", nullptr);
    EXPECT_TRUE(f.spawned.empty());
}

TEST(FilesAhead, KeepsAFewAheadAsTheReaderMovesOn) {
    Fixture f;
    std::vector<DirEntry> entries;
    for (int i = 0; i < 30; ++i) entries.push_back(file("f" + std::to_string(i)));
    auto listing = listingOf(entries);
    f.ahead->readToEnd("/d/f0", listing);
    f.ahead->readToEnd("/d/f1", listing);
    ASSERT_EQ(f.spawned.size(), FilesAhead::kFilesAhead);
    // The reader takes f2 and f3 the ordinary way (they were only queued): taken back, and two
    // more are fetched behind the rest.
    RangeRead range;
    range.length = 100;
    EXPECT_FALSE(f.ahead->serve("/d/f2", Attributes{}, range));
    EXPECT_FALSE(f.ahead->serve("/d/f3", Attributes{}, range));
    EXPECT_EQ(f.ahead->bytesHeld(), 100 * (FilesAhead::kFilesAhead - 2));
    f.ahead->readToEnd("/d/f2", listing);
    f.ahead->readToEnd("/d/f3", listing);
    EXPECT_EQ(f.spawned.size(), FilesAhead::kFilesAhead + 2);
    EXPECT_EQ(f.ahead->bytesHeld(), 100 * FilesAhead::kFilesAhead);
    // A fetch taken back before its turn sends nothing when it comes (no channel is asked for,
    // and nothing held changes).
    f.spawned[0]();
    EXPECT_EQ(f.ahead->bytesHeld(), 100 * FilesAhead::kFilesAhead);
    EXPECT_EQ(range.copied, 0u);
}

TEST(FilesAhead, ForgetsAPathAndWhatLiesBelowIt) {
    Fixture f;
    auto listing = tenFiles();
    for (const std::string folder : {"/a/b", "/a-b", "/ab"}) {
        f.ahead->readToEnd(folder + "/f0", listing);
        f.ahead->readToEnd(folder + "/f1", listing);
    }
    const std::uint64_t each = 100 * FilesAhead::kFilesAhead;
    ASSERT_EQ(f.ahead->bytesHeld(), 3 * each);
    f.ahead->forget("/a/b/f5");
    EXPECT_EQ(f.ahead->bytesHeld(), 3 * each - 100);
    f.ahead->forget("/a/b/f");  // no such file: a name that only begins the same
    EXPECT_EQ(f.ahead->bytesHeld(), 3 * each - 100);
    f.ahead->forget("/a");  // a folder above: what is below it goes, its neighbours stay
    EXPECT_EQ(f.ahead->bytesHeld(), 2 * each);
    f.ahead->forget("/");
    EXPECT_EQ(f.ahead->bytesHeld(), 0u);
}

}  // namespace
}  // namespace veldrin::sftp
