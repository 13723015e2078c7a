// Where trust in a server's host key may come from besides the account's own stored hostKey,
// each of them a key the user has verified:
//  - another account of the same server (host and port as the URL names them): a key trusted
//    for one login counts for every login of that server; the server's record is a keychain item
//    of its own ("host-key host:port"), written after a connection with a trusted key;
//  - OpenSSH's known_hosts, for a server the account trusts no key of yet.
// A known_hosts line with another key, or an account whose trusted key differs, means the
// server's key has changed: that is refused, with a loud warning in the log.
#pragma once

#include <libssh/libssh.h>

#include <optional>
#include <string>

namespace veldrin::sftp {

struct OfferedKey {
    std::string fingerprint;
    std::string type;  // e.g. "ssh-ed25519"
    std::string blob;  // wire form
};
OfferedKey describeHostKey(ssh_key key);

enum class TrustOrigin { Account, Server, KnownHosts };

struct TrustVerdict {
    std::optional<TrustOrigin> origin;  // none: not trusted
    bool changed = false;               // a different key was trusted or known before
    std::string detail;                 // for the log: the known_hosts file and line
};

// The keychain account of a server's record.
std::string serverTrustAccount(const std::string& host, int port);

// `host`/`port`: as the URL names the server; `connectHost`/`connectPort`: where the connection
// went (the client configuration's HostName and Port), as known_hosts names it.
TrustVerdict judgeHostKey(const OfferedKey& key, const std::optional<std::string>& accountKey,
                          const std::string& host, int port, const std::string& connectHost,
                          int connectPort);

// Records the key as the server's after a connection with a trusted key.
void rememberServerKey(const std::string& host, int port, const std::string& fingerprint);

}  // namespace veldrin::sftp
