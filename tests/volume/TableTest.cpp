#include <gtest/gtest.h>

#include <thread>

#include "platform/errors/Errno.h"
#include "sftp-module/volume/Table.h"

namespace veldrin::sftp {
namespace {

// The size is the one thing that varies, so a test can tell by it which attributes a node holds.
Attributes fileAttrs(std::uint64_t size) {
    Attributes a;
    a.size = size;
    a.permissions = S_IFREG | 0644;
    return a;
}

class TableTest : public ::testing::Test {
  protected:
    // The root is entered by hand under its fixed identifier 2, which is why the first node a test
    // adds gets 3. GoogleTest builds a new fixture for each test, so numbering starts afresh.
    TableTest() {
        Attributes dir;
        dir.permissions = S_IFDIR | 0755;
        root = std::make_shared<Node>(fs::kRootDirectoryItemID, Node::State{"/", dir, nullptr});
        table.setRoot(root);
    }
    Table table;
    NodePtr root;
};

TEST_F(TableTest, IdentifiersStartAtThreeAndStayWithTheirPath) {
    auto a = table.node("/a", fileAttrs(1));
    EXPECT_EQ(a->id, 3u);
    // A known path gives back the same node with its attributes refreshed, here from size 1 to 7,
    // and uses up no identifier: "/b" still gets 4.
    auto again = table.node("/a", fileAttrs(7));
    EXPECT_EQ(again, a);
    EXPECT_EQ(a->attributes().size, 7u);
    EXPECT_EQ(table.node("/b", fileAttrs(1))->id, 4u);
    EXPECT_EQ(table.nodeForID(2), root);
}

// An ordinary server keeps both spellings as two files: they must never share an item, its
// attributes or its extended attributes.
TEST_F(TableTest, NamesThatDifferOnlyInNormalisationAreTwoItems) {
    auto composed = table.node("/caf\xC3\xA9", fileAttrs(1));     // é as U+00E9
    auto decomposed = table.node("/cafe\xCC\x81", fileAttrs(2));  // e + U+0301
    EXPECT_NE(composed, decomposed);
    EXPECT_EQ(composed->attributes().size, 1u);
    EXPECT_EQ(table.idForPath("/cafe\xCC\x81"), decomposed->id);
    ASSERT_EQ(table.setXattr("/caf\xC3\xA9", "user.k", std::vector<std::uint8_t>{1},
                             fs::SetXattrPolicy::AlwaysSet),
              err::Code{});
    EXPECT_FALSE(table.xattr("/cafe\xCC\x81", "user.k").has_value());
    table.forget("/cafe\xCC\x81");
    EXPECT_EQ(table.idForPath("/caf\xC3\xA9"), composed->id);
}

TEST_F(TableTest, MoveRekeysTheWholeSubtreeButNotSiblingsWithTheSamePrefix) {
    auto a = table.node("/a", fileAttrs(0));
    auto ax = table.node("/a/x", fileAttrs(0));
    auto axy = table.node("/a/x/y", fileAttrs(0));
    auto ab = table.node("/ab", fileAttrs(0));
    ASSERT_EQ(table.setXattr("/a/x", "user.k", std::vector<std::uint8_t>{1},
                             fs::SetXattrPolicy::AlwaysSet),
              err::Code{});
    ASSERT_EQ(table.setXattr("/ab", "user.k", std::vector<std::uint8_t>{2},
                             fs::SetXattrPolicy::AlwaysSet),
              err::Code{});

    table.move("/a", "/b");

    EXPECT_EQ(a->path(), "/b");
    EXPECT_EQ(ax->path(), "/b/x");
    EXPECT_EQ(axy->path(), "/b/x/y");
    EXPECT_EQ(ab->path(), "/ab");
    EXPECT_EQ(table.idForPath("/b/x"), ax->id);
    EXPECT_FALSE(table.idForPath("/a/x").has_value());
    EXPECT_EQ(table.idForPath("/ab"), ab->id);
    EXPECT_EQ(table.xattr("/b/x", "user.k"), std::vector<std::uint8_t>{1});
    EXPECT_FALSE(table.xattr("/a/x", "user.k").has_value());
    EXPECT_EQ(table.xattr("/ab", "user.k"), std::vector<std::uint8_t>{2});
}

TEST_F(TableTest, MoveTakesOnlyTheExactNamesSubtree) {
    // Only the files are entered, not their directories: a move has to find what lies below a path
    // even when that path has no node of its own.
    auto decomposed = table.node("/cafe\xCC\x81/f", fileAttrs(0));
    auto composed = table.node("/caf\xC3\xA9/f", fileAttrs(0));
    table.move("/cafe\xCC\x81", "/new");
    EXPECT_EQ(decomposed->path(), "/new/f");
    EXPECT_EQ(table.idForPath("/new/f"), decomposed->id);
    EXPECT_EQ(composed->path(), "/caf\xC3\xA9/f");
    EXPECT_EQ(table.idForPath("/caf\xC3\xA9/f"), composed->id);
}

TEST_F(TableTest, ReclaimDropsTheNodeUnlessAnotherTookThePath) {
    auto a = table.node("/a", fileAttrs(0));
    // The test's own pointer keeps the node object alive after the table drops it, so it can be
    // handed in again below as a stale node.
    table.reclaim(a);
    EXPECT_EQ(table.nodeForID(a->id), nullptr);
    auto fresh = table.node("/a", fileAttrs(0));
    EXPECT_NE(fresh->id, a->id);

    // A stale node whose path now belongs to another item leaves the mapping alone.
    table.reclaim(a);
    EXPECT_EQ(table.idForPath("/a"), fresh->id);
    EXPECT_EQ(table.nodeForID(fresh->id), fresh);
}

TEST_F(TableTest, ForgetDropsPathNodeAndXattrsButNeverTheRoot) {
    auto a = table.node("/a", fileAttrs(0));
    auto ax = table.node("/a/x", fileAttrs(0));
    // No value with AlwaysSet stores an empty attribute, so there is something for forget to drop.
    table.setXattr("/a", "user.k", std::nullopt, fs::SetXattrPolicy::AlwaysSet);
    table.forget("/a");
    EXPECT_FALSE(table.idForPath("/a"));
    EXPECT_EQ(table.nodeForID(a->id), nullptr);
    EXPECT_FALSE(table.xattr("/a", "user.k"));
    EXPECT_EQ(table.nodeForID(ax->id), ax);  // below is left alone

    table.forget("/");
    EXPECT_EQ(table.nodeForID(2), root);
}

TEST_F(TableTest, ParentIdentifiersAndChildPaths) {
    auto a = table.node("/a", fileAttrs(0));
    auto ax = table.node("/a/x", fileAttrs(0));
    // No node exists for "/unknown/dir", so the parent falls back to the root's identifier 2.
    auto orphan = table.node("/unknown/dir/f", fileAttrs(0));
    EXPECT_EQ(table.parentID(*root, root.get()), fs::kParentOfRootItemID);
    EXPECT_EQ(table.parentID(*a, root.get()), 2u);
    EXPECT_EQ(table.parentID(*ax, root.get()), a->id);
    EXPECT_EQ(table.parentID(*orphan, root.get()), 2u);

    EXPECT_EQ(Table::child("/", "x"), "/x");
    EXPECT_EQ(Table::child("/a", "x"), "/a/x");
    struct Case {
        const char* path;
        const char* parent;
    };
    // A trailing slash does not count as a level: "/a/b/" has the parent "/a", not "/a/b". The
    // root is its own parent, so walking upwards has to stop there explicitly.
    for (auto c : {Case{"/a/b", "/a"}, Case{"/a", "/"}, Case{"/a/b/", "/a"}, Case{"/", "/"}}) {
        EXPECT_EQ(Table::parentPath(c.path), c.parent) << c.path;
    }
}

TEST_F(TableTest, XattrPolicies) {
    using P = fs::SetXattrPolicy;
    const std::vector<std::uint8_t> v1{1}, v2{2};
    EXPECT_EQ(table.setXattr("/f", "n", v2, P::MustReplace), err::kENOATTR);
    EXPECT_FALSE(table.xattr("/f", "n"));
    EXPECT_EQ(table.setXattr("/f", "n", v1, P::MustCreate), err::Code{});
    EXPECT_EQ(table.setXattr("/f", "n", v2, P::MustCreate), err::kEEXIST);
    EXPECT_EQ(table.xattr("/f", "n"), v1);
    EXPECT_EQ(table.setXattr("/f", "n", v2, P::MustReplace), err::Code{});
    EXPECT_EQ(table.xattr("/f", "n"), v2);
    EXPECT_EQ(table.setXattr("/f", "n", std::nullopt, P::AlwaysSet), err::Code{});
    EXPECT_EQ(table.xattr("/f", "n"), std::vector<std::uint8_t>{});  // empty, not missing
    EXPECT_EQ(table.setXattr("/f", "n", std::nullopt, P::Delete), err::Code{});
    EXPECT_EQ(table.setXattr("/f", "n", std::nullopt, P::Delete), err::kENOATTR);
    EXPECT_TRUE(table.xattrNames("/f").empty());
    EXPECT_EQ(table.setXattr("/f", "z", v1, static_cast<P>(7)),
              err::Code{});  // unknown policy sets

    table.setXattr("/g", "user.b", v1, P::AlwaysSet);
    table.setXattr("/g", "user.a", v1, P::AlwaysSet);
    table.setXattr("/g", "user.c", v1, P::AlwaysSet);
    EXPECT_EQ(table.xattrNames("/g"), (std::vector<std::string>{"user.a", "user.b", "user.c"}));
}

TEST_F(TableTest, ConcurrentMustCreateLetsExactlyOneWin) {
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (!table.setXattr("/f", "n", std::vector<std::uint8_t>{1},
                                fs::SetXattrPolicy::MustCreate)) {
                ++wins;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
}

// The exact name wins; another normalisation form only finds a name that has no exact entry.
// Attributes from the server meet a node whose file has writes under way: the size never drops
// below the end those writes reach, whether that end is known now or was taken when the request
// went out; a larger size, a size the server did not give, or no writes at all leave it alone.
TEST_F(TableTest, ServerSizeNeverBelowTheWritesUnderWay) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> server;     // the size the server gave
        std::optional<std::uint64_t> underWay;   // what the writes say now
        std::optional<std::uint64_t> whenAsked;  // the end taken before the request
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"no writes", 100, std::nullopt, std::nullopt, 100},
        {"smaller than the writes under way", 100, 5000, std::nullopt, 5000},
        {"larger than the writes under way", 9000, 5000, std::nullopt, 9000},
        {"writes answered since the request went out", 100, std::nullopt, 5000, 5000},
        {"the larger of both ends", 100, 3000, 5000, 5000},
        {"the end now beyond the one taken before", 100, 7000, 5000, 7000},
        {"no size from the server", std::nullopt, 5000, std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/w" + std::to_string(n++);
        NodePtr node = table.node(path, fileAttrs(1));
        const std::optional<std::uint64_t> underWay = c.underWay;
        node->watchWrites([underWay] { return underWay; });
        EXPECT_EQ(table.writesUnderWay(path), c.underWay);
        Attributes given = fileAttrs(0);
        given.size = c.server;
        EXPECT_EQ(table.node(path, given, c.whenAsked), node);
        EXPECT_EQ(node->attributes().size, c.want);
        // Attributes ordered after the writes stand as they are.
        node->setAttributes(given);
        EXPECT_EQ(node->attributes().size, c.server);
    }
    EXPECT_EQ(table.writesUnderWay("/unknown"), std::nullopt);
}

// A lookup's LSTAT goes out over the names' channel while the file is written; before its
// answer is handled, a truncation of the file is set on the item (its STAT, ordered after the
// writes). The late answer is older than the truncation: neither the size it gave nor the end of
// the writes taken before it may undo the cut. Without a change in between it stands as usual.
TEST_F(TableTest, LookupAnswerOlderThanATruncationLeavesTheCut) {
    struct Case {
        const char* what;
        std::uint64_t server;  // the size the LSTAT gave
        bool cutMeanwhile;     // the truncation's attributes were set before the answer
        std::uint64_t want;
    };
    const Case cases[] = {
        {"cut meanwhile, the answer below the writes' end", 221875, true, 110926},
        {"cut meanwhile, the answer the size before the cut", 225258, true, 110926},
        {"nothing set meanwhile", 221875, false, 225258},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/cut" + std::to_string(n++);
        NodePtr node = table.node(path, fileAttrs(1));
        auto underWay = std::make_shared<std::optional<std::uint64_t>>(225258);
        node->watchWrites([underWay] { return *underWay; });
        // Taken before the LSTAT goes out.
        const std::optional<std::uint64_t> ordered = table.orderedChanges(path);
        const std::optional<std::uint64_t> end = table.writesUnderWay(path);
        ASSERT_TRUE(ordered.has_value());
        ASSERT_EQ(end, 225258u);
        if (c.cutMeanwhile) {
            // The truncation waited for the writes, then cut the file.
            *underWay = std::nullopt;
            node->setAttributes(fileAttrs(110926));
        }
        EXPECT_EQ(table.node(path, fileAttrs(c.server), end, ordered), node);
        EXPECT_EQ(node->attributes().size, c.want);
    }
    EXPECT_EQ(table.orderedChanges("/unknown"), std::nullopt);
}

// The exact name wins; another normalisation form only finds a name that has no exact entry.
TEST(NodeListing, ExactNameWinsAndCanonicalFormFindsTheRest) {
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    // The second field serves as a label that tells which entry was found. The first "x" has an
    // empty label and the later one "second", so the empty result expected below identifies the
    // first.
    std::vector<DirEntry> entries{{"x", "", {}},
                                  {decomposed, "nfd", {}},
                                  {composed, "nfc", {}},
                                  {"only-" + composed, "only", {}},
                                  {"x", "second", {}}};
    auto listing = Node::Listing::make(entries, 2, std::chrono::steady_clock::now());
    struct Case {
        std::string name;
        const char* found;  // longname of the entry found, or null
    };
    const Case cases[] = {
        {composed, "nfc"}, {decomposed, "nfd"}, {"only-" + decomposed, "only"},
        {"x", ""},  // the first of two equal names
        {"y", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DirEntry* e = listing->find(c.name);
        // A null expectation means no entry at all, which differs from the empty label of the
        // first "x".
        if (!c.found) {
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->longname, c.found);
    }
}

}  // namespace
}  // namespace veldrin::sftp
