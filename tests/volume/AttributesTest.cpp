#include <gtest/gtest.h>

#include <limits>

#include "sftp-module/volume/SFTPVolume.h"

namespace veldrin::sftp {
namespace {

// The owner is not among them: the volume changes it on the server (ownerForChange).
constexpr std::uint64_t kAlwaysConsumed = fs::attr::kFlags | fs::attr::kChangeTime |
                                          fs::attr::kBirthTime | fs::attr::kBackupTime |
                                          fs::attr::kAddedTime;

// SFTP version 3 sends access and modify time as a pair, so a request for just one of them needs a
// value for the other. Most rows are about where that value comes from, and about both times then
// counting as consumed.
TEST(AttributeChange, WhatIsSentAndWhatIsConsumed) {
    using Times = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        const char* what;
        std::function<void(fs::SetAttributesRequest&)> request;
        // Access time first, then modify time, as last known for the item; empty if nothing is
        // known.
        Times cached;
        // Optional, so that a size of 0, which truncates the file, differs from no size change.
        std::optional<std::uint64_t> size;
        // 0104755 loses the file type 0100000 and keeps 04755, the set-user-ID bit included.
        std::optional<std::uint32_t> permissions;
        Times times;
        // Only the bits special to the row; the comparison adds kAlwaysConsumed.
        std::uint64_t consumed;
    };
    // A fixed clock makes the row that falls back to the current time predictable.
    const std::int64_t now = 1700000000;
    const Case cases[] = {
        {"size", [](auto& r) { r.setSize(0); }, {}, 0u, {}, {}, fs::attr::kSize},
        {"mode drops the file type",
         [](auto& r) { r.setMode(0104755); },
         {},
         {},
         04755u,
         {},
         fs::attr::kMode},
        {"access only keeps cached mtime",
         [](auto& r) {
             // The 5 nanoseconds are lost, as the expected pair holds whole seconds: 100 from the
             // request, 2 from the cache.
             r.setAccessTime({100, 5});
         },
         Times{{1, 2}},
         {},
         {},
         Times{{100, 2}},
         fs::attr::kAccessTime | fs::attr::kModifyTime},
        {"access only without cache sends now",
         [](auto& r) {
             r.setAccessTime({100, 0});
         },
         {},
         {},
         {},
         Times{{100, static_cast<std::uint32_t>(now)}},
         fs::attr::kAccessTime | fs::attr::kModifyTime},
        {"modify only keeps cached atime",
         [](auto& r) {
             r.setModifyTime({300, 999});
         },
         Times{{7, 8}},
         {},
         {},
         Times{{7, 300}},
         fs::attr::kAccessTime | fs::attr::kModifyTime},
        {"modify only without cache uses it for atime",
         [](auto& r) {
             // The fallback differs from the access-only row: the requested 300 fills both places
             // and the clock is not used.
             r.setModifyTime({300, 0});
         },
         {},
         {},
         {},
         Times{{300, 300}},
         fs::attr::kAccessTime | fs::attr::kModifyTime},
        {"before 1970 clamps to 0",
         [](auto& r) {
             r.setModifyTime({-5, 0});
         },
         Times{{7, 8}},
         {},
         {},
         Times{{7, 0}},
         fs::attr::kAccessTime | fs::attr::kModifyTime},
        {"2106 and later clamp to the last second",
         [](auto& r) {
             // 2^33 cut to 32 bits would become 0, that is 1970, so the upper limit has to be
             // applied before narrowing.
             r.setModifyTime({std::int64_t{1} << 33, 0});
         },
         Times{{7, 8}},
         {},
         {},
         Times{{7, std::numeric_limits<std::uint32_t>::max()}},
         fs::attr::kAccessTime | fs::attr::kModifyTime},
        {"ownership is not a plain attribute change",
         [](auto& r) {
             // Neither bit is expected among the consumed ones, and no owner may appear in the
             // change.
             r.setUID(0);
             r.setGID(0);
         },
         {},
         {},
         {},
         {},
         0},
    };
    for (const auto& c : cases) {
        // A new request for each row, so consumed bits cannot carry over from the one before.
        fs::SetAttributesRequest request;
        c.request(request);
        Attributes change = attributesForChange(request, c.cached, now);
        EXPECT_EQ(change.size, c.size) << c.what;
        EXPECT_EQ(change.permissions, c.permissions) << c.what;
        EXPECT_EQ(change.times, c.times) << c.what;
        EXPECT_FALSE(change.uidGid.has_value()) << c.what;
        EXPECT_EQ(request.consumedAttributes(), c.consumed | kAlwaysConsumed) << c.what;
    }
}

TEST(AttributeChange, ClampToWireSeconds) {
    EXPECT_EQ(clampToWireSeconds(-1), 0u);
    EXPECT_EQ(clampToWireSeconds(0), 0u);
    // The largest value that fits passes unchanged; one more gives the same result instead of
    // wrapping to 0.
    EXPECT_EQ(clampToWireSeconds(4294967295), 4294967295u);
    EXPECT_EQ(clampToWireSeconds(4294967296), 4294967295u);
}

TEST(Owners, ShownAndSentAsTheServerHasThem) {
    // 1001 and 1002 are the login's ids on the server, 500 and 600 the ids shown in their place.
    const OwnerMap known{std::make_pair(1001u, 1002u), 500u, 600u};
    const OwnerMap unknown{std::nullopt, 500u, 600u};
    auto owned = [](std::uint32_t uid, std::uint32_t gid) {
        Attributes a;
        a.uidGid = std::make_pair(uid, gid);
        return a;
    };
    struct Case {
        const char* what;
        const OwnerMap& map;
        Attributes attributes;
        std::uint32_t uid, gid;
    };
    // User and group are mapped separately: 1001 with 4343 shows as 500 with 4343. If the login's
    // ids are unknown, or no owner was sent, the item is shown as 500 and 600.
    const Case cases[] = {
        {"the login's own", known, owned(1001, 1002), 500, 600},
        {"another user's", known, owned(4242, 4343), 4242, 4343},
        {"own user, other group", known, owned(1001, 4343), 500, 4343},
        {"root's", known, owned(0, 0), 0, 0},
        {"no owner sent", known, Attributes{}, 500, 600},
        {"login not known", unknown, owned(4242, 4343), 500, 600},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.map.shownUID(c.attributes), c.uid) << c.what;
        EXPECT_EQ(c.map.shownGID(c.attributes), c.gid) << c.what;
    }
    // The way back turns 500 into 1001 and passes foreign ids such as 4242 through. Without known
    // login ids there is no answer for 500, and the result is empty rather than a wrong owner.
    EXPECT_EQ(known.serverUID(500), 1001u);
    EXPECT_EQ(known.serverGID(600), 1002u);
    EXPECT_EQ(known.serverUID(4242), 4242u);
    EXPECT_EQ(unknown.serverUID(500), std::nullopt);
}

