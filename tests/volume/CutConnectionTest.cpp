// Volume steps whose connection is lost in the middle, against a server that carries out a
// request and then drops the connection before its answer is back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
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
        EXPECT_EQ(activated.code(), err::Code{});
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
    EXPECT_EQ(codeOf(h->deactivate()), err::Code{});
}

// Writes accepted and then lost with the connection grew the cached size beyond what the server
// has: the size comes from the server again, and the host is told to make the kernel ask for it
// (else a reader would see zeros where the lost bytes were).
TEST_F(CutConnection, LostWritesLeaveTheSizeToTheServer) {
    auto h = volumeOn("lost-size");
    ASSERT_TRUE(root);
    std::mutex mutex;
    std::vector<fs::ItemID> invalidated;
    h->volume().setItemInvalidator([&](fs::ItemID id) {
        std::lock_guard lock(mutex);
        invalidated.push_back(id);
    });
    auto created = h->create(root, "file");
    ASSERT_EQ(created.code(), err::Code{});
    const sftp::NodePtr file = created.node;
    const fs::OpenModes both = fs::open_mode::kRead | fs::open_mode::kWrite;
    ASSERT_EQ(codeOf(h->openItem(file, both)), err::Code{});
    // The first WRITE names the marker: the server carries it out, and nothing after it.
    std::string data(2 * 1024 * 1024, 'x');
    data.replace(0, 8, "cut-here");
    arm();
    ASSERT_EQ(h->write(file, 0, data).code(), err::Code{}) << "accepted once sent";
    EXPECT_EQ(codeOf(h->flushItem(file)), err::kENOTCONN);

    const auto onServer = fsys::file_size(cutting->root() + "/lost-size/file");
    EXPECT_LT(onServer, data.size());
    auto attributes = h->getAttributes(file);
    ASSERT_EQ(attributes.code(), err::Code{});
    EXPECT_EQ(attributes.attributes->size(), onServer) << "the size counts the lost writes";
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(std::count(invalidated.begin(), invalidated.end(), file->id), 1)
            << "the kernel was not told to ask again";
    }
    EXPECT_EQ(codeOf(h->closeItem(file, 0)), err::Code{});
    EXPECT_EQ(codeOf(h->deactivate()), err::Code{});
}

// A server that cannot open a file for appending (the one behind these volumes refuses it for
// "no-append" names): appends go where the host says, as they would without the flag.
TEST_F(CutConnection, AppendsWithoutTheServersAppendingGoWhereTheHostSays) {
    auto h = volumeOn("no-append");
    ASSERT_TRUE(root);
    auto created = h->create(root, "no-append.log");
    ASSERT_EQ(created.code(), err::Code{});
    const sftp::NodePtr file = created.node;
    ASSERT_EQ(codeOf(h->openItem(file, fs::open_mode::kWrite)), err::Code{});
    ASSERT_EQ(h->write(file, 0, "first\n", true).code(), err::Code{});
    ASSERT_EQ(h->write(file, 6, "second\n", true).code(), err::Code{});
    EXPECT_EQ(codeOf(h->flushItem(file)), err::Code{});
    EXPECT_EQ(codeOf(h->closeItem(file, 0)), err::Code{});
    EXPECT_EQ(cutting->readFile("no-append/no-append.log"), "first\nsecond\n");
    auto attributes = h->getAttributes(file);
    ASSERT_EQ(attributes.code(), err::Code{});
    EXPECT_EQ(attributes.attributes->size(), 13u);
    EXPECT_EQ(codeOf(h->deactivate()), err::Code{});
}

