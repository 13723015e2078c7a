// The SFTP volume at its host interface, against a real OpenSSH server (sshd on loopback with
// sftp-server logging every request) and credentials in a real Secret Service.
//
// What went over the wire is read from the server's log: sftp-server logs "request N: stat",
// "request N: open flags 3", "request N: write "<path>" (handle h) off O len L" and so on, and
// "open "<path>"" / "close "<path>"" for every file it opens and closes.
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
#include "tests/fixtures/SecretService.h"
#include "tests/fixtures/SshServer.h"
#include "tests/fixtures/TestSupport.h"
#include "tests/volume/VolumeHarness.h"

namespace veldrin::test {
namespace {

using sftp::NodePtr;
namespace fsys = std::filesystem;

std::unique_ptr<SecretService> secrets;
std::unique_ptr<SshServer> sshd;

SshServer& server() {
    return *sshd;
}

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        secrets = std::make_unique<SecretService>();
        sshd = std::make_unique<SshServer>();
        sftp::SFTPSecret secret;
        secret.privateKey = sshd->clientKeyText();
        secret.hostKey = sshd->hostKeyFingerprint();
        sftp::Keychain::write(secret, sftp::accountKey(sshd->user(), sshd->host(), sshd->port()));
    }
    void TearDown() override {
        sshd.reset();
        secrets.reset();
    }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

std::string urlFor(const std::string& path) {
    return "sftp://" + server().user() + "@" + server().host() + ":" +
           std::to_string(server().port()) + path;
}

// ---- The server's side of things ---------------------------------------------------------------

// Requests by kind ("stat", "open", "readdir", ...) in a piece of the server log.
std::map<std::string, int> requestsIn(const std::string& log) {
    static const std::regex request(R"(request [0-9]+: ([a-z]+))");
    std::map<std::string, int> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, request) && m[1] != "sent") ++out[m[1]];
    }
    return out;
}

int requestCount(const std::string& log, const std::string& kind) {
    auto all = requestsIn(log);
    auto it = all.find(kind);
    return it == all.end() ? 0 : it->second;
}

std::string describe(const std::map<std::string, int>& requests) {
    std::string out;
    for (const auto& [kind, n] : requests) out += kind + "=" + std::to_string(n) + " ";
    return out.empty() ? "(none)" : out;
}

// Lines of the log that contain `text`.
int linesWith(const std::string& log, const std::string& text) {
    int n = 0;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

struct Transfer {
    std::uint64_t offset;
    std::uint64_t length;
};

// READ or WRITE requests of the log, in order: (offset, length asked or sent).
std::vector<Transfer> transfersIn(const std::string& log, const std::string& kind) {
    const std::regex line("request [0-9]+: " + kind +
                          R"( ".*" \(handle [0-9]+\) off ([0-9]+) len ([0-9]+))");
    std::vector<Transfer> out;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2])});
    }
    return out;
}

std::string onDisk(const std::string& absolute) {
    std::ifstream in(absolute, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct stat statOf(const std::string& absolute) {
    struct stat st {};
    if (::stat(absolute.c_str(), &st) != 0) ADD_FAILURE() << "stat " << absolute << " failed";
    return st;
}

void makeDirectory(const std::string& absolute, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(absolute.c_str(), mode), 0) << absolute;
    ASSERT_EQ(::chown(absolute.c_str(), server().uid(), server().gid()), 0);
}

// Where two byte strings first differ, for failure messages.
std::string firstDifference(const std::string& actual, const std::string& expected) {
    if (actual == expected) return "equal";
    std::size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(i);
}

std::set<std::string> namesIn(const std::string& absoluteDirectory) {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(absoluteDirectory)) {
        out.insert(e.path().filename().string());
    }
    return out;
}

// ---- A volume on a directory of its own ------------------------------------------------------

// Each test gets a fresh server directory and a volume activated on it (URL path = that
// directory), so the volume's root is the test's directory.
class VolumeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (auto& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        directory_ = server().root() + "/" + std::to_string(++counter) + "_" + name;
        makeDirectory(directory_);
        harness_ = std::make_unique<VolumeHarness>(urlFor(directory_));
        auto activated = harness_->activate();
        ASSERT_EQ(activated.code(), 0);
        ASSERT_TRUE(activated.node);
        root_ = activated.node;
    }

    void TearDown() override {
        if (!harness_) return;
        if (root_) {
            EXPECT_EQ(codeOf(harness_->deactivate()), 0);
        }
        auto violations = harness_->replyViolations();
        for (const auto& line : violations) ADD_FAILURE() << "reply rule: " << line.message;
    }

    VolumeHarness& h() { return *harness_; }
    const NodePtr& root() const { return root_; }
    // Absolute path of a name below the test's directory (also the remote path).
    std::string path(const std::string& relative) const { return directory_ + "/" + relative; }
    void put(const std::string& relative, std::string_view content, mode_t mode = 0644) {
        server().writeFile(fsys::relative(path(relative), server().root()).string(), content, mode);
    }
    void mkdir(const std::string& relative) { makeDirectory(path(relative)); }
    // Looks a relative path up component by component from the root.
    NodePtr find(const std::string& relative) {
        NodePtr node = root_;
        std::istringstream parts(relative);
        std::string part;
        while (node && std::getline(parts, part, '/')) {
            auto found = h().lookup(node, part);
            EXPECT_EQ(found.code(), 0) << "lookup " << relative;
            node = found.node;
        }
        if (!node) throw std::runtime_error("lookup of " + relative + " failed");
        return node;
    }

    std::string directory_;
    std::unique_ptr<VolumeHarness> harness_;
    NodePtr root_;
};

// ---- Activation ---------------------------------------------------------------------------------

TEST(VolumeActivation, RootPathFromTheUrl) {
    const std::string existing = server().root() + "/activation";
    makeDirectory(existing);
    struct Case {
        const char* what;
        std::string urlPath;
        int code;
        std::string rootPath;  // when activated
        int realpaths;         // REALPATH requests during activation
    };
    const Case cases[] = {
        {"no path: the home directory", "", 0, server().root(), 1},
        {"/~: the home directory", "/~", 0, server().root(), 1},
        {"an absolute path is used as it is", existing, 0, existing, 0},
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
        EXPECT_EQ(requestCount(log, "stat"), 1) << describe(requestsIn(log));
        if (c.code == 0) {
            ASSERT_TRUE(activated.node);
            EXPECT_EQ(activated.node->id, fs::kRootDirectoryItemID);
            EXPECT_EQ(activated.node->path(), c.rootPath);
            EXPECT_EQ(harness.volume().rootPath(), c.rootPath);
            EXPECT_EQ(harness.table().idForPath(c.rootPath), fs::kRootDirectoryItemID);
            EXPECT_EQ(harness.table().nodeForID(fs::kRootDirectoryItemID), activated.node);
            EXPECT_EQ(codeOf(harness.deactivate()), 0);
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
            EXPECT_EQ(found.code(), 0);
            EXPECT_EQ(found.node, f);
        }
        auto read = h().read(f, 0, 100);
        auto log = server().logSince(mark);
        EXPECT_EQ(read.code(), 0);
        EXPECT_EQ(read.bytes, "nachher");
        EXPECT_EQ(h().log().matching("verbunden mit").size(), connectedBefore + 1);
        EXPECT_TRUE(h().connection().sftp() != oldChannel) << "a new channel";
        // The file of the old session is not used again: the new session opens it.
        EXPECT_EQ(linesWith(log, "open \"" + path(name) + "\""), 1) << log;
        EXPECT_EQ(h().connection().handleCount(), 1u);
        EXPECT_EQ(codeOf(h().closeItem(f, 0)), 0);
    }
}

