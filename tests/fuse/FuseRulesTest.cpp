// The FUSE host's decisions that need no kernel, as case tables: the kernel's view of attributes
// (toStat and its defaults), open flags, ids and types; which names a listing may hand on, how
// its entries are packed and where a listing goes on; and the names the host remembers. The
// host's operations through a real mount are in FuseHostTest.
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include "platform/errors/Errno.h"
#include "platform/fuse/Conversions.h"
#include "platform/fuse/EntryPacker.h"
#include "platform/fuse/NameMemory.h"

namespace veldrin::fuse {
namespace {

using fs::ItemAttributes;

TEST(FuseConversions, StatShowsWhatTheVolumeGaveAndOrdinaryDefaultsForTheRest) {
    struct Expected {
        mode_t mode;
        nlink_t links;
        uid_t uid;
        gid_t gid;
        off_t size;
        blkcnt_t blocks;
    };
    const uid_t me = ::getuid();
    const gid_t myGroup = ::getgid();
    struct Case {
        const char* what;
        void (*fill)(ItemAttributes&);
        Expected st;
    } cases[] = {
        {"nothing given: an empty regular file of the mounting user",
         [](ItemAttributes&) {},
         {S_IFREG | 0644, 1, me, myGroup, 0, 0}},
        {"a directory without mode",
         [](ItemAttributes& a) { a.setType(fs::ItemType::Directory); },
         {S_IFDIR | 0755, 2, me, myGroup, 0, 0}},
        {"the type from the mode's bits when no type is given",
         [](ItemAttributes& a) { a.setMode(S_IFLNK | 0777); },
         {S_IFLNK | 0777, 1, me, myGroup, 0, 0}},
        {"an unknown type falls back to the mode's bits",
         [](ItemAttributes& a) {
             a.setType(fs::ItemType::Unknown);
             a.setMode(S_IFDIR | 0700);
         },
         {S_IFDIR | 0700, 2, me, myGroup, 0, 0}},
        {"the type given wins over the mode's bits",
         [](ItemAttributes& a) {
             a.setType(fs::ItemType::File);
             a.setMode(S_IFDIR | 0600);
         },
         {S_IFREG | 0600, 1, me, myGroup, 0, 0}},
        {"set-id and sticky bits stay",
         [](ItemAttributes& a) { a.setMode(07755); },
         {S_IFREG | 07755, 1, me, myGroup, 0, 0}},
        {"owner given",
         [](ItemAttributes& a) {
             a.setUID(4242);
             a.setGID(4343);
         },
         {S_IFREG | 0644, 1, 4242, 4343, 0, 0}},
        // Meaningful when the test runs unprivileged: 0 given is root, not the default.
        {"owner 0 given",
         [](ItemAttributes& a) {
             a.setUID(0);
             a.setGID(0);
         },
         {S_IFREG | 0644, 1, 0, 0, 0, 0}},
        {"link count given",
         [](ItemAttributes& a) {
             a.setType(fs::ItemType::Directory);
             a.setLinkCount(7);
         },
         {S_IFDIR | 0755, 7, me, myGroup, 0, 0}},
        {"blocks from the size, rounded up",
         [](ItemAttributes& a) { a.setSize(513); },
         {S_IFREG | 0644, 1, me, myGroup, 513, 2}},
        {"a size of whole blocks",
         [](ItemAttributes& a) { a.setSize(1024); },
         {S_IFREG | 0644, 1, me, myGroup, 1024, 2}},
        {"blocks from the space allocated when given",
         [](ItemAttributes& a) {
             a.setSize(10);
             a.setAllocSize(4096);
         },
         {S_IFREG | 0644, 1, me, myGroup, 10, 8}},
        {"a sparse file with nothing allocated",
         [](ItemAttributes& a) {
             a.setSize(1 << 20);
             a.setAllocSize(0);
         },
         {S_IFREG | 0644, 1, me, myGroup, 1 << 20, 0}},
        {"a size beyond 4 GiB",
         [](ItemAttributes& a) { a.setSize(5ull << 30); },
         {S_IFREG | 0644, 1, me, myGroup, static_cast<off_t>(5ull << 30), (5ll << 30) / 512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ItemAttributes a;
        c.fill(a);
        const struct stat st = toStat(a, 131072);
        EXPECT_EQ(st.st_mode, c.st.mode);
        EXPECT_EQ(st.st_nlink, c.st.links);
        EXPECT_EQ(st.st_uid, c.st.uid);
        EXPECT_EQ(st.st_gid, c.st.gid);
        EXPECT_EQ(st.st_size, c.st.size);
        EXPECT_EQ(st.st_blocks, c.st.blocks);
        EXPECT_EQ(st.st_blksize, 131072);
    }
}

TEST(FuseConversions, MissingTimesAreTheModificationTime) {
    const fs::Timespec m{1700000000, 5}, a{1600000000, 6}, c{1650000000, 7};
    struct Case {
        const char* what;
        std::optional<fs::Timespec> access, modify, change;
        fs::Timespec atime, mtime, ctime;
    } cases[] = {
        {"none", {}, {}, {}, {}, {}, {}},
        {"only the modification time", {}, m, {}, m, m, m},
        {"all three", a, m, c, a, m, c},
        {"access without modification", a, {}, {}, a, {}, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        ItemAttributes attrs;
        if (tc.access) attrs.setAccessTime(*tc.access);
        if (tc.modify) attrs.setModifyTime(*tc.modify);
        if (tc.change) attrs.setChangeTime(*tc.change);
        const struct stat st = toStat(attrs, 4096);
        EXPECT_EQ(fromTimespec(st.st_atim), tc.atime);
        EXPECT_EQ(fromTimespec(st.st_mtim), tc.mtime);
        EXPECT_EQ(fromTimespec(st.st_ctim), tc.ctime);
    }
}

TEST(FuseConversions, OpenFlagsGiveTheirAccessModeOnly) {
    using namespace fs::open_mode;
    struct Case {
        int flags;
        fs::OpenModes modes;
    } cases[] = {
        {O_RDONLY, kRead},
        {O_WRONLY, kWrite},
        {O_RDWR, kRead | kWrite},
        {O_RDONLY | O_TRUNC | O_NOFOLLOW, kRead},
        {O_WRONLY | O_APPEND | O_CREAT, kWrite},
        {O_RDWR | O_EXCL, kRead | kWrite},
        {O_ACCMODE, kRead | kWrite},  // Linux's access mode 3: both
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(modesForFlags(c.flags), c.modes);
    }
}

TEST(FuseConversions, TypesAndModeBits) {
    struct Case {
        fs::ItemType type;
        mode_t bits;
    } cases[] = {
        {fs::ItemType::File, S_IFREG},
        {fs::ItemType::Directory, S_IFDIR},
        {fs::ItemType::SymbolicLink, S_IFLNK},
        {fs::ItemType::FIFO, S_IFIFO},
        {fs::ItemType::CharacterDevice, S_IFCHR},
        {fs::ItemType::BlockDevice, S_IFBLK},
        {fs::ItemType::Socket, S_IFSOCK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(typeBits(c.type), c.bits);
        EXPECT_EQ(itemTypeForMode(c.bits | 0755), c.type);
    }
    EXPECT_EQ(typeBits(fs::ItemType::Unknown), 0u);
    EXPECT_EQ(itemTypeForMode(0644), std::nullopt);
    EXPECT_EQ(itemTypeForMode(S_IFMT), std::nullopt);
}

TEST(FuseConversions, NodeIdsAndItemIds) {
    // The kernel's root node 1 is the volume's root item 2; every other id is the same on both
    // sides, and the item id 1 (the root's parent) is no node.
    EXPECT_EQ(nodeIDForItemID(fs::kRootDirectoryItemID), FUSE_ROOT_ID);
    EXPECT_EQ(itemIDForNodeID(FUSE_ROOT_ID), fs::kRootDirectoryItemID);
    for (fs::ItemID id : {3ull, 77ull, ~0ull}) {
        EXPECT_EQ(nodeIDForItemID(id), id);
        EXPECT_EQ(itemIDForNodeID(id), id);
    }
    struct Case {
        const char* what;
        std::optional<fs::ItemID> fileID;
        std::optional<std::uint64_t> node;
    } cases[] = {
        {"no file id", std::nullopt, std::nullopt},
        {"file id 0", 0, std::nullopt},
        {"the root's parent", fs::kParentOfRootItemID, std::nullopt},
        {"the root", fs::kRootDirectoryItemID, FUSE_ROOT_ID},
        {"any other", 1234, 1234},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ItemAttributes a;
        if (c.fileID) a.setFileID(*c.fileID);
        EXPECT_EQ(nodeIDFor(a), c.node);
    }
}

TEST(FuseListing, NamesTheKernelTakes) {
    struct Case {
        std::string name;
        bool listable;
    } cases[] = {
        {"file", true},
        {".hidden", true},
        {"...", true},
        {"name with spaces\tand\nbreaks", true},
        {"\xff\xfe not UTF-8", true},
        {std::string(NAME_MAX, 'x'), true},
        {"", false},
        {".", false},
        {"..", false},
        {std::string(NAME_MAX + 1, 'x'), false},
        {"a/b", false},
        {"/", false},
        {std::string("nul\0inside", 10), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size() > 40 ? std::to_string(c.name.size()) + " bytes" : c.name);
        EXPECT_EQ(listableName(c.name), c.listable);
    }
}

TEST(FuseListing, EntriesWithAttributesOnlyWhereTheyHaveANode) {
    ItemAttributes withId;
    withId.setFileID(42);
    ItemAttributes rootsParent;
    rootsParent.setFileID(fs::kParentOfRootItemID);
    ItemAttributes noId;
    noId.setSize(3);
    struct Case {
        const char* what;
        bool plus;
        const ItemAttributes* attributes;
        bool haveItem;
        EntryForm form;
    } cases[] = {
        {"readdirplus with attributes and item", true, &withId, true, EntryForm::kWithAttributes},
        {"plain readdir", false, &withId, true, EntryForm::kPlain},
        {"no attributes", true, nullptr, true, EntryForm::kPlain},
        {"no item", true, &withId, false, EntryForm::kPlain},
        {"attributes without a file id", true, &noId, true, EntryForm::kPlain},
        {"the root's parent is no node", true, &rootsParent, true, EntryForm::kPlain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(entryForm(c.plus, c.attributes, c.haveItem), c.form);
    }
}

TEST(FuseListing, WhereAListingGoesOn) {
    struct Case {
        off_t offset;
        ListingStart start;
    } cases[] = {
        {-5, {true, true, 0}},  {0, {true, true, 0}},   {1, {false, true, 0}},
        {2, {false, false, 0}}, {3, {false, false, 1}}, {1002, {false, false, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(listingStart(c.offset), c.start);
    }
    // And back: an entry with next cookie c stands at offset c + 2, where the listing goes on
    // from cookie c.
    for (std::uint64_t cookie : {0ull, 1ull, 999ull}) {
        EXPECT_EQ(entryOffset(cookie), static_cast<off_t>(cookie + kDotEntries));
        EXPECT_EQ(listingStart(entryOffset(cookie)).cookie, cookie);
    }
}

TEST(FuseNames, WhatAFailureDoesToARememberedName) {
    using Rule = NameMemory::AfterFailure;
    struct Case {
        const char* what;
        fs::OptionalError error;
        bool remembered;
        Rule rule;
    } cases[] = {
        {"success", std::nullopt, true, {false, false}},
        {"not found, item from memory: forget and look up again",
         fs::Error(err::kENOENT),
         true,
         {true, true}},
        {"not found, item just looked up: forget, a plain ENOENT",
         fs::Error(err::kENOENT),
         false,
         {true, false}},
        {"another error keeps the name", fs::Error(err::kEACCES), true, {false, false}},
        {"a lost connection keeps the name", fs::Error(err::kENOTCONN), true, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NameMemory::afterFailure(c.error, c.remembered), c.rule);
    }
}

TEST(FuseNames, OneNamePerNodeAndOneNodePerName) {
    auto x = std::make_shared<fs::Item>();
    auto y = std::make_shared<fs::Item>();
    const NameMemory::Key a{1, "a"}, b{1, "b"}, otherDirA{9, "a"};
    NameMemory names;

    names.remember(a, 5, x);
    EXPECT_EQ(names.recall(a), x);
    EXPECT_EQ(names.recall(otherDirA), nullptr) << "the same name in another directory";

    // Renamed: the node keeps only its new name.
    names.remember(b, 5, x);
    EXPECT_EQ(names.recall(a), nullptr);
    EXPECT_EQ(names.recall(b), x);

    // The name stands for another node now: the old node loses it, and forgetting the old node
    // leaves the new one's name alone.
    names.remember(b, 6, y);
    EXPECT_EQ(names.recall(b), y);
    names.forgetNode(5);
    EXPECT_EQ(names.recall(b), y);

    // A forgotten name no longer binds its node: the node can take a name again and loses it
    // with the node.
    names.forget(b);
    EXPECT_EQ(names.recall(b), nullptr);
    names.remember(a, 6, y);
    names.forgetNode(6);
    EXPECT_EQ(names.recall(a), nullptr);

    // lookUpAgain forgets a name the volume does not find.
    names.remember(a, 7, x);
    EXPECT_TRUE(names.lookUpAgain(a, fs::Error(err::kENOENT), true));
    EXPECT_EQ(names.recall(a), nullptr);
    names.remember(a, 7, x);
    EXPECT_FALSE(names.lookUpAgain(a, fs::Error(err::kEIO), true));
    EXPECT_EQ(names.recall(a), x);
}

}  // namespace
}  // namespace veldrin::fuse
