// The SFTP volume at its host interface, against a real OpenSSH server and credentials in a real
// Secret Service (VolumeTestSupport.h): activation, reconnection and attributes. Names, changes
// and data are in VolumeNamesTest.cpp, VolumeChangesTest.cpp and VolumeDataTest.cpp.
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

// ---- Activation ---------------------------------------------------------------------------------

TEST(VolumeActivation, RootPathFromTheUrl) {
    const std::string existing = server().root() + "/activation";
    makeDirectory(existing);
    struct Case {
        const char* what;
        std::string urlPath;
        err::Code code;
        std::string rootPath;  // when activated
        int realpaths;         // REALPATH requests during activation
    };
    const Case cases[] = {
        {"no path: the home directory", "", {}, server().root(), 1},
        {"/~: the home directory", "/~", {}, server().root(), 1},
        {"an absolute path is used as it is", existing, {}, existing, 0},
        {"/~/x is not expanded", "/~/x", err::kENOENT, "", 0},
        {"a missing root", existing + "/missing", err::kENOENT, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VolumeHarness harness(urlFor(c.urlPath));
        auto mark = server().logMark();
        auto activated = harness.activate();
        auto log = server().logSince(mark);
        EXPECT_EQ(activated.code(), c.code);
        EXPECT_EQ(requestCount(log, "realpath"), c.realpaths) << describe(requestsIn(log));
        // The root's, and the home folder's, whose owner is the login's own user.
        EXPECT_EQ(requestCount(log, "stat"), 2) << describe(requestsIn(log));
        if (!c.code) {
            ASSERT_TRUE(activated.node);
            EXPECT_EQ(activated.node->id, fs::kRootDirectoryItemID);
            EXPECT_EQ(activated.node->path(), c.rootPath);
            EXPECT_EQ(harness.volume().rootPath(), c.rootPath);
            EXPECT_EQ(harness.table().idForPath(c.rootPath), fs::kRootDirectoryItemID);
            EXPECT_EQ(harness.table().nodeForID(fs::kRootDirectoryItemID), activated.node);
            EXPECT_EQ(codeOf(harness.deactivate()), err::Code{});
        } else {
            EXPECT_FALSE(activated.node);
            // The path was asked for literally.
            EXPECT_EQ(linesWith(log, "stat name \"" + c.urlPath + "\""), 1) << log;
            // A failed activation leaves no session open.
            EXPECT_EQ(harness.volume().connection()->sftp(), nullptr);
        }
        EXPECT_TRUE(harness.replyViolations().empty());
    }
}

TEST_F(VolumeTest, ReconnectsAfterTheServerDiedAndReopensFiles) {
    // The first remote step after the server went away: one that needs the channel, and a read of
    // a file that was open on the lost session.
    struct Case {
        const char* what;
        bool lookupFirst;
    };
    const Case cases[] = {{"a lookup", true}, {"a read of the open file", false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(++n);
        put(name, "vorher");
        NodePtr f = find(name);
        ASSERT_EQ(h().read(f, 0, 100).bytes, "vorher");
        ASSERT_EQ(h().connection().handleCount(), 1u);
        auto oldChannel = h().connection().sftp();
        ASSERT_TRUE(oldChannel);
        const auto connectedBefore = h().log().matching("verbunden mit").size();

        server().kill();
        // The client notices the end of the connection on its own.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (oldChannel->isActive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_FALSE(oldChannel->isActive());
        server().restart();
        put(name, "nachher");

        auto mark = server().logMark();
        if (c.lookupFirst) {
            auto found = h().lookup(root(), name);
            EXPECT_EQ(found.code(), err::Code{});
            EXPECT_EQ(found.node, f);
        }
        auto read = h().read(f, 0, 100);
        auto log = server().logSince(mark);
        EXPECT_EQ(read.code(), err::Code{});
        EXPECT_EQ(read.bytes, "nachher");
        EXPECT_EQ(h().log().matching("verbunden mit").size(), connectedBefore + 1);
        EXPECT_TRUE(h().connection().sftp() != oldChannel) << "a new channel";
        // The file of the old session is not used again: the new session opens it.
        EXPECT_EQ(linesWith(log, "open \"" + path(name) + "\""), 1) << log;
        EXPECT_EQ(h().connection().handleCount(), 1u);
        EXPECT_EQ(codeOf(h().closeItem(f, 0)), err::Code{});
    }
}

// ---- Attributes ---------------------------------------------------------------------------------

TEST_F(VolumeTest, AttributesComeFromTheCache) {
    put("x", "12345", 0640);
    NodePtr x = find("x");
    mkdir("d");
    NodePtr d = find("d");
    // The server's copy changes behind the volume's back.
    put("x", "1234567890", 0640);

    listingsAheadDone();
    auto mark = server().logMark();
    auto fileAttributes = h().getAttributes(x);
    auto dirAttributes = h().getAttributes(d);
    // Nothing asks the server for them (a folder listed ahead in the background meanwhile is
    // no request of theirs).
    const std::string log = server().logSince(mark);
    for (const char* kind : {"stat", "lstat", "fstat"}) {
        EXPECT_EQ(requestCount(log, kind), 0) << kind << ": " << describe(requestsIn(log));
    }
    ASSERT_EQ(fileAttributes.code(), err::Code{});
    ASSERT_TRUE(fileAttributes.attributes);
    const auto& a = *fileAttributes.attributes;
    EXPECT_EQ(a.size(), 5u) << "as last received, not as on the server now";
    EXPECT_EQ(a.mode(), static_cast<std::uint32_t>(S_IFREG | 0640));
    EXPECT_EQ(a.type(), fs::ItemType::File);
    EXPECT_EQ(a.linkCount(), 1u);
    EXPECT_EQ(a.fileID(), x->id);
    EXPECT_EQ(a.parentID(), fs::kRootDirectoryItemID);
    EXPECT_EQ(a.uid(), ::getuid()) << "the module's own user, not the server's owner";
    EXPECT_EQ(a.gid(), ::getgid());
    EXPECT_EQ(a.modifyTime().seconds, statOf(path("x")).st_mtime);
    ASSERT_TRUE(dirAttributes.attributes);
    EXPECT_EQ(dirAttributes.attributes->type(), fs::ItemType::Directory);
    EXPECT_EQ(dirAttributes.attributes->linkCount(), 2u);
    EXPECT_EQ(dirAttributes.attributes->uid(), ::getuid());
}

TEST_F(VolumeTest, SetAttributesSendsOneSetstatAndOneStat) {
    static constexpr std::int64_t kLookedUpMtime = 1100000000;
    struct Case {
        const char* what;
        std::function<void(fs::SetAttributesRequest&)> request;
        int setstats;
        std::function<void(const std::string& file, const fs::ItemAttributes& reply)> check;
    };
    const Case cases[] = {
        {"mode 0o104755 sends 0o4755", [](auto& r) { r.setMode(0104755); }, 1,
         [](const std::string& file, const fs::ItemAttributes& reply) {
             EXPECT_EQ(statOf(file).st_mode & 07777, 04755u);
             EXPECT_EQ(reply.mode(), static_cast<std::uint32_t>(S_IFREG | 04755));
         }},
        {"uid and gid the item has: nothing sent, answered from the cache",
         [](auto& r) {
             r.setUID(0);
             r.setGID(0);
         },
         0,
         [](const std::string& file, const fs::ItemAttributes& reply) {
             EXPECT_EQ(statOf(file).st_uid, server().uid());
             EXPECT_EQ(statOf(file).st_gid, server().gid());
             EXPECT_EQ(reply.size(), 5u) << "as cached: nothing was asked of the server";
         }},
        {"size 0 truncates", [](auto& r) { r.setSize(0); }, 1,
         [](const std::string& file, const fs::ItemAttributes& reply) {
             EXPECT_EQ(statOf(file).st_size, 0);
             EXPECT_EQ(reply.size(), 0u);
         }},
        {"modify time",
         [](auto& r) {
             r.setModifyTime({1000000000, 500});
         },
         1,
         [](const std::string& file, const fs::ItemAttributes& reply) {
             EXPECT_EQ(statOf(file).st_mtime, 1000000000);
             EXPECT_EQ(reply.modifyTime().seconds, 1000000000);
         }},
        {"access time only keeps the cached modification time",
         [](auto& r) {
             r.setAccessTime({1200000000, 0});
         },
         1,
         [](const std::string& file, const fs::ItemAttributes& reply) {
             EXPECT_EQ(statOf(file).st_atime, 1200000000);
             EXPECT_EQ(statOf(file).st_mtime, kLookedUpMtime) << "not the server's newer one";
             EXPECT_EQ(reply.accessTime().seconds, 1200000000);
             EXPECT_EQ(reply.modifyTime().seconds, kLookedUpMtime);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(++n);
        put(name, "12345");
        const struct timespec times[2] = {{kLookedUpMtime, 0}, {kLookedUpMtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
        NodePtr f = find(name);
        put(name, "1234567890");  // changed on the server since the lookup
        fs::SetAttributesRequest request;
        c.request(request);
        listingsAheadDone();  // names looked up one after the other list the folder ahead
        auto mark = server().logMark();
        auto reply = h().setAttributes(f, request);
        auto log = server().logSince(mark);
        ASSERT_EQ(reply.code(), err::Code{});
        ASSERT_TRUE(reply.attributes);
        EXPECT_EQ(requestCount(log, "setstat"), c.setstats) << describe(requestsIn(log));
        EXPECT_EQ(requestCount(log, "lstat"), c.setstats) << describe(requestsIn(log));
        EXPECT_EQ(requestsIn(log).size(), c.setstats ? 2u : 0u) << describe(requestsIn(log));
        EXPECT_TRUE(request.wasConsumed(fs::attr::kUID));
        EXPECT_TRUE(request.wasConsumed(fs::attr::kGID));
        c.check(path(name), *reply.attributes);
        // The reply is also what the cache holds now.
        auto cached = h().getAttributes(f);
        ASSERT_TRUE(cached.attributes);
        EXPECT_EQ(cached.attributes->size(), reply.attributes->size());
        EXPECT_EQ(cached.attributes->mode(), reply.attributes->mode());
    }
}

// The STAT goes out with the SETSTAT; when the change is refused, its answer is not taken.
TEST_F(VolumeTest, RefusedSetstatKeepsTheCache) {
    // The lookup caches size 5, then the file is removed on the server, so the mode change has
    // nothing to act on and is refused with ENOENT.
    put("x", "12345");
    NodePtr x = find("x");
    ::unlink(path("x").c_str());
    fs::SetAttributesRequest request;
    request.setMode(0600);
    auto mark = server().logMark();
    auto reply = h().setAttributes(x, request);
    auto log = server().logSince(mark);
    EXPECT_EQ(reply.code(), err::kENOENT);
    EXPECT_EQ(requestCount(log, "setstat"), 1);
    // getAttributes answers from the cache, so size 5 shows that the refused change neither
    // cleared nor replaced what the lookup had stored.
    EXPECT_EQ(h().getAttributes(x).attributes->size(), 5u);
}

}  // namespace
}  // namespace veldrin::test
