#include "tests/session/Support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "sftp-module/session/AccountKey.h"
#include "sftp-module/session/HostTrust.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/PosixError.h"

namespace veldrin::test {
namespace {

std::unique_ptr<SecretService> service;
std::unique_ptr<SshServer> server;

class SessionEnvironment : public ::testing::Environment {
  public:
    // The secret service comes first and, in TearDown, goes last, so it is there for as long as
    // the server is.
    void SetUp() override {
        service = std::make_unique<SecretService>();
        server = std::make_unique<SshServer>();
    }
    void TearDown() override {
        server.reset();
        service.reset();
    }
};

// Runs during static initialization, before the tests start. GoogleTest takes ownership of the
// environment and deletes it.
[[maybe_unused]] auto* const registered =
    ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

}  // namespace

// Valid only between SetUp and TearDown; outside of them the pointer is null.
SecretService& secretService() {
    return *service;
}
SshServer& sshServer() {
    return *server;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Brings a write error out now, so that the check below sees it and not only the destructor,
    // which would drop it.
    out.flush();
    ASSERT_TRUE(out) << path;
}

err::Code connectCode(sftp::Connection& connection) {
    try {
        connection.connect();
        return err::Code{};
    } catch (const PosixError& e) {
        return e.code();
    }
}

std::string accountOf(const SshServer& s) {
    return sftp::accountKey(s.user(), s.host(), s.port());
}

sftp::SFTPSecret trustedKeySecret(const SshServer& s) {
    sftp::SFTPSecret secret;
    secret.privateKey = readText(s.clientKeyPath());
    secret.hostKey = s.hostKeyFingerprint();
    return secret;
}

void storeSecret(const SshServer& s, const sftp::SFTPSecret& secret) {
    // The account's trust is the stored hostKey alone: what an earlier connection recorded for
    // the server (its other accounts) is forgotten.
    sftp::Keychain::remove(sftp::serverTrustAccount(s.host(), s.port()));
    auto status = sftp::Keychain::store(secret, accountOf(s));
    // A failed ASSERT returns from this helper only: the test is marked as failed, but its caller
    // goes on.
    ASSERT_EQ(status, keychain::Status::Success);
}

std::optional<sftp::SFTPSecret> storedSecret(const SshServer& s) {
    return sftp::Keychain::read(accountOf(s));
}

void forgetSecret(const SshServer& s) {
    sftp::Keychain::remove(accountOf(s));
    sftp::Keychain::remove(sftp::serverTrustAccount(s.host(), s.port()));
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the limit, so the condition is checked at least once even with a limit
    // of zero, and a change during the last sleep still counts.
    return condition();
}

}  // namespace veldrin::test
