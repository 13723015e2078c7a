// The host key a server offers, fetched with a key exchange alone: the same algorithms as a
// volume's connection, so the key is the one the volume will be offered, and no user
// authentication, so nothing is sent to the server before its key is trusted.
#pragma once

#include <optional>
#include <string>

#include "sftp-module/session/HostTrust.h"

namespace veldrin::sftp {

struct OfferedHostKey {
    std::optional<std::string> fingerprint;  // "SHA256:..." when the exchange succeeded
    std::string error;                       // libssh's reason otherwise
    // The key judged as a connection judges it (HostTrust.h), against `accountKey`.
    TrustVerdict verdict;
};

// `host` and `port` as the URL names them; the user's SSH client configuration may name another
// host name, port or a jump host to reach it (unless the URL states the port: `portStated`).
// `accountKey`: the key the account trusts, if any, for the verdict.
OfferedHostKey fetchHostKey(const std::string& host, int port, bool portStated = true,
                            const std::optional<std::string>& accountKey = std::nullopt);

}  // namespace veldrin::sftp