// A server may answer any READ with fewer bytes than asked, not only at the end of the file; here
// every answer is short (the server is asked for 5/8 of each READ). A sequential reader, whose
// reads read-ahead serves, and reads elsewhere in the file still get every byte, and the end of
// the file still ends a read.
TEST_F(CutConnection, ShortAnswersAnywhereInTheFileLoseNoByte) {
    auto h = volumeOn("short");
    ASSERT_TRUE(root);
    const std::string content = testBytes(3 * 1024 * 1024 + 4321, 28);
    cutting->writeFile("short/data", content);
    auto found = h->lookup(root, "data");
    ASSERT_EQ(found.code(), err::Code{});
    const sftp::NodePtr file = found.node;
    ASSERT_EQ(codeOf(h->openItem(file, fs::open_mode::kRead)), err::Code{});
    const std::string shortFlag = armingFile + ".short";
    std::ofstream(shortFlag) << "short";
    struct Unflag {
        std::string path;
        ~Unflag() { ::unlink(path.c_str()); }
    } unflag{shortFlag};

    constexpr std::size_t kStep = 128 * 1024;
    for (std::size_t at = 0; at < content.size(); at += kStep) {
        auto r = h->read(file, static_cast<std::int64_t>(at), kStep);
        ASSERT_EQ(r.code(), err::Code{}) << "at " << at;
        ASSERT_TRUE(r.bytes == content.substr(at, kStep))
            << "at " << at << ": " << r.bytes.size() << " bytes";
    }
    auto atEnd = h->read(file, static_cast<std::int64_t>(content.size()), kStep);
    EXPECT_EQ(atEnd.code(), err::Code{});
    EXPECT_EQ(atEnd.count, 0u);
    for (std::size_t at : {std::size_t{1}, std::size_t{1000000}, content.size() - 10}) {
        auto r = h->read(file, static_cast<std::int64_t>(at), 1024 * 1024);
        ASSERT_EQ(r.code(), err::Code{});
        EXPECT_TRUE(r.bytes == content.substr(at, 1024 * 1024)) << "at " << at;
    }
    EXPECT_EQ(codeOf(h->closeItem(file, 0)), err::Code{});
    EXPECT_EQ(codeOf(h->deactivate()), err::Code{});
}

// ---- A server without a replacing rename ------------------------------------------------------

// The same server without "posix-rename@openssh.com": a rename over an existing file moves the
// old file aside, renames, and removes the old file; a failure leaves the old file in place.
class PlainRename : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        SshServer::Options options;
        const char* source = std::getenv("VELDRIN_SOURCE_DIR");
        ASSERT_NE(source, nullptr);
        options.sftpCommand = std::string("/usr/bin/python3 ") + source +
                              "/tests/fixtures/cutting-sftp-server.py never-cut /nonexistent "
                              "posix-rename@openssh.com";
        server = std::make_unique<SshServer>(options);
        sftp::SFTPSecret secret;
        secret.privateKey = server->clientKeyText();
        secret.hostKey = server->hostKeyFingerprint();
        sftp::Keychain::write(secret,
                              sftp::accountKey(server->user(), server->host(), server->port()));
    }
    static void TearDownTestSuite() { server.reset(); }
    static std::unique_ptr<SshServer> server;
};
std::unique_ptr<SshServer> PlainRename::server;

TEST_F(PlainRename, RenameOverMovesTheOldFileAsideAndRemovesIt) {
    const std::string dir = server->root() + "/plain";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.c_str(), server->uid(), server->gid()), 0);
    server->writeFile("plain/new", "new content");
    server->writeFile("plain/old", "old content");
    VolumeHarness h("sftp://" + server->user() + "@" + server->host() + ":" +
                    std::to_string(server->port()) + dir);
    auto root = h.activate().node;
    ASSERT_TRUE(root);
    ASSERT_FALSE(h.volume().connection()->sftp()->offersPosixRename());
    auto lookup = [&](const char* name) { return h.lookup(root, name).node; };
    NodePtr fresh = lookup("new");
    NodePtr old = lookup("old");
    ASSERT_TRUE(fresh && old);

    auto mark = server->logMark();
    auto renamed = h.rename(fresh, root, "new", "old", root, old);
    auto log = server->logSince(mark);
    ASSERT_EQ(renamed.code(), err::Code{});
    EXPECT_EQ(requestCount(log, "posix-rename"), 0) << log;
    EXPECT_EQ(requestCount(log, "rename"), 3) << "refused, aside, again: " << log;
    EXPECT_EQ(requestCount(log, "remove"), 1) << log;
    EXPECT_EQ(server->readFile("plain/old"), "new content");
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"old"})) << "nothing left aside";
    EXPECT_EQ(h.table().idForPath(dir + "/old"), fresh->id);

    // A source that vanished: the second RENAME fails and the old file is put back.
    NodePtr other = lookup("old");
    server->writeFile("plain/gone", "g");
    NodePtr gone = lookup("gone");
    ASSERT_EQ(::unlink((dir + "/gone").c_str()), 0);
    EXPECT_EQ(h.rename(gone, root, "gone", "old", root, other).code(), err::kENOENT);
    EXPECT_EQ(server->readFile("plain/old"), "new content");
    EXPECT_EQ(namesIn(dir), (std::set<std::string>{"old"}));
    EXPECT_EQ(codeOf(h.deactivate()), err::Code{});
}

}  // namespace
}  // namespace veldrin::test
