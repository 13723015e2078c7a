// The client against OpenSSH's sftp-server on pipes: every operation, the server's refusals, and
// many requests from several threads outstanding on the one channel.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "tests/sftp/BlockingCalls.h"
#include "tests/sftp/SftpTestSupport.h"

namespace veldrin::sftp::test {
namespace {

namespace fs = std::filesystem;

// Reads straight from disk, past the client, so a check does not lean on the code under test. A
// file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Creates the file or cuts an existing one to nothing first. The stream is flushed and closed when
// it goes out of scope, so the bytes are there for the server's next request.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Looks at a link itself, not its target. On failure it records a test failure that does not stop
// the test and returns a zeroed struct.
struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Each test gets a fresh directory, server process and initialised client. The client speaks to
// the server, while the tests set up and check files directly under root.
class RealServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // Links in the temporary path are resolved here because realpath answers with resolved
        // paths, and the tests compare those with root as strings.
        root = fs::canonical(dir.path()).string();
        server = std::make_shared<ServerProcess>(root);
        client = Client::create(server);
        // The two are tied both ways: the client is built on the server, then the server is given
        // the client. Both directions must stand before init starts the handshake.
        server->attach(client);
        client->init(std::chrono::seconds(10));
    }
    // Runs before the fixture's members are destroyed, so the client still exists while the server
    // stops.
    void TearDown() override { server->stop(); }

    std::string at(const std::string& name) const { return root + "/" + name; }

    TempDir dir;
    std::string root;
    std::shared_ptr<ServerProcess> server;
    std::shared_ptr<Client> client;
};

TEST_F(RealServer, HandshakeAndRealpath) {
    EXPECT_TRUE(client->isActive());
    EXPECT_EQ(client->serverVersion(), 3u);
    // sftp-server runs in the temporary directory: "." is that directory.
    EXPECT_EQ(client->realpath("."), root);
    // With x in place the next path can be walked: into root/x, back up by "..", and "." stays
    // there, which gives root.
    fs::create_directory(at("x"));
    EXPECT_EQ(client->realpath(root + "/x/../."), root);
    EXPECT_EQ(client->realpath("x"), at("x"));
}

TEST_F(RealServer, EveryOperationRoundTrip) {
    // mkdir with permissions
    Attributes dirAttrs;
    dirAttrs.permissions = 0750;
    client->mkdir(at("d"), dirAttrs);
    EXPECT_TRUE(S_ISDIR(lstatOf(at("d")).st_mode));
    EXPECT_EQ(lstatOf(at("d")).st_mode & 07777, 0750u);

    // exclusive create with permissions, write, close
    Attributes fileAttrs;
    fileAttrs.permissions = 0640;
    auto file = client->open(at("d/f"), kWrite | kCreate | kExclusive, fileAttrs);
    ASSERT_TRUE(file->isActive());
    EXPECT_FALSE(file->handle().empty());
    std::vector<uint8_t> content = pattern(1, 0, 5000);
    sftp::test::writeInPieces(*client, *file, 0, content.data(), content.size());
    client->close(*file);
    EXPECT_FALSE(file->isActive());
    EXPECT_EQ(fileBytes(at("d/f")), content);
    EXPECT_EQ(lstatOf(at("d/f")).st_mode & 07777, 0640u);

    // stat follows the server's view of the file
    Attributes st = client->stat(at("d/f"));
    ASSERT_TRUE(st.size && st.permissions && st.uidGid && st.times);
    EXPECT_EQ(*st.size, 5000u);
    EXPECT_EQ(*st.permissions, S_IFREG | 0640u);
    EXPECT_EQ(st.uidGid->first, getuid());
    EXPECT_EQ(st.times->second, static_cast<uint32_t>(lstatOf(at("d/f")).st_mtime));
    EXPECT_EQ(*client->stat(at("d")).permissions, S_IFDIR | 0750u);

    // read back, in the middle
    auto reader = client->open(at("d/f"), kRead, {});
    EXPECT_EQ(sftp::test::readPiece(*client, *reader, 0, 5000), content);
    EXPECT_EQ(sftp::test::readPiece(*client, *reader, 100, 10),
              std::vector<uint8_t>(content.begin() + 100, content.begin() + 110));

    // listing: entries with attributes, "." and ".." as the server sends them
    writeFile(at("d/g"), {1, 2, 3});
    std::map<std::string, DirEntry> byName;
    for (auto& e : client->listDirectory(at("d"))) byName[e.filename] = e;
    EXPECT_EQ(byName.size(), 4u);
    EXPECT_TRUE(byName.count(".") && byName.count(".."));
    ASSERT_TRUE(byName.count("f") && byName.count("g"));
    EXPECT_EQ(byName["g"].attrs.size, 3u);
    EXPECT_TRUE(byName["g"].longname.empty()) << "ls -l lines are not kept";

    // rename, remove, rmdir
    client->rename(at("d/g"), at("d/h"));
    EXPECT_FALSE(fs::exists(at("d/g")));
    EXPECT_EQ(fileBytes(at("d/h")), (std::vector<uint8_t>{1, 2, 3}));
    client->close(*reader);
    client->remove(at("d/f"));
    client->remove(at("d/h"));
    EXPECT_FALSE(fs::exists(at("d/f")));
    client->rmdir(at("d"));
    EXPECT_FALSE(fs::exists(at("d")));
}

