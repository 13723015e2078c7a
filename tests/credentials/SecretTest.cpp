#include <gtest/gtest.h>

#include "sftp-module/session/SFTPSecret.h"

namespace veldrin::sftp {
namespace {

TEST(SFTPSecretJSON, WritesPresentFieldsCompactlyInFieldOrder) {
    SFTPSecret all;
    all.password = "pw";
    all.privateKey =
        "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
    all.passphrase = "Pässe \"x\"";
    all.hostKey = "SHA256:abc";
    all.offeredHostKey = "SHA256:def";
    EXPECT_EQ(all.toJSON().value(),
              "{\"password\":\"pw\",\"privateKey\":\"-----BEGIN OPENSSH PRIVATE KEY-----\\nAAAA\\n"
              "-----END OPENSSH PRIVATE KEY-----\\n\",\"passphrase\":\"Pässe \\\"x\\\"\","
              "\"hostKey\":\"SHA256:abc\",\"offeredHostKey\":\"SHA256:def\"}");

    SFTPSecret some;
    some.hostKey = "SHA256:abc";
    some.password = "";
    EXPECT_EQ(some.toJSON().value(), "{\"password\":\"\",\"hostKey\":\"SHA256:abc\"}");
    EXPECT_EQ(SFTPSecret().toJSON().value(), "{}");

    auto back = SFTPSecret::fromJSON(*all.toJSON());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
}

TEST(SFTPSecretJSON, InvalidUTF8CannotBeEncoded) {
    SFTPSecret s;
    s.password = std::string("\xff\xfe", 2);
    EXPECT_FALSE(s.toJSON());
}

TEST(SFTPSecretJSON, ReadingRules) {
    struct Case {
        const char* name;
        std::string data;
        bool readable;
        std::optional<std::string> password;
        std::optional<std::string> hostKey;
    };
    const std::vector<Case> cases{
        {"empty object", "{}", true, std::nullopt, std::nullopt},
        {"white space and any order", " { \"hostKey\" : \"h\",\n \"password\":\"p\" } ", true, "p",
         "h"},
        {"null counts as absent", R"({"password":null,"hostKey":"h"})", true, std::nullopt, "h"},
        {"unknown members ignored", R"({"label":"Mein Server","password":"p","n":3})", true, "p",
         std::nullopt},
        {"number member", R"({"password":1})", false, {}, {}},
        {"boolean member", R"({"hostKey":true})", false, {}, {}},
        {"object member", R"({"passphrase":{}})", false, {}, {}},
        {"bare password", "hunter2", false, {}, {}},
        {"JSON string", "\"hunter2\"", false, {}, {}},
        {"JSON array", R"(["p"])", false, {}, {}},
        {"JSON null", "null", false, {}, {}},
        {"empty data", "", false, {}, {}},
        {"trailing garbage", R"({"password":"p"}x)", false, {}, {}},
    };
    for (const auto& c : cases) {
        auto secret = SFTPSecret::fromJSON(c.data);
        ASSERT_EQ(secret.has_value(), c.readable) << c.name;
        if (!secret) continue;
        EXPECT_EQ(secret->password, c.password) << c.name;
        EXPECT_EQ(secret->hostKey, c.hostKey) << c.name;
        EXPECT_FALSE(secret->privateKey) << c.name;
        EXPECT_FALSE(secret->offeredHostKey) << c.name;
    }
}

}  // namespace
}  // namespace veldrin::sftp
