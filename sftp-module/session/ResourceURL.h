// The mount resource: `sftp://[user@]host[:port][/path]`, parsed with uriparser, and the values
// a volume derives from it.
#pragma once

#include <optional>
#include <string>

#include "platform/fs/Types.h"

namespace veldrin::sftp {

struct ResourceURL {
    std::string absoluteString;         // the text as given
    std::optional<std::string> scheme;  // as written
    std::optional<std::string> user;    // percent-decoded
    std::optional<std::string> host;    // as parsed, case kept; absent when empty
    std::optional<int> port;
    std::string path;  // percent-decoded, trailing slashes kept, may be empty

    // Parses a URL text. Returns none when the text is not a URL at all (or its port is not a
    // number from 0 to 65535).
    static std::optional<ResourceURL> parse(const std::string& text);

    // Connection parameters: the port defaults to 22, the user to the local login name.
    int connectionPort() const { return port.value_or(22); }
    std::string connectionUser() const;
};

// The login name of the user running this process.
std::string localUserName();

// A UUID that depends only on user, host (case-insensitively), port and path, so the same
// server directory gets the same identifier on every mount.
fs::UUID stableUUID(const ResourceURL& url);

}  // namespace veldrin::sftp
