#include <gtest/gtest.h>

#include <thread>

#include "platform/keychain/Store.h"
#include "sftp-module/session/Keychain.h"
#include "tests/credentials/Environment.h"
#include "tests/credentials/Support.h"

namespace veldrin::sftp {
namespace {

using keychain::Status;

// The item as another program (the app that manages credentials) would store it.
keychain::Attributes item(const std::string& account) {
    return {"dev.veldrin.sftp", account, std::nullopt};
}

class KeychainItems : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const auto& a : accounts_) store_.remove(item(a));
    }
    std::string account(const std::string& name) {
        accounts_.push_back(name + "@host.example:22");
        return accounts_.back();
    }
    keychain::Store store_;
    std::vector<std::string> accounts_;
};

TEST_F(KeychainItems, ReadDecodesTheStoredData) {
    struct Case {
        const char* name;
        std::string data;
        bool readable;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases{
        {"empty object", "{}", true, std::nullopt},
        {"password", R"({"password":"pw"})", true, "pw"},
        {"null member", R"({"password":null})", true, std::nullopt},
        {"unknown member", R"({"label":"x","password":"pw"})", true, "pw"},
        {"number member", R"({"password":5})", false, {}},
        {"bare password", "pw", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string a = account(c.name);
        ASSERT_EQ(store_.add(item(a), c.data, "test"), Status::Success);
        auto result = Keychain::readDetailed(a);
        EXPECT_FALSE(result.locked);
        ASSERT_EQ(result.secret.has_value(), c.readable);
        EXPECT_EQ(Keychain::read(a).has_value(), c.readable);
        if (result.secret) {
            EXPECT_EQ(result.secret->password, c.password);
            EXPECT_FALSE(result.secret->hostKey);
        }
    }
    auto missing = Keychain::readDetailed(account("missing"));
    EXPECT_FALSE(missing.secret);
    EXPECT_FALSE(missing.locked);
}

TEST_F(KeychainItems, LockedKeyringIsToldApartFromAMissingItem) {
    std::string present = account("locked");
    std::string absent = account("never");
    SFTPSecret secret;
    secret.password = "pw";
    Keychain::write(secret, present);
    ASSERT_TRUE(Keychain::read(present));

    test::secretService().lock();
    auto lockedPresent = Keychain::readDetailed(present);
    auto lockedAbsent = Keychain::readDetailed(absent);
    SFTPSecret changed;
    changed.password = "changed";
    Keychain::write(changed, present);  // ignored: nothing may be written while locked
    EXPECT_EQ(Keychain::store(changed, absent), Status::Locked);
    test::secretService().unlock();

    EXPECT_FALSE(lockedPresent.secret);
    EXPECT_TRUE(lockedPresent.locked);
    EXPECT_FALSE(lockedAbsent.secret);
    EXPECT_TRUE(lockedAbsent.locked);
    EXPECT_EQ(Keychain::read(present)->password, "pw");
    EXPECT_FALSE(Keychain::readDetailed(absent).locked);
    EXPECT_FALSE(Keychain::read(absent));
}

TEST_F(KeychainItems, WriteReplacesTheDataOrCreatesTheItem) {
    std::string a = account("write");
    SFTPSecret secret;
    secret.password = "pw";
    secret.hostKey = "SHA256:trusted";
    secret.offeredHostKey = "SHA256:offered";
    // Absent: the write creates the item.
    Keychain::write(secret, a);
    EXPECT_EQ(Keychain::read(a), secret);
    EXPECT_EQ(store_.lookup(item(a)).data.str(),
              R"({"password":"pw","hostKey":"SHA256:trusted","offeredHostKey":"SHA256:offered"})");

    // Present: the whole data is replaced by the secret; members the module does not know are
    // lost, all fields of the secret are kept.
    ASSERT_EQ(store_.update(item(a), R"({"label":"mine","password":"pw","hostKey":"SHA256:t2",
                            "offeredHostKey":"SHA256:offered"})"),
              Status::Success);
    auto read = Keychain::read(a);
    ASSERT_TRUE(read);
    read->offeredHostKey.reset();
    Keychain::write(*read, a);
    EXPECT_EQ(store_.lookup(item(a)).data.str(), R"({"password":"pw","hostKey":"SHA256:t2"})");

    // Deleted in the meantime: created again.
    ASSERT_EQ(Keychain::remove(a), Status::Success);
    EXPECT_FALSE(Keychain::read(a));
    Keychain::write(*read, a);
    EXPECT_EQ(Keychain::read(a), read);
    EXPECT_EQ(Keychain::remove(a), Status::Success);
    EXPECT_EQ(Keychain::remove(a), Status::NotFound);
}

TEST_F(KeychainItems, ConcurrentReadsAndWritesOfSeveralAccounts) {
    std::vector<std::string> names;
    for (int t = 0; t < 4; ++t) names.push_back(account("thread" + std::to_string(t)));
    std::vector<int> mismatches(names.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < names.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                SFTPSecret secret;
                secret.password = names[t] + "/" + std::to_string(i);
                Keychain::write(secret, names[t]);
                auto back = Keychain::read(names[t]);
                if (!back || back->password != secret.password) ++mismatches[t];
                if (Keychain::group()) ++mismatches[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t t = 0; t < names.size(); ++t) {
        EXPECT_EQ(mismatches[t], 0) << names[t];
        EXPECT_EQ(Keychain::read(names[t])->password, names[t] + "/9");
    }
}

TEST(KeychainGroup, FromTheEntitlementsDeclaration) {
    test::ScratchDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> group;
    };
    const std::vector<Case> cases{
        {"single group", R"({"keychain-access-groups":["KX4TQ8WN2D.dev.veldrin.shared"]})",
         "KX4TQ8WN2D.dev.veldrin.shared"},
        {"first matching entry",
         R"({"keychain-access-groups":["A.other","B.dev.veldrin.shared","C.dev.veldrin.shared"]})",
         "B.dev.veldrin.shared"},
        {"no matching entry", R"({"keychain-access-groups":["A.dev.veldrin.shared.x"]})",
         std::nullopt},
        {"not a list of strings", R"({"keychain-access-groups":["A.dev.veldrin.shared", 3]})",
         std::nullopt},
        {"not a list", R"({"keychain-access-groups":"A.dev.veldrin.shared"})", std::nullopt},
        {"no entitlement", R"({"other":["A.dev.veldrin.shared"]})", std::nullopt},
        {"not JSON", "keychain-access-groups", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string path = dir.file(std::string(c.name) + ".json");
        if (c.file) test::writeFile(path, *c.file);
        EXPECT_EQ(Keychain::groupFromEntitlements(path), c.group) << c.name;
    }
    // The test program itself has no declaration beside it.
    EXPECT_FALSE(Keychain::group());
    EXPECT_EQ(Keychain::entitlementsPath().filename().string(),
              "test_credentials.entitlements.json");
}

// A program with the declaration beside it stores its items in the group; without the
// declaration it stores them without one.
TEST(KeychainGroup, ItemsCarryTheGroupOfTheProgram) {
    test::ScratchDir dir;
    keychain::Store store;
    const std::string probe = dir.file("keychain_probe");
    std::filesystem::copy_file(test::binaryDir() + "/keychain_probe", probe);
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all);

    auto without = test::run({probe, "write", "nogroup@h:22", R"({"password":"a"})"});
    ASSERT_EQ(without.exitCode, 0) << without.err;
    EXPECT_EQ(without.out, "group: none\n");

    test::writeFile(probe + ".entitlements.json",
                    R"({"keychain-access-groups":["KX4TQ8WN2D.dev.veldrin.shared"]})");
    auto with = test::run({probe, "write", "group@h:22", R"({"password":"b"})"});
    ASSERT_EQ(with.exitCode, 0) << with.err;
    EXPECT_EQ(with.out, "group: KX4TQ8WN2D.dev.veldrin.shared\n");

    const std::string service = "dev.veldrin.sftp";
    const std::string shared = "KX4TQ8WN2D.dev.veldrin.shared";
    EXPECT_EQ(store.lookup({service, "group@h:22", shared}).data.str(), R"({"password":"b"})");
    EXPECT_EQ(store.lookup({service, "nogroup@h:22", shared}).status, Status::NotFound);
    EXPECT_EQ(store.lookup({service, "nogroup@h:22", std::nullopt}).data.str(),
              R"({"password":"a"})");

    // In the group, the program sees only items of its group.
    ASSERT_EQ(
        store.add({service, "other@h:22", "Z.dev.veldrin.shared"}, R"({"password":"c"})", "t"),
        Status::Success);
    auto other = test::run({probe, "read", "other@h:22"});
    EXPECT_EQ(other.out, "group: KX4TQ8WN2D.dev.veldrin.shared\nnone\n");
    auto own = test::run({probe, "read", "group@h:22"});
    EXPECT_EQ(own.out, "group: KX4TQ8WN2D.dev.veldrin.shared\npassword b\n");

    for (const char* a : {"group@h:22", "nogroup@h:22", "other@h:22"}) {
        store.remove({service, a, std::nullopt});
    }
}

}  // namespace
}  // namespace veldrin::sftp
