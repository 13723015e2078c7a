// The fixture of the volume tests: one real OpenSSH server (sshd on loopback with sftp-server
// logging every request) and a real Secret Service with the server's key, both started once for
// the test program; a fresh server directory and an activated volume for each test; and readers
// of the server's log.
//
// What went over the wire is read from the server's log: sftp-server logs "request N: stat",
// "request N: open flags 3", "request N: write "<path>" (handle h) off O len L" and so on, and
// "open "<path>"" / "close "<path>"" for every file it opens and closes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/fixtures/SshServer.h"
#include "tests/volume/VolumeHarness.h"

namespace veldrin::test {

using sftp::NodePtr;
namespace fsys = std::filesystem;

// The server of the test program.
SshServer& server();
// The volume URL of a server path.
std::string urlFor(const std::string& path);

// ---- The server's side of things ---------------------------------------------------------------

// Requests by kind ("stat", "open", "readdir", ...) in a piece of the server log.
std::map<std::string, int> requestsIn(const std::string& log);
int requestCount(const std::string& log, const std::string& kind);
std::string describe(const std::map<std::string, int>& requests);
// Lines of the log that contain `text`.
int linesWith(const std::string& log, const std::string& text);

struct Transfer {
    std::uint64_t offset;
    std::uint64_t length;
};
// READ or WRITE requests of the log, in order: (offset, length asked or sent).
std::vector<Transfer> transfersIn(const std::string& log, const std::string& kind);

std::string onDisk(const std::string& absolute);
struct stat statOf(const std::string& absolute);
void makeDirectory(const std::string& absolute, mode_t mode = 0755);
// Where two byte strings first differ, for failure messages.
std::string firstDifference(const std::string& actual, const std::string& expected);
std::set<std::string> namesIn(const std::string& absoluteDirectory);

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
        ASSERT_EQ(activated.code(), err::Code{});
        ASSERT_TRUE(activated.node);
        root_ = activated.node;
    }

    void TearDown() override {
        if (!harness_) return;
        if (root_) {
            EXPECT_EQ(codeOf(harness_->deactivate()), err::Code{});
        }
        auto violations = harness_->replyViolations();
        for (const auto& line : violations) ADD_FAILURE() << "reply rule: " << line.message;
    }

    VolumeHarness& h() { return *harness_; }
    // One round trip on the volume's channel: the server carries out a channel's requests in
    // order, so everything sent before (a CLOSE nobody waits for) is done when this returns.
    void afterEverythingSent() { h().connection().channel()->realpath("."); }
    // Waits (at most 5 s) until the folders the volume lists ahead in the background are
    // listed, and their CLOSEs done, so that a count of requests after it holds only what the
    // step under test asked for.
    void listingsAheadDone() {
        auto ahead = h().volume().listingAhead();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ahead && ahead->pending() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (ahead) {
            EXPECT_EQ(ahead->pending(), 0u) << "listings ahead still on their way";
        }
        afterEverythingSent();
    }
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
            EXPECT_EQ(found.code(), err::Code{}) << "lookup " << relative;
            node = found.node;
        }
        if (!node) throw std::runtime_error("lookup of " + relative + " failed");
        return node;
    }

    std::string directory_;
    std::unique_ptr<VolumeHarness> harness_;
    NodePtr root_;
};

}  // namespace veldrin::test