TEST_F(RealServer, ListsLargeDirectoryAcrossBatches) {
    // OpenSSH sends at most 100 names per READDIR reply.
    std::set<std::string> expected = {".", ".."};
    // With "." and ".." this makes 352 names, so at 100 a reply the listing needs at least four
    // replies.
    for (int i = 0; i < 350; ++i) {
        std::string name = "file-" + std::to_string(i);
        writeFile(at(name), {});
        expected.insert(name);
    }
    std::set<std::string> seen;
    auto entries = client->listDirectory(".");
    for (const auto& e : entries) seen.insert(e.filename);
    // The size is taken from the list as received, since the set would hide a name sent twice.
    EXPECT_EQ(entries.size(), expected.size());  // no duplicates
    EXPECT_EQ(seen, expected);
}

TEST_F(RealServer, ServerRefusalsCarryTheirStatus) {
    fs::create_directories(at("full/inner"));
    writeFile(at("a"), {1});
    writeFile(at("b"), {2});
    struct Case {
        const char* what;
        std::function<void()> call;
        uint32_t code;
    };
    const Case cases[] = {
        {"stat of a missing path", [&] { client->stat(at("missing")); }, status::kNoSuchFile},
        {"open of a missing file", [&] { client->open(at("missing"), kRead, {}); },
         status::kNoSuchFile},
        {"exclusive create of an existing file",
         [&] { client->open(at("a"), kWrite | kCreate | kExclusive, {}); }, status::kFailure},
        {"remove of a missing file", [&] { client->remove(at("missing")); }, status::kNoSuchFile},
        {"rmdir of a directory that is not empty", [&] { client->rmdir(at("full")); },
         status::kFailure},
        {"mkdir of an existing directory", [&] { client->mkdir(at("full"), {}); },
         status::kFailure},
        {"rename over an existing file", [&] { client->rename(at("a"), at("b")); },
         status::kFailure},
        {"listing of a missing directory", [&] { client->listDirectory(at("missing")); },
         status::kNoSuchFile},
        {"setstat of a missing path",
         [&] {
             Attributes a;
             a.permissions = 0600;
             sftp::test::setstat(*client, at("missing"), a);
         },
         status::kNoSuchFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.call();
            ADD_FAILURE() << "no error";
        } catch (const StatusError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_NE(std::string(e.what()).find(std::to_string(c.code)), std::string::npos);
        }
    }
    // The refused rename left both files as they were.
    EXPECT_EQ(fileBytes(at("a")), std::vector<uint8_t>{1});
    EXPECT_EQ(fileBytes(at("b")), std::vector<uint8_t>{2});
    EXPECT_TRUE(client->isActive());
}

