/*
 * Joins user, host and port as given: "u", "h" and 22 become "u@h:22".
 */
#include "sftp-module/session/AccountKey.h"

namespace veldrin::sftp {

std::string accountKey(const std::string& user, const std::string& host, int port) {
    return user + "@" + host + ":" + std::to_string(port);
}

}  // namespace veldrin::sftp
