#include <gtest/gtest.h>

#include "sftp-module/session/ResourceURL.h"

namespace veldrin::sftp {
namespace {

std::string idOf(const std::string& text) {
    auto url = ResourceURL::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return url ? stableUUID(*url).uuidString() : "";
}

TEST(ResourceURL, ComponentsAsParsed) {
    struct Case {
        const char* text;
        std::optional<std::string> scheme, user, host;
        std::optional<int> port;
        std::string path;
    };
    const Case cases[] = {
        {"sftp://u@h/d", "sftp", "u", "h", std::nullopt, "/d"},
        {"SFTP://u@Srv:2222/d/", "SFTP", "u", "Srv", 2222, "/d/"},
        {"sftp://h", "sftp", std::nullopt, "h", std::nullopt, ""},
        {"sftp://h/", "sftp", std::nullopt, "h", std::nullopt, "/"},
        {"sftp://h/d///", "sftp", std::nullopt, "h", std::nullopt, "/d///"},
        {"sftp://a%20b:secret@h/x%20y/%C3%A4", "sftp", "a b", "h", std::nullopt, "/x y/\xC3\xA4"},
        {"sftp://h/~", "sftp", std::nullopt, "h", std::nullopt, "/~"},
        {"sftp://[::1]:22/srv", "sftp", std::nullopt, "::1", 22, "/srv"},
        {"sftp:/just/a/path", "sftp", std::nullopt, std::nullopt, std::nullopt, "/just/a/path"},
    };
    for (const auto& c : cases) {
        auto url = ResourceURL::parse(c.text);
        ASSERT_TRUE(url.has_value()) << c.text;
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_EQ(url->user, c.user) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
    }
}

TEST(ResourceURL, RejectsTextsThatAreNoURL) {
    for (const char* text : {"sftp://h:99999/", "sftp://h:12a/", "::::", "sftp://h/ d"}) {
        EXPECT_FALSE(ResourceURL::parse(text).has_value()) << text;
    }
}

TEST(ResourceURL, ConnectionDefaults) {
    auto url = ResourceURL::parse("sftp://h/d");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->connectionPort(), 22);
    EXPECT_EQ(url->connectionUser(), localUserName());
    EXPECT_FALSE(localUserName().empty());
}

TEST(StableUUID, KnownIdentifierAndEquivalentForms) {
    const std::string expected = "F24A55C4-081D-5413-9546-9218AD55FF72";  // u@h:22/d
    for (const char* text :
         {"sftp://u@h/d", "sftp://u@h:22/d", "sftp://u@H/d", "sftp://u@h/d///", "SFTP://u@h/d/"}) {
        EXPECT_EQ(idOf(text), expected) << text;
    }
}

TEST(StableUUID, DistinguishesWhatItMust) {
    const std::string base = idOf("sftp://u@h/d");
    // No user hashes "@h:22/d": not the same as an explicit user, even the local one.
    EXPECT_NE(idOf("sftp://h/d"), idOf("sftp://" + localUserName() + "@h/d"));
    EXPECT_NE(idOf("sftp://u@h:2222/d"), base);
    EXPECT_NE(idOf("sftp://u@h/e"), base);
    // "/" stays "/", no path stays empty: different names, different identifiers.
    EXPECT_NE(idOf("sftp://u@h/"), idOf("sftp://u@h"));
    EXPECT_EQ(idOf("sftp://u@h//"), idOf("sftp://u@h/"));
}

TEST(StableUUID, VersionAndVariantBits) {
    auto bytes = stableUUID(*ResourceURL::parse("sftp://x@y/z")).bytes();
    EXPECT_EQ(bytes[6] & 0xF0, 0x50);
    EXPECT_EQ(bytes[8] & 0xC0, 0x80);
}

}  // namespace
}  // namespace veldrin::sftp
