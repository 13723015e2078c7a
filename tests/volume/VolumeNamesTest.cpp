// The volume's names against the real server: lookups, listings, enumeration with its cookies and
// verifiers, links shown as links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cctype>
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

// ---- Lookup and enumeration ---------------------------------------------------------------------

TEST_F(VolumeTest, IdentifiersGenerationsAndContinuation) {
    put("x", "1");
    put("y", "22");
    auto x = h().lookup(root(), "x");
    ASSERT_EQ(x.code(), err::Code{});
    EXPECT_EQ(x.node->id, 3u);
    ASSERT_TRUE(x.name);
    EXPECT_EQ(x.name->bytes(), "x");
    EXPECT_EQ(h().lookup(root(), "x").node, x.node) << "the same path gives the same item";
    EXPECT_EQ(root()->id, fs::kRootDirectoryItemID);

    auto mark = server().logMark();
    auto first = h().enumerate(root(), 0, 0);
    auto log = server().logSince(mark);
    ASSERT_EQ(first.code(), err::Code{});
    EXPECT_EQ(first.verifier, 2u) << "the first listing after load";
    EXPECT_EQ(requestCount(log, "opendir"), 1);
    ASSERT_EQ(first.entries.size(), 2u) << "\".\" and \"..\" are left out";
    EXPECT_EQ(first.nameSet(), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(first.entries[0].nextCookie, 1u);
    EXPECT_EQ(first.entries[1].nextCookie, 2u);
    // Without attributes, a name that has an item shows its identifier; one that has none gets
    // no item (the kernel would never give it back) and shows the unknown identifier.
    for (const auto& e : first.entries) {
        EXPECT_EQ(e.type, fs::ItemType::File);
        EXPECT_FALSE(e.attributes) << "no attributes were asked for";
        if (e.name == "x") {
            EXPECT_EQ(e.id, 3u);
            EXPECT_EQ(h().table().idForPath(path(e.name)), e.id);
        } else {
            EXPECT_EQ(e.id, fs::kUnknownItemID);
            EXPECT_FALSE(h().table().idForPath(path(e.name)));
        }
    }

    // Continuing with the verifier serves the rest from the listing without a request.
    afterEverythingSent();  // the listing's CLOSE, sent without waiting
    mark = server().logMark();
    auto rest = h().enumerate(root(), 1, first.verifier);
    auto end = h().enumerate(root(), 2, first.verifier);
    log = server().logSince(mark);
    EXPECT_EQ(requestsIn(log).size(), 0u) << describe(requestsIn(log));
    ASSERT_EQ(rest.code(), err::Code{});
    ASSERT_EQ(rest.entries.size(), 1u);
    EXPECT_EQ(rest.entries[0].name, first.entries[1].name);
    EXPECT_EQ(rest.entries[0].nextCookie, 2u);
    EXPECT_EQ(rest.verifier, first.verifier);
    EXPECT_EQ(end.code(), err::Code{});
    EXPECT_TRUE(end.entries.empty());
    EXPECT_EQ(end.verifier, first.verifier);

    // Attributes come with the entries when they are asked for.
    auto withAttributes = h().enumerate(root(), 0, 0, 1000, true);
    ASSERT_EQ(withAttributes.entries.size(), 2u);
    EXPECT_EQ(withAttributes.verifier, 3u);
    for (const auto& e : withAttributes.entries) {
        ASSERT_TRUE(e.attributes);
        EXPECT_EQ(e.attributes->size(), e.name == "x" ? 1u : 2u);
        EXPECT_EQ(e.attributes->fileID(), e.id);
        EXPECT_EQ(e.attributes->parentID(), fs::kRootDirectoryItemID);
    }
}

TEST_F(VolumeTest, PackerThatFillsUpContinuesAtItsCookie) {
    for (const char* n : {"a", "b", "c"}) put(n, n);
    auto mark = server().logMark();
    std::vector<std::string> seen;
    std::uint64_t cookie = 0;
    std::uint64_t verifier = 0;
    for (int call = 0; call < 3; ++call) {
        auto part = h().enumerate(root(), cookie, verifier, 1);
        ASSERT_EQ(part.code(), err::Code{});
        ASSERT_EQ(part.entries.size(), 1u) << "call " << call;
        // The packer was offered one more entry and refused it, except at the end.
        EXPECT_EQ(part.offered, call < 2 ? 2u : 1u);
        EXPECT_EQ(part.entries[0].nextCookie, cookie + 1);
        if (call > 0) {
            EXPECT_EQ(part.verifier, verifier);
        }
        seen.push_back(part.entries[0].name);
        cookie = part.entries[0].nextCookie;
        verifier = part.verifier;
    }
    auto end = h().enumerate(root(), cookie, verifier, 1);
    EXPECT_TRUE(end.entries.empty());
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()),
              (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(requestCount(server().logSince(mark), "opendir"), 1);
}

TEST_F(VolumeTest, StaleVerifierFetchesAnew) {
    put("a", "");
    put("b", "");
    auto first = h().enumerate(root(), 0, 0);
    ASSERT_EQ(first.code(), err::Code{});
    ASSERT_EQ(first.entries.size(), 2u);

    // A verifier that is not the one of the cached listing.
    afterEverythingSent();
    auto mark = server().logMark();
    auto other = h().enumerate(root(), 1, first.verifier + 100);
    EXPECT_EQ(requestCount(server().logSince(mark), "opendir"), 1);
    EXPECT_EQ(other.code(), err::Code{});
    EXPECT_EQ(other.verifier, first.verifier + 1);

    // A file created through the volume enters the cached listing at its end: the continuation
    // goes on in it without a request, with the same verifier, and shows the new name.
    auto made = h().create(root(), "c");
    ASSERT_EQ(made.code(), err::Code{});
    mark = server().logMark();
    auto after = h().enumerate(root(), 1, other.verifier);
    EXPECT_EQ(requestCount(server().logSince(mark), "opendir"), 0);
    ASSERT_EQ(after.code(), err::Code{});
    EXPECT_EQ(after.verifier, other.verifier);
    ASSERT_EQ(after.entries.size(), 2u) << "positions 1 and 2 of three entries";
    EXPECT_EQ(after.entries[0].nextCookie, 2u);
    EXPECT_EQ(after.entries[1].nextCookie, 3u);
    EXPECT_EQ(after.entries[1].name, "c");

    // A name removed through the volume shifts the positions after it: the listing gets a new
    // generation, and a continuation with the old verifier lists again.
    ASSERT_FALSE(h().remove(made.node, "c", root()).has_value());
    mark = server().logMark();
    auto removed = h().enumerate(root(), 1, other.verifier);
    EXPECT_EQ(requestCount(server().logSince(mark), "opendir"), 1);
    ASSERT_EQ(removed.code(), err::Code{});
    EXPECT_NE(removed.verifier, other.verifier);
    ASSERT_EQ(removed.entries.size(), 1u);
}

TEST_F(VolumeTest, SymbolicLinksAreItemsOfTheirOwn) {
    mkdir("d");
    put("d/inner", "i");
    put("f", "file");
    ASSERT_EQ(::symlink("d", path("ld").c_str()), 0);
    ASSERT_EQ(::symlink("f", path("lf").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);
    ASSERT_EQ(::symlink(".", path("loop").c_str()), 0);

    auto mark = server().logMark();
    auto listing = h().enumerate(root(), 0, 0, 1000, true);
    auto log = server().logSince(mark);
    ASSERT_EQ(listing.code(), err::Code{});
    std::map<std::string, RecordingPacker::Entry> byName;
    for (const auto& e : listing.entries) byName.emplace(e.name, e);
    EXPECT_EQ(byName.size(), 6u) << "dangling links and loops are listed too";
    // The listing alone: no request for a link's target.
    EXPECT_EQ(requestCount(log, "stat") + requestCount(log, "lstat"), 0)
        << describe(requestsIn(log));
    for (const char* name : {"ld", "lf", "dangling", "loop"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(byName.count(name), 1u);
        const auto& link = byName.at(name);
        EXPECT_EQ(link.type, fs::ItemType::SymbolicLink);
        ASSERT_TRUE(link.attributes);
        EXPECT_EQ(link.attributes->mode() & S_IFMT, static_cast<std::uint32_t>(S_IFLNK));
        EXPECT_EQ(link.attributes->linkCount(), 1u);
        EXPECT_EQ(link.id, h().table().idForPath(path(name)));
    }
    EXPECT_EQ(byName.at("lf").attributes->size(), 1u) << "the link's own size: its target's length";
    EXPECT_NE(byName.at("ld").id, byName.at("d").id);

    // Looking links up while the listing is fresh asks nothing; readlink asks for the target.
    listingsAheadDone();  // the listing lists its subfolder "d" ahead
    mark = server().logMark();
    auto dangling = h().lookup(root(), "dangling");
    auto link = h().lookup(root(), "ld");
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());
    ASSERT_EQ(dangling.code(), err::Code{});
    ASSERT_TRUE(link.node);
    EXPECT_FALSE(link.node->isDirectory());
    auto target = h().readSymbolicLink(link.node);
    EXPECT_EQ(target.code(), err::Code{});
    ASSERT_TRUE(target.name);
    EXPECT_EQ(target.name->bytes(), "d");
    EXPECT_EQ(h().readSymbolicLink(dangling.node).name->bytes(), "nowhere");
    EXPECT_EQ(h().readSymbolicLink(find("f")).code(), err::kEINVAL) << "not a link";
    // An absolute target inside the volume's folder leads to the same item through the mount.
    ASSERT_EQ(::symlink(path("d/inner").c_str(), path("d/abs").c_str()), 0);
    auto absolute = h().lookup(find("d"), "abs");
    ASSERT_TRUE(absolute.node);
    EXPECT_EQ(h().readSymbolicLink(absolute.node).name->bytes(), "inner");

    // Without a fresh listing the lookup asks with LSTAT: the link itself, also a dangling one.
    afterEverythingSent();
    root()->clearListing();
    mark = server().logMark();
    auto again = h().lookup(root(), "dangling");
    log = server().logSince(mark);
    EXPECT_EQ(again.code(), err::Code{});
    EXPECT_EQ(requestCount(log, "lstat"), 1) << describe(requestsIn(log));
    EXPECT_EQ(requestCount(log, "stat"), 0) << describe(requestsIn(log));
}

TEST_F(VolumeTest, FreshListingAnswersLookupsForFiveSeconds) {
    put("x", "12345");
    ASSERT_EQ(h().enumerate(root(), 0, 0).code(), err::Code{});
    const auto listed = std::chrono::steady_clock::now();
    afterEverythingSent();

    auto mark = server().logMark();
    auto missing = h().lookup(root(), "nope");
    auto present = h().lookup(root(), "x");
    auto log = server().logSince(mark);
    ASSERT_LT(std::chrono::steady_clock::now() - listed, std::chrono::seconds(2));
    EXPECT_EQ(missing.code(), err::kENOENT);
    EXPECT_EQ(present.code(), err::Code{});
    ASSERT_TRUE(present.node);
    EXPECT_EQ(present.node->attributes().size, 5u);
    EXPECT_EQ(requestsIn(log).size(), 0u) << describe(requestsIn(log));

    // The name appears on the server; six seconds after the listing the lookup asks again.
    put("nope", "");
    std::this_thread::sleep_until(listed + std::chrono::seconds(6));
    mark = server().logMark();
    auto later = h().lookup(root(), "nope");
    log = server().logSince(mark);
    EXPECT_EQ(later.code(), err::Code{});
    EXPECT_EQ(requestCount(log, "lstat"), 1) << describe(requestsIn(log));
}

TEST_F(VolumeTest, FailingListingKeepsVerifierAndCachedListing) {
    mkdir("gone");
    put("gone/a", "");
    NodePtr gone = find("gone");
    auto listed = h().enumerate(gone, 0, 0);
    ASSERT_EQ(listed.code(), err::Code{});
    ASSERT_EQ(listed.entries.size(), 1u);
    fsys::remove_all(path("gone"));

    auto failed = h().enumerate(gone, 0, 77);
    EXPECT_EQ(failed.code(), err::kENOENT);
    EXPECT_EQ(failed.verifier, 77u) << "the verifier that was given";
    EXPECT_TRUE(failed.entries.empty());
    auto lines = h().log().matching("Liste " + path("gone") + " fehlgeschlagen: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);

    // The listing cached before is left as it was and still serves its continuation.
    auto mark = server().logMark();
    auto continued = h().enumerate(gone, 0, listed.verifier);  // cookie 0 always lists
    EXPECT_EQ(continued.code(), err::kENOENT);
    auto cached = h().enumerate(gone, 1, listed.verifier);
    EXPECT_EQ(cached.code(), err::Code{});
    EXPECT_EQ(cached.verifier, listed.verifier);
    auto log = server().logSince(mark);
    // Only the listing from cookie 0 went to the server, an OPENDIR that fails.
    EXPECT_EQ(requestsIn(log), (std::map<std::string, int>{{"opendir", 1}})) << log;
}

}  // namespace
}  // namespace veldrin::test