TEST_F(RealServer, ReadsAtAndBeyondTheEndAndShortReads) {
    auto content = pattern(7, 0, 3 * 1024 * 1024 + 123);
    writeFile(at("big"), content);
    auto file = client->open(at("big"), kRead, {});

    EXPECT_TRUE(sftp::test::readPiece(*client, *file, content.size(), 100).empty());
    EXPECT_TRUE(sftp::test::readPiece(*client, *file, content.size() + 1'000'000, 100).empty());
    auto tail = sftp::test::readPiece(*client, *file, content.size() - 10, 100);
    EXPECT_EQ(tail, std::vector<uint8_t>(content.end() - 10, content.end()));

    // OpenSSH answers a READ of 1 MiB with less; a caller loops for the rest.
    auto first = sftp::test::readPiece(*client, *file, 0, Client::kMaxReadLength);
    EXPECT_GT(first.size(), 0u);
    EXPECT_LT(first.size(), Client::kMaxReadLength);
    std::vector<uint8_t> all;
    while (true) {
        auto piece = sftp::test::readPiece(*client, *file, all.size(), Client::kMaxReadLength);
        if (piece.empty()) break;
        all.insert(all.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(all, content);
}

TEST_F(RealServer, WriteOfManyPiecesAtAnOffset) {
    writeFile(at("w"), std::vector<uint8_t>(10, 0xAA));
    auto file = client->open(at("w"), kRead | kWrite, {});
    auto data = pattern(3, 0, 100000);
    sftp::test::writeInPieces(*client, *file, 10, data.data(), data.size());
    auto onDisk = fileBytes(at("w"));
    ASSERT_EQ(onDisk.size(), 100010u);
    EXPECT_EQ(std::vector<uint8_t>(onDisk.begin(), onDisk.begin() + 10),
              std::vector<uint8_t>(10, 0xAA));
    EXPECT_EQ(std::vector<uint8_t>(onDisk.begin() + 10, onDisk.end()), data);
    // Through the same writable file: read back what was written.
    EXPECT_EQ(sftp::test::readPiece(*client, *file, 10 + 31990, 20),
              std::vector<uint8_t>(data.begin() + 31990, data.begin() + 32010));
}

TEST_F(RealServer, SetstatChangesExactlyTheFieldsGiven) {
    writeFile(at("s"), pattern(4, 0, 1000));
    ::chmod(at("s").c_str(), 0644);

    Attributes size;
    size.size = 10;
    sftp::test::setstat(*client, at("s"), size);
    EXPECT_EQ(lstatOf(at("s")).st_size, 10);
    EXPECT_EQ(lstatOf(at("s")).st_mode & 07777, 0644u);

    Attributes mode;
    mode.permissions = 0600;
    sftp::test::setstat(*client, at("s"), mode);
    EXPECT_EQ(lstatOf(at("s")).st_mode & 07777, 0600u);
    EXPECT_EQ(lstatOf(at("s")).st_size, 10);

    Attributes times;
    times.times = std::pair<uint32_t, uint32_t>{1'000'000'000, 1'200'000'000};
    sftp::test::setstat(*client, at("s"), times);
    auto st = lstatOf(at("s"));
    EXPECT_EQ(st.st_atime, 1'000'000'000);
    EXPECT_EQ(st.st_mtime, 1'200'000'000);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(client->stat(at("s")).times, times.times);
}

TEST_F(RealServer, ClosedFileIsRefusedWithoutARequest) {
    writeFile(at("c"), {9});
    auto file = client->open(at("c"), kRead, {});
    client->close(*file);
    EXPECT_FALSE(file->isActive());
    EXPECT_THROW(sftp::test::readPiece(*client, *file, 0, 1), std::logic_error);
    client->close(*file);  // nothing more to do
    EXPECT_TRUE(client->isActive());
}

// Several threads, each with its own file, with reads of many ranges outstanding together and
// stats in between; every byte is checked.
TEST_F(RealServer, ManyConcurrentRequestsFromSeveralThreads) {
    constexpr int kThreads = 6;
    constexpr size_t kFileSize = 600'000;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            try {
                std::string path = at("t" + std::to_string(t));
                auto file = client->open(path, kRead | kWrite | kCreate, {});
                auto data = pattern(100 + t, 0, kFileSize);
                sftp::test::writeInPieces(*client, *file, 0, data.data(), data.size());
                for (int round = 0; round < 4; ++round) {
                    std::vector<std::pair<uint64_t, Future<std::vector<uint8_t>>>> reads;
                    for (uint64_t off = round * 997; off < kFileSize; off += 40'000)
                        reads.emplace_back(off, client->readAsync(*file, off, 40'000));
                    auto st = client->statAsync(path);
                    for (auto& [off, f] : reads) {
                        auto got = f.get();
                        size_t want = std::min<size_t>(40'000, kFileSize - off);
                        if (got != pattern(100 + t, off, want)) ++failures;
                    }
                    if (st.get().size != kFileSize) ++failures;
                }
                client->close(*file);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "thread " << t << ": " << e.what();
                ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(fileBytes(at("t" + std::to_string(t))), pattern(100 + t, 0, kFileSize));
}

TEST_F(RealServer, ServerDeathEndsTheChannel) {
    writeFile(at("k"), {1, 2});
    auto file = client->open(at("k"), kRead, {});
    server->kill();
    EXPECT_FALSE(client->isActive());
    // The open file still calls itself active; using it fails with the channel's error.
    EXPECT_TRUE(file->isActive());
    EXPECT_THROW(sftp::test::readPiece(*client, *file, 0, 2), ConnectionClosed);
    EXPECT_THROW(client->stat(at("k")), ConnectionClosed);
}

}  // namespace
}  // namespace veldrin::sftp::test
