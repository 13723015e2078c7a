// What the session tests share: one private Secret Service and one OpenSSH server per test
// process, and small helpers around the keychain and keys.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "sftp-module/session/Connection.h"
#include "sftp-module/session/SFTPSecret.h"
#include "tests/fixtures/SecretService.h"
#include "tests/fixtures/SshServer.h"
#include "tests/fixtures/TestSupport.h"

namespace veldrin::test {

SecretService& secretService();
// The default server: all host-key types, default algorithms.
SshServer& sshServer();

std::string readText(const std::string& path);
// Writes a whole file, replacing it; a file that cannot be written fails the test.
void writeText(const std::string& path, const std::string& text);
// The code connect() fails with, or none (err::Code{}) on success.
err::Code connectCode(sftp::Connection& connection);
std::string accountOf(const SshServer& server);
// A secret with the fixture's Ed25519 client key and the trusted host key of the server.
sftp::SFTPSecret trustedKeySecret(const SshServer& server);
// Stores the secret for the server's account (replacing what is there); the server's record of
// a key trusted through another account is removed.
void storeSecret(const SshServer& server, const sftp::SFTPSecret& secret);
std::optional<sftp::SFTPSecret> storedSecret(const SshServer& server);
// Removes the account's item and the server's record.
void forgetSecret(const SshServer& server);

// Polls until the condition holds or the time is up; returns the last result.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace veldrin::test