// ---- Lookup and enumeration ---------------------------------------------------------------------

TEST_F(VolumeTest, IdentifiersGenerationsAndContinuation) {
    put("x", "1");
    put("y", "22");
    auto x = h().lookup(root(), "x");
    ASSERT_EQ(x.code(), 0);
    EXPECT_EQ(x.node->id, 3u);
    ASSERT_TRUE(x.name);
    EXPECT_EQ(x.name->bytes(), "x");
    EXPECT_EQ(h().lookup(root(), "x").node, x.node) << "the same path gives the same item";
    EXPECT_EQ(root()->id, fs::kRootDirectoryItemID);

    auto mark = server().logMark();
    auto first = h().enumerate(root(), 0, 0);
    auto log = server().logSince(mark);
    ASSERT_EQ(first.code(), 0);
    EXPECT_EQ(first.verifier, 2u) << "the first listing after load";
    EXPECT_EQ(requestCount(log, "opendir"), 1);
    ASSERT_EQ(first.entries.size(), 2u) << "\".\" and \"..\" are left out";
    EXPECT_EQ(first.nameSet(), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(first.entries[0].nextCookie, 1u);
    EXPECT_EQ(first.entries[1].nextCookie, 2u);
    for (const auto& e : first.entries) {
        EXPECT_EQ(e.type, fs::ItemType::File);
        EXPECT_FALSE(e.attributes) << "no attributes were asked for";
        EXPECT_EQ(e.id, e.name == "x" ? 3u : 4u);
        EXPECT_EQ(h().table().idForPath(path(e.name)), e.id);
    }

    // Continuing with the verifier serves the rest from the listing without a request.
    mark = server().logMark();
    auto rest = h().enumerate(root(), 1, first.verifier);
    auto end = h().enumerate(root(), 2, first.verifier);
    log = server().logSince(mark);
    EXPECT_EQ(requestsIn(log).size(), 0u) << describe(requestsIn(log));
    ASSERT_EQ(rest.code(), 0);
    ASSERT_EQ(rest.entries.size(), 1u);
    EXPECT_EQ(rest.entries[0].name, first.entries[1].name);
    EXPECT_EQ(rest.entries[0].nextCookie, 2u);
    EXPECT_EQ(rest.verifier, first.verifier);
    EXPECT_EQ(end.code(), 0);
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
        ASSERT_EQ(part.code(), 0);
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
    ASSERT_EQ(first.code(), 0);
    ASSERT_EQ(first.entries.size(), 2u);

    // A verifier that is not the one of the cached listing.
    auto mark = server().logMark();
    auto other = h().enumerate(root(), 1, first.verifier + 100);
    EXPECT_EQ(requestCount(server().logSince(mark), "opendir"), 1);
    EXPECT_EQ(other.code(), 0);
    EXPECT_EQ(other.verifier, first.verifier + 1);

    // A file created in the directory clears its listing: the continuation lists again, goes on at
    // the same position in the new listing and answers with the new verifier.
    ASSERT_EQ(h().create(root(), "c").code(), 0);
    mark = server().logMark();
    auto after = h().enumerate(root(), 1, other.verifier);
    EXPECT_EQ(requestCount(server().logSince(mark), "opendir"), 1);
    ASSERT_EQ(after.code(), 0);
    EXPECT_EQ(after.verifier, other.verifier + 1);
    ASSERT_EQ(after.entries.size(), 2u) << "positions 1 and 2 of three entries";
    EXPECT_EQ(after.entries[0].nextCookie, 2u);
    EXPECT_EQ(after.entries[1].nextCookie, 3u);
}

TEST_F(VolumeTest, SymbolicLinksShowTheirTargets) {
    mkdir("d");
    put("d/inner", "i");
    put("f", "file");
    ASSERT_EQ(::symlink("d", path("ld").c_str()), 0);
    ASSERT_EQ(::symlink("f", path("lf").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", path("dangling").c_str()), 0);

    auto mark = server().logMark();
    auto listing = h().enumerate(root(), 0, 0, 1000, true);
    auto log = server().logSince(mark);
    ASSERT_EQ(listing.code(), 0);
    std::map<std::string, RecordingPacker::Entry> byName;
    for (const auto& e : listing.entries) byName.emplace(e.name, e);
    EXPECT_EQ(byName.size(), 4u);
    EXPECT_EQ(byName.count("dangling"), 0u) << "a link whose target cannot be read is left out";
    // One STAT per link (three), none for the others.
    EXPECT_EQ(requestCount(log, "stat"), 3) << describe(requestsIn(log));
    ASSERT_EQ(byName.count("ld"), 1u);
    ASSERT_EQ(byName.count("d"), 1u);
    const auto& ld = byName.at("ld");
    EXPECT_EQ(ld.type, fs::ItemType::Directory);
    ASSERT_TRUE(ld.attributes);
    EXPECT_EQ(ld.attributes->type(), fs::ItemType::Directory);
    EXPECT_EQ(ld.attributes->linkCount(), 2u);
    EXPECT_EQ(ld.id, h().table().idForPath(path("ld")));
    EXPECT_NE(ld.id, byName.at("d").id) << "the link has an item of its own path";
    EXPECT_EQ(byName.at("lf").type, fs::ItemType::File);
    EXPECT_EQ(byName.at("lf").attributes->size(), 4u);

    // Looking links up asks the server even while the listing is fresh.
    mark = server().logMark();
    auto dangling = h().lookup(root(), "dangling");
    auto link = h().lookup(root(), "ld");
    log = server().logSince(mark);
    EXPECT_EQ(dangling.code(), err::kENOENT);
    EXPECT_FALSE(dangling.node);
    EXPECT_EQ(link.code(), 0);
    ASSERT_TRUE(link.node);
    EXPECT_EQ(link.node->id, ld.id);
    EXPECT_TRUE(link.node->isDirectory());
    EXPECT_EQ(requestCount(log, "stat"), 2) << describe(requestsIn(log));

    // The link to a directory can be walked.
    auto inner = h().lookup(link.node, "inner");
    EXPECT_EQ(inner.code(), 0);
    ASSERT_TRUE(inner.node);
    EXPECT_EQ(inner.node->path(), path("ld/inner"));
}

TEST_F(VolumeTest, FreshListingAnswersLookupsForFiveSeconds) {
    put("x", "12345");
    ASSERT_EQ(h().enumerate(root(), 0, 0).code(), 0);
    const auto listed = std::chrono::steady_clock::now();

    auto mark = server().logMark();
    auto missing = h().lookup(root(), "nope");
    auto present = h().lookup(root(), "x");
    auto log = server().logSince(mark);
    ASSERT_LT(std::chrono::steady_clock::now() - listed, std::chrono::seconds(2));
    EXPECT_EQ(missing.code(), err::kENOENT);
    EXPECT_EQ(present.code(), 0);
    ASSERT_TRUE(present.node);
    EXPECT_EQ(present.node->attributes().size, 5u);
    EXPECT_EQ(requestsIn(log).size(), 0u) << describe(requestsIn(log));

    // The name appears on the server; six seconds after the listing the lookup asks again.
    put("nope", "");
    std::this_thread::sleep_until(listed + std::chrono::seconds(6));
    mark = server().logMark();
    auto later = h().lookup(root(), "nope");
    log = server().logSince(mark);
    EXPECT_EQ(later.code(), 0);
    EXPECT_EQ(requestCount(log, "stat"), 1) << describe(requestsIn(log));
}

TEST_F(VolumeTest, FailingListingKeepsVerifierAndCachedListing) {
    mkdir("gone");
    put("gone/a", "");
    NodePtr gone = find("gone");
    auto listed = h().enumerate(gone, 0, 0);
    ASSERT_EQ(listed.code(), 0);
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
    EXPECT_EQ(cached.code(), 0);
    EXPECT_EQ(cached.verifier, listed.verifier);
    auto log = server().logSince(mark);
    // Only the listing from cookie 0 went to the server (OpenSSH canonicalises a missing path;
    // OPENDIR then fails).
    EXPECT_EQ(requestsIn(log), (std::map<std::string, int>{{"opendir", 1}, {"realpath", 1}}))
        << log;
}

// ---- Attributes ---------------------------------------------------------------------------------

TEST_F(VolumeTest, AttributesComeFromTheCache) {
    put("x", "12345", 0640);
    NodePtr x = find("x");
    mkdir("d");
    NodePtr d = find("d");
    // The server's copy changes behind the volume's back.
    put("x", "1234567890", 0640);

    auto mark = server().logMark();
    auto fileAttributes = h().getAttributes(x);
    auto dirAttributes = h().getAttributes(d);
    EXPECT_EQ(requestsIn(server().logSince(mark)).size(), 0u);
    ASSERT_EQ(fileAttributes.code(), 0);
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
        {"uid and gid only: nothing set, attributes refreshed",
         [](auto& r) {
             r.setUID(0);
             r.setGID(0);
         },
         0,
         [](const std::string& file, const fs::ItemAttributes& reply) {
             EXPECT_EQ(statOf(file).st_uid, server().uid());
             EXPECT_EQ(statOf(file).st_gid, server().gid());
             EXPECT_EQ(reply.size(), 10u) << "the size the server has now";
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
        auto mark = server().logMark();
        auto reply = h().setAttributes(f, request);
        auto log = server().logSince(mark);
        ASSERT_EQ(reply.code(), 0);
        ASSERT_TRUE(reply.attributes);
        EXPECT_EQ(requestCount(log, "setstat"), c.setstats) << describe(requestsIn(log));
        EXPECT_EQ(requestCount(log, "stat"), 1) << describe(requestsIn(log));
        EXPECT_EQ(requestsIn(log).size(), c.setstats ? 2u : 1u) << describe(requestsIn(log));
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

TEST_F(VolumeTest, RefusedSetstatSendsNoStatAndKeepsTheCache) {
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
    EXPECT_EQ(requestCount(log, "stat"), 0);
    EXPECT_EQ(h().getAttributes(x).attributes->size(), 5u);
}

// ---- Create -------------------------------------------------------------------------------------

TEST_F(VolumeTest, CreateRefusals) {
    put("exists", "keep me");
    struct Case {
        const char* what;
        fs::FileName name;
        fs::ItemType type;
        int code;
        bool anyRequest;
    };
    const Case cases[] = {
        {"an existing file is not touched", fs::FileName::fromString("exists"), fs::ItemType::File,
         err::kEEXIST, true},
        {"an existing name as a directory", fs::FileName::fromString("exists"),
         fs::ItemType::Directory, err::kEEXIST, true},
        {"a fifo", fs::FileName::fromString("fifo"), fs::ItemType::FIFO, err::kENOTSUP, false},
        {"a name that is not UTF-8", fs::FileName::fromBytes("bad\xff\xfe"), fs::ItemType::File,
         err::kEINVAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::SetAttributesRequest attributes;
        attributes.setMode(0100600);
        auto mark = server().logMark();
        auto created = h().create(root(), c.name, c.type, attributes);
        auto log = server().logSince(mark);
        EXPECT_EQ(created.code(), c.code);
        EXPECT_FALSE(created.node);
        EXPECT_FALSE(created.name);
        EXPECT_EQ(!requestsIn(log).empty(), c.anyRequest) << describe(requestsIn(log));
    }
    EXPECT_EQ(onDisk(path("exists")), "keep me");
    EXPECT_EQ(statOf(path("exists")).st_mode & 07777, 0644u);
    EXPECT_EQ(namesIn(directory_), (std::set<std::string>{"exists"}));
}

TEST_F(VolumeTest, CreateAppliesTheModeAndEntersTheItem) {
    struct Case {
        const char* name;
        fs::ItemType type;
        std::uint32_t mode;
        const char* request;  // the SFTP request that creates it
    };
    const Case cases[] = {
        {"file", fs::ItemType::File, 0100600, "open"},
        {"dir", fs::ItemType::Directory, 040750, "mkdir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::SetAttributesRequest attributes;
        attributes.setMode(c.mode);
        attributes.setSize(99);  // not applied, not consumed
        auto mark = server().logMark();
        auto created = h().create(root(), fs::FileName::fromString(c.name), c.type, attributes);
        auto log = server().logSince(mark);
        ASSERT_EQ(created.code(), 0);
        ASSERT_TRUE(created.node);
        ASSERT_TRUE(created.name);
        EXPECT_EQ(created.name->bytes(), c.name);
        EXPECT_TRUE(attributes.wasConsumed(fs::attr::kMode));
        EXPECT_FALSE(attributes.wasConsumed(fs::attr::kSize));
        EXPECT_EQ(requestCount(log, c.request), 1) << describe(requestsIn(log));
        auto st = statOf(path(c.name));
        EXPECT_EQ(st.st_mode, c.mode) << "on the server";
        EXPECT_EQ(st.st_size == 0 || c.type == fs::ItemType::Directory, true);
        EXPECT_EQ(created.node->attributes().permissions, c.mode) << "as the server reports it";
        EXPECT_EQ(h().table().idForPath(path(c.name)), created.node->id);
        EXPECT_EQ(created.node->path(), path(c.name));
    }
}

TEST_F(VolumeTest, CreateClearsTheDirectoryListing) {
    ASSERT_EQ(h().enumerate(root(), 0, 0).code(), 0);
    auto mark = server().logMark();
    EXPECT_EQ(h().lookup(root(), "ghost").code(), err::kENOENT);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());
    ASSERT_EQ(h().create(root(), "n").code(), 0);
    mark = server().logMark();
    EXPECT_EQ(h().lookup(root(), "ghost").code(), err::kENOENT);
    EXPECT_EQ(requestCount(server().logSince(mark), "stat"), 1);
}

// ---- Remove -------------------------------------------------------------------------------------

TEST_F(VolumeTest, RemoveByKind) {
    put("file", "f");
    mkdir("empty");
    mkdir("full");
    put("full/child", "c");
    put("target", "t");
    mkdir("tdir");
    ASSERT_EQ(::symlink("target", path("lf").c_str()), 0);
    ASSERT_EQ(::symlink("tdir", path("ld").c_str()), 0);
    struct Case {
        const char* name;
        const char* request;  // decided by the cached attributes, which are the link's target's
        int code;             // 0, or the code the server's refusal maps to
        bool gone;
    };
    // OpenSSH answers RMDIR of a link with "no such file" (ENOTDIR), of a full directory with
    // "failure", which is ENOTEMPTY when the directory still has entries.
    const Case cases[] = {
        {"file", "remove", 0, true},
        {"empty", "rmdir", 0, true},
        {"full", "rmdir", err::kENOTEMPTY, false},
        {"lf", "remove", 0, true},             // REMOVE deletes the link itself
        {"ld", "rmdir", err::kENOENT, false},  // RMDIR of a link is refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodePtr item = find(c.name);
        h().setXattr(item, "user.tag", "v");
        const auto unexpectedBefore = h().log().matching("unerwarteter Fehler").size();
        auto mark = server().logMark();
        auto error = h().remove(item, c.name, root());
        auto log = server().logSince(mark);
        EXPECT_EQ(codeOf(error), c.code);
        EXPECT_EQ(requestCount(log, c.request), 1) << describe(requestsIn(log));
        EXPECT_EQ(requestCount(log, "remove") + requestCount(log, "rmdir"), 1);
        EXPECT_EQ(fsys::exists(fsys::symlink_status(path(c.name))), !c.gone);
        if (c.gone) {
            EXPECT_FALSE(h().table().idForPath(path(c.name)));
            EXPECT_EQ(h().lookup(root(), c.name).code(), err::kENOENT);
        } else {
            // Nothing changes in the table when the server refuses.
            EXPECT_EQ(h().table().idForPath(path(c.name)), item->id);
            EXPECT_EQ(h().getXattr(item, "user.tag").code(), 0);
            EXPECT_EQ(h().log().matching("unerwarteter Fehler").size(),
                      unexpectedBefore + (c.code == err::kEIO ? 1 : 0));
        }
    }
    // The links' targets are untouched.
    EXPECT_EQ(onDisk(path("target")), "t");
    EXPECT_TRUE(fsys::is_directory(path("tdir")));
}

TEST_F(VolumeTest, ReclaimClosesTheFileAndForgetsTheItem) {
    put("x", "data");
    NodePtr x = find("x");
    ASSERT_EQ(h().read(x, 0, 4).code(), 0);
    h().setXattr(x, "user.a", "1");

    // The root is never released.
    EXPECT_EQ(codeOf(h().reclaim(root())), 0);
    EXPECT_EQ(h().table().nodeForID(fs::kRootDirectoryItemID), root());

    auto mark = server().logMark();
    EXPECT_EQ(codeOf(h().reclaim(x)), 0);
    EXPECT_EQ(linesWith(server().logSince(mark), "close \"" + path("x") + "\""), 1)
        << "closed before the reply";
    EXPECT_EQ(h().connection().handleCount(), 0u);
    EXPECT_FALSE(h().table().nodeForID(x->id));
    auto again = h().lookup(root(), "x");
    ASSERT_EQ(again.code(), 0);
    EXPECT_GT(again.node->id, x->id) << "a new item with a new identifier";
    EXPECT_EQ(h().listXattrs(again.node), (std::vector<std::string>{"user.a"}))
        << "extended attributes belong to the path";
}

TEST_F(VolumeTest, UnmountKeepsTheConnectionDeactivateClosesIt) {
    put("x", "data");
    NodePtr x = find("x");
    ASSERT_EQ(h().write(x, 0, "D").code(), 0);
    auto channel = h().connection().sftp();
    Awaited<> unmounted("unmount");
    h().volume().unmount(unmounted.reply());
    unmounted.wait();
    EXPECT_TRUE(channel->isActive());
    EXPECT_EQ(h().connection().handleCount(), 1u);

    auto mark = server().logMark();
    EXPECT_EQ(codeOf(h().deactivate()), 0);
    EXPECT_EQ(linesWith(server().logSince(mark), "close \"" + path("x") + "\""), 1);
    EXPECT_EQ(h().connection().handleCount(), 0u);
    EXPECT_FALSE(h().connection().sftp());
    // The table and the root stay.
    EXPECT_EQ(h().table().nodeForID(x->id), x);
    EXPECT_EQ(h().root(), root());
}

TEST_F(VolumeTest, RemoveClosesTheFileAndClearsTheListing) {
    put("x", "data");
    ASSERT_EQ(h().enumerate(root(), 0, 0).code(), 0);
    NodePtr x = find("x");
    ASSERT_EQ(h().write(x, 0, "D").code(), 0);
    ASSERT_EQ(h().connection().handleCount(), 1u);

    auto mark = server().logMark();
    ASSERT_EQ(codeOf(h().remove(x, "x", root())), 0);
    EXPECT_EQ(linesWith(server().logSince(mark), "close \"" + path("x") + "\""), 1);
    EXPECT_EQ(h().connection().handleCount(), 0u);

    mark = server().logMark();
    EXPECT_EQ(h().lookup(root(), "x").code(), err::kENOENT);
    EXPECT_EQ(requestCount(server().logSince(mark), "stat"), 1)
        << "the listing of the root was cleared";
}

// ---- Rename -------------------------------------------------------------------------------------

TEST_F(VolumeTest, RenameOverAnExistingFileKeepsTheIdentifier) {
    mkdir("a");
    mkdir("b");
    put("a/f", "new content");
    put("b/g", "old content");
    NodePtr a = find("a");
    NodePtr b = find("b");
    NodePtr f = find("a/f");
    NodePtr g = find("b/g");
    h().setXattr(f, "user.f", "F");
    h().setXattr(g, "user.g", "G");
    ASSERT_EQ(h().read(g, 0, 3).code(), 0);  // g has an open file

    auto mark = server().logMark();
    auto renamed = h().rename(f, a, "f", "g", b, g);
    auto log = server().logSince(mark);
    ASSERT_EQ(renamed.code(), 0);
    // OpenSSH refuses a RENAME onto an existing name: the first one fails, later ones succeed.
    EXPECT_GE(requestCount(log, "rename"), 2) << log;
    EXPECT_EQ(linesWith(log, "rename old \"" + path("a/f") + "\" new \"" + path("b/g") + "\""), 2)
        << log;
    ASSERT_TRUE(renamed.name);
    EXPECT_EQ(renamed.name->bytes(), "g");
    EXPECT_EQ(onDisk(path("b/g")), "new content");
    EXPECT_FALSE(fsys::exists(path("a/f")));
    EXPECT_EQ(namesIn(path("b")), (std::set<std::string>{"g"})) << "nothing left over";
    EXPECT_EQ(f->path(), path("b/g"));
    EXPECT_EQ(h().table().idForPath(path("b/g")), f->id);
    EXPECT_FALSE(h().table().idForPath(path("a/f")));
    EXPECT_FALSE(h().table().nodeForID(g->id)) << "the replaced item is forgotten";
    EXPECT_EQ(h().connection().handleCount(), 0u) << "the replaced file was closed";
    EXPECT_EQ(h().listXattrs(f), (std::vector<std::string>{"user.f"}));
    EXPECT_EQ(h().lookup(b, "g").node, f);
    EXPECT_EQ(h().read(f, 0, 100).bytes, "new content");
}

TEST_F(VolumeTest, RenamingADirectoryRekeysItemsAndOpenFiles) {
    mkdir("a");
    mkdir("ab");
    put("a/x", "0123456789");
    put("ab/x", "other");
    NodePtr a = find("a");
    NodePtr x = find("a/x");
    NodePtr abx = find("ab/x");
    ASSERT_EQ(h().write(x, 10, "ABC").code(), 0);
    ASSERT_EQ(h().read(abx, 0, 5).bytes, "other");
    ASSERT_EQ(h().connection().handleCount(), 2u);

    auto renamed = h().rename(a, root(), "a", "c", root());
    ASSERT_EQ(renamed.code(), 0);
    EXPECT_EQ(a->path(), path("c"));
    EXPECT_EQ(x->path(), path("c/x"));
    EXPECT_EQ(h().table().idForPath(path("c/x")), x->id);
    EXPECT_FALSE(h().table().idForPath(path("a/x")));
    EXPECT_EQ(h().table().idForPath(path("ab/x")), abx->id) << "/ab is not below /a";
    EXPECT_EQ(abx->path(), path("ab/x"));
    EXPECT_EQ(h().connection().handleWritable(path("c/x")), true);
    EXPECT_FALSE(h().connection().handleWritable(path("a/x")));
    EXPECT_EQ(h().connection().handleWritable(path("ab/x")), false);

    // The open file goes on working under its new path, without a new OPEN.
    auto mark = server().logMark();
    EXPECT_EQ(h().write(x, 13, "DEF").code(), 0);
    EXPECT_EQ(h().read(x, 0, 100).bytes, "0123456789ABCDEF");
    EXPECT_EQ(requestCount(server().logSince(mark), "open"), 0);
    EXPECT_EQ(onDisk(path("c/x")), "0123456789ABCDEF");
    EXPECT_EQ(h().lookup(a, "x").node, x);
}

TEST_F(VolumeTest, FailedRenameLosesNothing) {
    mkdir("a");
    mkdir("b");
    put("a/f", "source");
    put("b/g", "precious");
    NodePtr a = find("a");
    NodePtr b = find("b");
    NodePtr f = find("a/f");
    NodePtr g = find("b/g");
    h().setXattr(g, "user.g", "G");
    ::unlink(path("a/f").c_str());  // the source vanishes behind the volume's back

    struct Case {
        const char* what;
        NodePtr over;
    };
    const Case cases[] = {{"without an item to replace", nullptr}, {"with the item to replace", g}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto renamed = h().rename(f, a, "f", "g", b, c.over);
        EXPECT_EQ(renamed.code(), err::kENOENT);
        EXPECT_FALSE(renamed.name);
        EXPECT_EQ(onDisk(path("b/g")), "precious");
        EXPECT_EQ(namesIn(path("b")), (std::set<std::string>{"g"})) << "nothing left aside";
        EXPECT_EQ(h().table().idForPath(path("b/g")), g->id);
        EXPECT_EQ(g->path(), path("b/g"));
        EXPECT_EQ(f->path(), path("a/f"));
        EXPECT_EQ(h().getXattr(g, "user.g").code(), 0);
    }
    EXPECT_EQ(h().read(g, 0, 100).bytes, "precious");
}

TEST_F(VolumeTest, FailedRenameKeepsTheDirectoryItWouldReplace) {
    mkdir("a");
    mkdir("a/sub");
    mkdir("b");
    makeDirectory(path("b/e"), 0750);
    NodePtr a = find("a");
    NodePtr b = find("b");
    NodePtr sub = find("a/sub");
    NodePtr e = find("b/e");
    ::rmdir(path("a/sub").c_str());  // the source vanishes behind the volume's back

    auto renamed = h().rename(sub, a, "sub", "e", b, e);
    EXPECT_EQ(renamed.code(), err::kENOENT);
    EXPECT_TRUE(fsys::is_directory(path("b/e"))) << "the directory to be replaced is still there";
    EXPECT_EQ(statOf(path("b/e")).st_mode & 07777, 0750u);
    EXPECT_EQ(namesIn(path("b")), (std::set<std::string>{"e"}));
    EXPECT_EQ(h().table().idForPath(path("b/e")), e->id);
    EXPECT_EQ(h().lookup(b, "e").code(), 0);
}

TEST_F(VolumeTest, RenameOverAnEmptyDirectory) {
    mkdir("a");
    mkdir("a/sub");
    put("a/sub/inside", "i");
    mkdir("b");
    mkdir("b/e");
    mkdir("b/full");
    put("b/full/keep", "k");
    NodePtr a = find("a");
    NodePtr b = find("b");
    NodePtr sub = find("a/sub");
    NodePtr inside = find("a/sub/inside");
    NodePtr e = find("b/e");
    NodePtr full = find("b/full");

    // A directory that is not empty is not replaced.
    auto refused = h().rename(sub, a, "sub", "full", b, full);
    EXPECT_NE(refused.code(), 0);
    EXPECT_EQ(onDisk(path("b/full/keep")), "k");
    EXPECT_EQ(onDisk(path("a/sub/inside")), "i");
    EXPECT_EQ(sub->path(), path("a/sub"));

    auto renamed = h().rename(sub, a, "sub", "e", b, e);
    ASSERT_EQ(renamed.code(), 0);
    EXPECT_EQ(onDisk(path("b/e/inside")), "i");
    EXPECT_FALSE(fsys::exists(path("a/sub")));
    EXPECT_EQ(h().table().idForPath(path("b/e")), sub->id);
    EXPECT_EQ(inside->path(), path("b/e/inside"));
    EXPECT_FALSE(h().table().nodeForID(e->id));
}

// ---- Read and write -----------------------------------------------------------------------------

TEST_F(VolumeTest, ReadsAtTheEndOfTheFile) {
    put("x", "0123456789");
    NodePtr x = find("x");
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        std::string bytes;
    };
    const Case cases[] = {
        {0, 10, "0123456789"}, {8, 5, "89"}, {10, 5, ""}, {1000, 5, ""}, {0, 4, "0123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto read = h().read(x, c.offset, c.length);
        EXPECT_EQ(read.code(), 0);
        EXPECT_EQ(read.count, c.bytes.size());
        EXPECT_EQ(read.bytes, c.bytes);
    }
}

TEST_F(VolumeTest, ReadOfLengthZeroOpensWithoutReading) {
    put("x", "abc");
    NodePtr x = find("x");
    auto mark = server().logMark();
    auto read = h().read(x, 0, 0);
    auto log = server().logSince(mark);
    EXPECT_EQ(read.code(), 0);
    EXPECT_EQ(read.count, 0u);
    EXPECT_EQ(requestCount(log, "open"), 1) << describe(requestsIn(log));
    EXPECT_EQ(requestCount(log, "read"), 0) << describe(requestsIn(log));
    EXPECT_EQ(h().connection().handleWritable(path("x")), false);
}

TEST_F(VolumeTest, LargeReadAsksAgainUntilItHasAll) {
    const std::size_t mib = 1024 * 1024;
    const std::string content = testBytes(3 * mib + 1000, 7);
    put("big", content);
    NodePtr big = find("big");
    auto mark = server().logMark();
    auto read = h().read(big, 0, 3 * mib);
    auto log = server().logSince(mark);
    ASSERT_EQ(read.code(), 0);
    EXPECT_EQ(read.count, 3 * mib);
    EXPECT_TRUE(read.bytes == content.substr(0, 3 * mib)) << "bytes differ";
    auto reads = transfersIn(log, "read");
    // The range goes out as READs of at most 261120 bytes (what OpenSSH answers at most, and
    // never more than 1 MiB), each starting where the one before it ends.
    EXPECT_EQ(reads.size(), (3 * mib + sftp::Client::kReadPiece - 1) / sftp::Client::kReadPiece);
    std::uint64_t next = 0;
    for (const auto& r : reads) {
        EXPECT_EQ(r.offset, next);
        EXPECT_EQ(r.length, std::min<std::uint64_t>(3 * mib - r.offset, sftp::Client::kReadPiece));
        next = r.offset + r.length;
    }
    EXPECT_EQ(next, 3 * mib);

    // A read across the end gives what there is.
    auto tail = h().read(big, 3 * mib, 3 * mib);
    EXPECT_EQ(tail.code(), 0);
    EXPECT_EQ(tail.count, 1000u);
    EXPECT_TRUE(tail.bytes == content.substr(3 * mib));
}

TEST_F(VolumeTest, ReadGoesOnWhenAWriteReopensTheFile) {
    const std::size_t mib = 1024 * 1024;
    const std::string content = testBytes(3 * mib + 1000, 11);
    put("big", content);
    NodePtr big = find("big");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(codeOf(h().closeItem(big, 0)), 0);
        // A long read on the read-only file, and a write (outside the range read) that needs the
        // path open for writing while the read is under way.
        std::optional<ReadReply> read;
        std::thread reader([&] { read = h().read(big, 0, static_cast<std::int64_t>(3 * mib)); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!h().connection().handleWritable(path("big")) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        auto written = h().write(big, static_cast<std::int64_t>(3 * mib + 10), "!");
        reader.join();
        EXPECT_EQ(written.code(), 0);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->code(), 0);
        EXPECT_EQ(read->count, 3 * mib);
        EXPECT_TRUE(read->bytes == content.substr(0, 3 * mib))
            << firstDifference(read->bytes, content.substr(0, 3 * mib));
    }
}

TEST_F(VolumeTest, WriteToAMissingFileCreatesNothing) {
    put("x", "12345");
    NodePtr x = find("x");
    ::unlink(path("x").c_str());
    auto written = h().write(x, 0, "new");
    EXPECT_EQ(written.code(), err::kENOENT);
    EXPECT_EQ(written.count, 0u);
    EXPECT_FALSE(fsys::exists(path("x")));
    EXPECT_EQ(h().log().matching("Schreiben " + path("x") + ": ").size(), 1u);
    EXPECT_EQ(h().getAttributes(x).attributes->size(), 5u) << "the cached size stays";
}

TEST_F(VolumeTest, WriteAfterReadReopensForWriting) {
    put("x", "abcdef");
    NodePtr x = find("x");
    auto mark = server().logMark();
    ASSERT_EQ(h().read(x, 0, 3).bytes, "abc");
    EXPECT_EQ(h().connection().handleWritable(path("x")), false);
    ASSERT_EQ(h().write(x, 0, "XY").count, 2u);
    EXPECT_EQ(h().connection().handleWritable(path("x")), true);
    auto log = server().logSince(mark);
    EXPECT_EQ(linesWith(log, ": open flags 1"), 1) << log;
    EXPECT_EQ(linesWith(log, ": open flags 3"), 1) << log;
    EXPECT_EQ(linesWith(log, "close \"" + path("x") + "\""), 1) << "the read-only file is closed";

    // Reads after the write use the writable file.
    mark = server().logMark();
    EXPECT_EQ(h().read(x, 0, 10).bytes, "XYcdef");
    EXPECT_EQ(requestCount(server().logSince(mark), "open"), 0);
    EXPECT_EQ(h().connection().handleCount(), 1u);
}

TEST_F(VolumeTest, WritesGrowTheCachedSize) {
    put("x", "0123456789");
    NodePtr x = find("x");
    auto mark = server().logMark();
    struct Case {
        std::int64_t offset;
        std::string bytes;
        std::uint64_t size;
    };
    const Case cases[] = {{8, "abcde", 13}, {0, "xyz", 13}, {13, "", 13}, {20, "!", 21}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto written = h().write(x, c.offset, c.bytes);
        EXPECT_EQ(written.code(), 0);
        EXPECT_EQ(written.count, c.bytes.size());
        EXPECT_EQ(h().getAttributes(x).attributes->size(), c.size);
    }
    EXPECT_EQ(requestCount(server().logSince(mark), "stat"), 0);
    EXPECT_EQ(onDisk(path("x")), std::string("xyz34567abcde") + std::string(7, '\0') + "!");
}

TEST_F(VolumeTest, LookupFromAFreshListingKeepsWhatAWriteOrChangeDid) {
    put("x", "0123456789");
    put("y", "0123456789");
    ASSERT_EQ(h().enumerate(root(), 0, 0).code(), 0);
    NodePtr x = find("x");
    NodePtr y = find("y");
    ASSERT_EQ(h().write(x, 10, "abcde").code(), 0);
    fs::SetAttributesRequest truncate;
    truncate.setSize(0);
    ASSERT_EQ(h().setAttributes(y, truncate).code(), 0);

    // Looked up again while the listing fetched before is still fresh.
    auto again = h().lookup(root(), "x");
    ASSERT_EQ(again.node, x);
    EXPECT_EQ(h().getAttributes(x).attributes->size(), 15u) << "the size the write left";
    ASSERT_EQ(h().lookup(root(), "y").node, y);
    EXPECT_EQ(h().getAttributes(y).attributes->size(), 0u) << "the size the change left";
    EXPECT_EQ(h().read(x, 0, 100).bytes, "0123456789abcde");

    // Nor does the continuation of an enumeration that began before the write.
    auto first = h().enumerate(root(), 0, 0, 1);
    ASSERT_EQ(first.entries.size(), 1u);
    NodePtr later = first.entries[0].name == "x" ? y : x;
    ASSERT_EQ(h().write(later, 100, "z").code(), 0);
    auto rest = h().enumerate(root(), 1, first.verifier);
    ASSERT_EQ(rest.code(), 0);
    ASSERT_EQ(rest.entries.size(), 1u);
    EXPECT_EQ(rest.entries[0].item, later);
    EXPECT_EQ(h().getAttributes(later).attributes->size(), 101u);
}

TEST_F(VolumeTest, WritesGoOutInPiecesOf32000Bytes) {
    put("x", "");
    NodePtr x = find("x");
    const std::string content = testBytes(100000, 3);
    auto mark = server().logMark();
    auto written = h().write(x, 5, content);
    auto log = server().logSince(mark);
    ASSERT_EQ(written.code(), 0);
    EXPECT_EQ(written.count, content.size());
    auto writes = transfersIn(log, "write");
    ASSERT_EQ(writes.size(), 4u) << log;
    const std::uint64_t lengths[] = {32000, 32000, 32000, 4000};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[i].offset, 5 + 32000 * i);
        EXPECT_EQ(writes[i].length, lengths[i]);
    }
    EXPECT_TRUE(onDisk(path("x")) == std::string(5, '\0') + content);
}

TEST_F(VolumeTest, OpenAndCloseOfItems) {
    put("x", "abc");
    NodePtr x = find("x");
    auto mark = server().logMark();
    EXPECT_EQ(codeOf(h().openItem(x, fs::open_mode::kRead | fs::open_mode::kWrite)), 0);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty()) << "nothing is opened yet";

    ASSERT_EQ(h().read(x, 0, 3).code(), 0);
    mark = server().logMark();
    EXPECT_EQ(codeOf(h().closeItem(x, fs::open_mode::kRead)), 0);
    EXPECT_EQ(h().connection().handleCount(), 1u) << "a mode is still open";
    EXPECT_EQ(requestCount(server().logSince(mark), "close"), 0);
    EXPECT_EQ(codeOf(h().closeItem(x, 0)), 0);
    EXPECT_EQ(h().connection().handleCount(), 0u);
    EXPECT_EQ(linesWith(server().logSince(mark), "close \"" + path("x") + "\""), 1);
}

TEST_F(VolumeTest, LinksAreRefused) {
    put("x", "abc");
    NodePtr x = find("x");
    auto mark = server().logMark();
    EXPECT_EQ(h().readSymbolicLink(x).code(), err::kEINVAL);
    auto symlink = h().createSymbolicLink(root(), "l", "x");
    EXPECT_EQ(symlink.code(), err::kENOTSUP);
    EXPECT_FALSE(symlink.node);
    auto link = h().createLink(x, "hard", root());
    EXPECT_EQ(link.code(), err::kENOTSUP);
    EXPECT_FALSE(link.name);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());
    EXPECT_EQ(namesIn(directory_), (std::set<std::string>{"x"}));
}

// ---- Concurrency --------------------------------------------------------------------------------

TEST_F(VolumeTest, ManyThreadsReadAndWriteEveryByteChecked) {
    constexpr int kThreads = 8;
    constexpr std::size_t kOwnSize = 200 * 1024;
    constexpr std::size_t kChunk = 20 * 1024;
    constexpr std::size_t kRegion = 40 * 1024;  // ten pieces of 4 KiB
    put("shared", std::string(kThreads * kRegion, '.'));
    for (int i = 0; i < kThreads; ++i) put("own" + std::to_string(i), "");
    NodePtr shared = find("shared");
    std::vector<NodePtr> own;
    for (int i = 0; i < kThreads; ++i) own.push_back(find("own" + std::to_string(i)));

    std::vector<std::string> ownContent, regionContent;
    for (int i = 0; i < kThreads; ++i) {
        ownContent.push_back(testBytes(kOwnSize, 100 + static_cast<unsigned>(i)));
        regionContent.push_back(testBytes(kRegion, 200 + static_cast<unsigned>(i)));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const auto base = static_cast<std::int64_t>(i * kRegion);
            for (std::size_t off = 0; off < kOwnSize; off += kChunk) {
                const auto o = static_cast<std::int64_t>(off);
                auto w = h().write(own[i], o, std::string_view(ownContent[i]).substr(off, kChunk));
                // The shared file: this thread's region, piece by piece, each read back at once.
                const std::size_t piece = kRegion / (kOwnSize / kChunk);
                const auto at = base + static_cast<std::int64_t>(off / kChunk * piece);
                auto sw = h().write(
                    shared, at,
                    std::string_view(regionContent[i]).substr(off / kChunk * piece, piece));
                auto sr = h().read(shared, at, static_cast<std::int64_t>(piece));
                if (w.code() || sw.code() || sr.code() ||
                    sr.bytes != regionContent[i].substr(off / kChunk * piece, piece)) {
                    ++failures;
                }
                // Every thread also reads a neighbour's own file while it is being written.
                auto other = h().read(own[(i + 1) % kThreads], 0, 4096);
                if (other.code() ||
                    other.bytes != ownContent[(i + 1) % kThreads].substr(0, other.bytes.size())) {
                    ++failures;
                }
            }
            auto back = h().read(own[i], 0, static_cast<std::int64_t>(kOwnSize));
            if (back.code() || back.bytes != ownContent[i]) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    std::string expectedShared;
    for (int i = 0; i < kThreads; ++i) {
        const auto disk = onDisk(path("own" + std::to_string(i)));
        EXPECT_TRUE(disk == ownContent[i]) << i << ": " << firstDifference(disk, ownContent[i]);
        expectedShared += regionContent[i];
    }
    const auto disk = onDisk(path("shared"));
    EXPECT_TRUE(disk == expectedShared) << firstDifference(disk, expectedShared);
    auto whole = h().read(shared, 0, static_cast<std::int64_t>(expectedShared.size()));
    EXPECT_TRUE(whole.bytes == expectedShared) << firstDifference(whole.bytes, expectedShared);
    EXPECT_EQ(h().getAttributes(shared).attributes->size(), expectedShared.size());
    EXPECT_EQ(h().connection().handleCount(), static_cast<std::size_t>(kThreads + 1));
}

TEST_F(VolumeTest, OverlappingFirstOpensLeaveOneFileOpen) {
    constexpr int kThreads = 8;
    put("f", "contents");
    NodePtr f = find("f");
    const std::string opened = "open \"" + path("f") + "\"";
    const std::string closed = "close \"" + path("f") + "\"";
    auto mark = server().logMark();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::barrier start(kThreads);
        std::vector<std::string> outcome(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Half of them want to write, which needs the read-write file.
                if (i % 2 == 0) {
                    auto r = h().read(f, 0, 8);
                    outcome[i] = r.code() ? "read error " + std::to_string(r.code()) : r.bytes;
                } else {
                    auto w = h().write(f, 0, "contents");
                    outcome[i] = w.code() ? "write error " + std::to_string(w.code())
                                          : std::string("contents").substr(0, w.count);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(outcome, std::vector<std::string>(kThreads, "contents"));
        EXPECT_EQ(h().connection().handleCount(), 1u);
        auto log = server().logSince(mark);
        EXPECT_EQ(linesWith(log, opened) - linesWith(log, closed), 1) << log;
        ASSERT_EQ(codeOf(h().closeItem(f, 0)), 0);
        log = server().logSince(mark);
        EXPECT_EQ(linesWith(log, opened), linesWith(log, closed)) << "nothing stays open";
    }
}

// ---- Extended attributes ------------------------------------------------------------------------

TEST_F(VolumeTest, XattrPolicies) {
    put("x", "");
    NodePtr x = find("x");
    using P = fs::SetXattrPolicy;
    struct Step {
        const char* what;
        P policy;
        std::optional<std::string> value;
        int code;
        std::optional<std::string> after;  // the value read afterwards; none: ENOATTR
    };
    const Step steps[] = {
        {"replace of a missing name creates nothing", P::MustReplace, "r", err::kENOATTR, {}},
        {"delete of a missing name", P::Delete, {}, err::kENOATTR, {}},
        {"create", P::MustCreate, "one", 0, "one"},
        {"create again keeps the value", P::MustCreate, "two", err::kEEXIST, "one"},
        {"replace", P::MustReplace, "three", 0, "three"},
        {"always set", P::AlwaysSet, "four", 0, "four"},
        {"set without a value stores empty bytes", P::AlwaysSet, {}, 0, ""},
        {"delete", P::Delete, {}, 0, {}},
        {"always set creates", P::AlwaysSet, std::string("\0\xff", 2), 0, std::string("\0\xff", 2)},
    };
    auto mark = server().logMark();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(codeOf(h().setXattr(x, "user.k", s.value, s.policy)), s.code);
        auto got = h().getXattr(x, "user.k");
        if (s.after) {
            EXPECT_EQ(got.code(), 0);
            ASSERT_TRUE(got.value);
            EXPECT_EQ(std::string(got.value->begin(), got.value->end()), *s.after);
        } else {
            EXPECT_EQ(got.code(), err::kENOATTR);
            EXPECT_EQ(h().listXattrs(x), std::vector<std::string>{});
        }
    }
    // Names without a string form.
    const auto bad = fs::FileName::fromBytes("user.\xff");
    EXPECT_EQ(codeOf(h().setXattr(x, bad, "v", P::AlwaysSet)), err::kEINVAL);
    EXPECT_EQ(h().getXattr(x, bad).code(), err::kENOATTR);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());
}

TEST_F(VolumeTest, XattrNamesSortedAndFollowingRenames) {
    mkdir("d");
    put("d/x", "");
    NodePtr d = find("d");
    NodePtr x = find("d/x");
    for (const char* name : {"user.c", "user.a", "user.b"}) {
        ASSERT_EQ(codeOf(h().setXattr(x, name, name)), 0);
    }
    const std::vector<std::string> sorted{"user.a", "user.b", "user.c"};
    EXPECT_EQ(h().listXattrs(x), sorted);

    ASSERT_EQ(h().rename(d, root(), "d", "e", root()).code(), 0);
    EXPECT_EQ(h().listXattrs(x), sorted);
    auto value = h().getXattr(x, "user.b");
    ASSERT_TRUE(value.value);
    EXPECT_EQ(std::string(value.value->begin(), value.value->end()), "user.b");
    // The old path has none now: a new item there starts empty.
    mkdir("d");
    put("d/x", "");
    auto fresh = find("d/x");
    EXPECT_NE(fresh, x);
    EXPECT_TRUE(h().listXattrs(fresh).empty());
}

TEST_F(VolumeTest, XattrsGoWithTheRemovedItem) {
    put("y", "");
    NodePtr y = find("y");
    ASSERT_EQ(codeOf(h().setXattr(y, "user.a", "1")), 0);
    ASSERT_EQ(codeOf(h().remove(y, "y", root())), 0);
    auto again = h().create(root(), "y");
    ASSERT_EQ(again.code(), 0);
    EXPECT_NE(again.node->id, y->id);
    EXPECT_TRUE(h().listXattrs(again.node).empty());
    EXPECT_EQ(h().getXattr(again.node, "user.a").code(), err::kENOATTR);
}

TEST_F(VolumeTest, XattrsNeverReachTheServer) {
    put("x", "");
    NodePtr x = find("x");
    auto mark = server().logMark();
    EXPECT_EQ(codeOf(h().setXattr(x, "user.a", "1")), 0);
    EXPECT_EQ(h().getXattr(x, "user.a").code(), 0);
    EXPECT_EQ(h().listXattrs(x).size(), 1u);
    EXPECT_TRUE(requestsIn(server().logSince(mark)).empty());

    server().kill();
    EXPECT_EQ(codeOf(h().setXattr(x, "user.b", "2", fs::SetXattrPolicy::MustCreate)), 0);
    EXPECT_EQ(h().getXattr(x, "user.b").code(), 0);
    EXPECT_EQ(h().listXattrs(x), (std::vector<std::string>{"user.a", "user.b"}));
    EXPECT_EQ(codeOf(h().setXattr(x, "user.a", {}, fs::SetXattrPolicy::Delete)), 0);
    EXPECT_EQ(h().listXattrs(x), (std::vector<std::string>{"user.b"}));
    server().restart();
}

// ---- A connection lost in the middle of a step ------------------------------------------------

// The server behind these volumes carries out the request that names "cut-here" and then loses
// the connection before its answer is back.
class CutConnection : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SshServer::Options options;
        const char* source = std::getenv("VELDRIN_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        // In a folder of its own that the server's user may change: the server removes the file
        // when it cuts.
        armingDirectory = "/tmp/veldrin-cut-" + std::to_string(::getpid());
        ::mkdir(armingDirectory.c_str(), 0777);
        ::chmod(armingDirectory.c_str(), 0777);
        armingFile = armingDirectory + "/armed";
        options.sftpCommand = std::string("/usr/bin/python3 ") + source +
                              "/tests/fixtures/cutting-sftp-server.py cut-here " + armingFile;
        cutting = std::make_unique<SshServer>(options);
        sftp::SFTPSecret secret;
        secret.privateKey = cutting->clientKeyText();
        secret.hostKey = cutting->hostKeyFingerprint();
        sftp::Keychain::write(secret,
                              sftp::accountKey(cutting->user(), cutting->host(), cutting->port()));
    }
    static void TearDownTestSuite() {
        cutting.reset();
        ::unlink(armingFile.c_str());
        ::rmdir(armingDirectory.c_str());
    }
    // The next request that names "cut-here" loses the connection.
    static void arm() { std::ofstream(armingFile) << "armed"; }

    // A volume on a fresh directory of the cutting server.
    std::unique_ptr<VolumeHarness> volumeOn(const std::string& name) {
        std::string dir = cutting->root() + "/" + name;
        EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
        EXPECT_EQ(::chown(dir.c_str(), cutting->uid(), cutting->gid()), 0);
        auto h =
            std::make_unique<VolumeHarness>("sftp://" + cutting->user() + "@" + cutting->host() +
                                            ":" + std::to_string(cutting->port()) + dir);
        auto activated = h->activate();
        EXPECT_EQ(activated.code(), 0);
        root = activated.node;
        return h;
    }

    static std::unique_ptr<SshServer> cutting;
    static std::string armingDirectory;
    static std::string armingFile;
    NodePtr root;
};
std::unique_ptr<SshServer> CutConnection::cutting;
std::string CutConnection::armingDirectory;
std::string CutConnection::armingFile;

// A lock file or mkstemp user must never hear EEXIST for its own new file: only the server's
// refusal means the name is taken.
TEST_F(CutConnection, ExclusiveCreateCutOffIsNotEEXIST) {
    auto h = volumeOn("create");
    ASSERT_TRUE(root);
    arm();
    auto created = h->create(root, "cut-here.lock");
    EXPECT_EQ(created.code(), err::kENOTCONN);
    EXPECT_FALSE(created.node);
    // The server did make the file; a second exclusive create (on a new connection) is refused
    // by the server, and that is EEXIST.
    EXPECT_TRUE(fsys::exists(cutting->root() + "/create/cut-here.lock"));
    EXPECT_EQ(h->create(root, "cut-here.lock").code(), err::kEEXIST);
    EXPECT_EQ(codeOf(h->deactivate()), 0);
}

// A listing never comes back short without an error: a lost connection while the targets of its
// links are read fails it.
TEST_F(CutConnection, ListingCutWhileReadingLinkTargetsFails) {
    auto h = volumeOn("listing");
    ASSERT_TRUE(root);
    const std::string dir = cutting->root() + "/listing";
    for (const char* name : {"a", "b", "c"}) {
        std::ofstream(dir + "/" + name) << name;
    }
    ASSERT_EQ(::symlink("a", (dir + "/cut-here-link").c_str()), 0);
    arm();
    auto listed = h->enumerate(root, 0, 0);
    EXPECT_EQ(codeOf(listed.error), err::kENOTCONN);
    // On a new connection the listing is whole, the link shown as its target.
    auto again = h->enumerate(root, 0, 0);
    EXPECT_EQ(codeOf(again.error), 0);
    EXPECT_EQ(again.nameSet(), (std::set<std::string>{"a", "b", "c", "cut-here-link"}));
    EXPECT_EQ(codeOf(h->deactivate()), 0);
}

}  // namespace
}  // namespace veldrin::test
