/*
 * Exercises the keychain Store against the secret service of the test environment, checking the
 * Status and data each call returns. A test builds its own Store and uses its own account names,
 * then removes the item it added, so the tests do not depend on each other's items. The lock is
 * shared state reached through test::secretService(), so the test that sets it must also release
 * it.
 */
#include <gtest/gtest.h>

#include "platform/keychain/Store.h"
#include "tests/credentials/Environment.h"

namespace veldrin::keychain {
namespace {

Attributes attrs(const std::string& account, std::optional<std::string> group = std::nullopt) {
    return {"dev.veldrin.test-store", account, std::move(group)};
}

TEST(KeychainStore, AddLookupUpdateRemove) {
    Store store;
    auto a = attrs("u@h:22");
    EXPECT_EQ(store.lookup(a).status, Status::NotFound);
    EXPECT_EQ(store.update(a, "x"), Status::NotFound);
    // The explicit length 7 (3 + 1 + 3) keeps the zero byte and what follows; built from the bare
    // literal, the string would end at "one".
    ASSERT_EQ(store.add(a, std::string("one\0two", 7), "label"), Status::Success);
    auto found = store.lookup(a);
    ASSERT_EQ(found.status, Status::Success);
    EXPECT_EQ(found.data.str(), std::string("one\0two", 7));
    EXPECT_EQ(store.update(a, "three"), Status::Success);
    EXPECT_EQ(store.lookup(a).data.str(), "three");
    EXPECT_EQ(store.remove(a), Status::Success);
    EXPECT_EQ(store.lookup(a).status, Status::NotFound);
    EXPECT_EQ(store.remove(a), Status::NotFound);
}

TEST(KeychainStore, GroupAttributeNarrowsTheSearch) {
    Store store;
    ASSERT_EQ(store.add(attrs("g@h:22", "T.dev.veldrin.shared"), "in group", "l"), Status::Success);
    EXPECT_EQ(store.lookup(attrs("g@h:22", "T.dev.veldrin.shared")).data.str(), "in group");
    // The account matches here, so only the differing group can cause NotFound.
    EXPECT_EQ(store.lookup(attrs("g@h:22", "other.group")).status, Status::NotFound);
    // Without a group every group matches.
    EXPECT_EQ(store.lookup(attrs("g@h:22")).data.str(), "in group");
    EXPECT_EQ(store.remove(attrs("g@h:22")), Status::Success);
}

TEST(KeychainStore, LockedCollectionIsNeverReportedAsAbsent) {
    Store store;
    auto present = attrs("locked@h:22");
    auto absent = attrs("absent@h:22");
    ASSERT_EQ(store.add(present, "secret", "l"), Status::Success);
    test::secretService().lock();
    EXPECT_EQ(store.lookup(present).status, Status::Locked);
    EXPECT_TRUE(store.lookup(present).data.empty());
    // A missing item gives Locked too: NotFound is expected only once the collection is open, as
    // the lookup after unlock() shows.
    EXPECT_EQ(store.lookup(absent).status, Status::Locked);
    EXPECT_EQ(store.update(present, "new"), Status::Locked);
    EXPECT_EQ(store.add(absent, "new", "l"), Status::Locked);
    EXPECT_EQ(store.remove(present), Status::Locked);
    test::secretService().unlock();
    EXPECT_EQ(store.lookup(present).data.str(), "secret");
    EXPECT_EQ(store.lookup(absent).status, Status::NotFound);
    EXPECT_EQ(store.remove(present), Status::Success);
}

}  // namespace
}  // namespace veldrin::keychain