// The relative path starts at the link's directory, not at the link. From /srv/data/a/b/l, two
// steps up reach the root, so /srv/data/x/y becomes ../../x/y; a shared leading directory shortens
// this, as /srv/data/a/c gives ../c.
TEST(LinkTargets, AbsoluteTargetsInsideTheRootBecomeRelative) {
    struct Case {
        const char* target;
        const char* link;
        const char* root;
        const char* shown;
    };
    // The root must match whole path components, so /srv/database is outside /srv/data. Targets
    // outside the root, links outside it, and relative or empty targets stay as they are. Doubled
    // slashes and dots do not hide a match, and a trailing slash survives on d/.
    const Case cases[] = {
        {"file", "/srv/data/l", "/srv/data", "file"},
        {"../x", "/srv/data/a/l", "/srv/data", "../x"},
        {"/srv/data/x", "/srv/data/l", "/srv/data", "x"},
        {"/srv/data/x/y", "/srv/data/a/b/l", "/srv/data", "../../x/y"},
        {"/srv/data/a/c", "/srv/data/a/b/l", "/srv/data", "../c"},
        {"/srv/data/a/b/c", "/srv/data/a/b/l", "/srv/data", "c"},
        {"/srv/data", "/srv/data/a/l", "/srv/data", ".."},
        {"/srv/data", "/srv/data/l", "/srv/data", "."},
        {"/srv/data/", "/srv/data/l", "/srv/data/", "."},
        {"/srv/data/d/", "/srv/data/l", "/srv/data", "d/"},
        {"/srv//data/./x", "/srv/data/l", "/srv/data", "x"},
        {"/srv/database/x", "/srv/data/l", "/srv/data", "/srv/database/x"},
        {"/srv/other", "/srv/data/l", "/srv/data", "/srv/other"},
        {"/etc/hosts", "/l", "/", "etc/hosts"},
        {"/etc/hosts", "/home/u/l", "/", "../../etc/hosts"},
        {"/srv/data/x", "/elsewhere/l", "/srv/data", "/srv/data/x"},
        {"", "/srv/data/l", "/srv/data", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(targetForHost(c.target, c.link, c.root), c.shown)
            << c.target << " at " << c.link << " below " << c.root;
    }
}

class HostAttributes : public ::testing::Test {
  protected:
    HostAttributes()
        : volume(std::make_shared<SFTPVolume>(std::make_shared<Connection>("h", 22, "u"), "/r",
                                              fs::FileName::fromString("h"))) {}
    std::shared_ptr<SFTPVolume> volume;
};

TEST_F(HostAttributes, DefaultsForMissingFields) {
    // Empty attributes stand for a server that sent none of the optional fields.
    auto node = volume->table().node("/r/f", Attributes{});
    fs::ItemAttributes a = volume->fsAttributes(*node);
    // 0x81A4 is 0100644 in octal: a regular file with permissions rw-r--r--.
    EXPECT_EQ(a.mode(), 0x81A4u);
    EXPECT_EQ(a.type(), fs::ItemType::File);
    EXPECT_EQ(a.linkCount(), 1u);
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(a.modifyTime(), (fs::Timespec{0, 0}));
    EXPECT_EQ(a.accessTime(), (fs::Timespec{0, 0}));
    EXPECT_EQ(a.birthTime(), (fs::Timespec{0, 0}));
    // The id comes from the volume's node.
    EXPECT_EQ(a.fileID(), node->id);
}

TEST_F(HostAttributes, DirectoryShowsOwnUserAndTwoLinks) {
    Attributes dir;
    dir.permissions = S_IFDIR | 0700;
    dir.uidGid = std::make_pair(4242u, 4343u);
    dir.times = std::make_pair(10u, 20u);
    dir.size = 4096;
    auto node = volume->table().node("/r/d", dir);
    fs::ItemAttributes a = volume->fsAttributes(*node);
    EXPECT_EQ(a.type(), fs::ItemType::Directory);
    // Nothing in the attributes above gives a link count; 2 follows from the directory type, where
    // a file gets 1.
    EXPECT_EQ(a.linkCount(), 2u);
    // The server's 4242 and 4343 give way to this process's own ids, as in the row above where the
    // login is not known.
    EXPECT_EQ(a.uid(), ::getuid());
    EXPECT_EQ(a.gid(), ::getgid());
    EXPECT_EQ(a.accessTime(), (fs::Timespec{10, 0}));
    EXPECT_EQ(a.modifyTime(), (fs::Timespec{20, 0}));
    // The attributes set only access and modify time, so the change time repeats the modify time,
    // 20.
    EXPECT_EQ(a.changeTime(), (fs::Timespec{20, 0}));
    EXPECT_EQ(a.allocSize(), 4096u);
}

TEST_F(HostAttributes, DescriptionOfTheVolume) {
    // The second round checks that asking again gives the same answers.
    for (int i = 0; i < 2; ++i) {
        auto stats = volume->volumeStatistics();
        EXPECT_EQ(stats.fileSystemTypeName, "veldrinsftp");
        EXPECT_EQ(stats.blockSize, 4096u);
        EXPECT_EQ(stats.ioSize, 1048576u);
    }
    auto caps = volume->supportedVolumeCapabilities();
    EXPECT_TRUE(caps.supports64BitObjectIDs);
    EXPECT_TRUE(caps.supportsHiddenFiles);
    EXPECT_TRUE(caps.doesNotSupportVolumeSizes);
    EXPECT_EQ(caps.caseFormat, fs::CaseFormat::Sensitive);
    EXPECT_EQ(volume->maximumLinkCount(), 1);
    EXPECT_EQ(volume->maximumNameLength(), 255);
    EXPECT_TRUE(volume->restrictsOwnershipChanges());
    EXPECT_FALSE(volume->truncatesLongNames());
}

}  // namespace
}  // namespace veldrin::sftp
