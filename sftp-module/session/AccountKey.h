// The account key of a connection: user "@" host ":" port. It names the account's keychain
// item and appears in the connection's log lines.
#pragma once

#include <string>

namespace veldrin::sftp {

// The host is used as given (no case folding); the port in decimal without padding or sign.
std::string accountKey(const std::string& user, const std::string& host, int port);

}  // namespace veldrin::sftp
