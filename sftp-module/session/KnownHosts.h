// What OpenSSH's known_hosts files say about a server's host key: the user's
// ~/.ssh/known_hosts (and known_hosts2) and the system's /etc/ssh/ssh_known_hosts (and 2).
//
// A line names hosts by pattern lists ("host", "[host]:port" for ports other than 22, "*" and
// "?" wildcards, "!" negation) or hashed ("|1|salt|HMAC-SHA1 of the name"). "@revoked" lines
// name keys that are never good; "@cert-authority" lines are not used.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veldrin::sftp {

enum class KnownHostsVerdict {
    Unknown,  // no line for this host with a key of this type
    Match,    // a line for this host holds exactly this key
    Changed,  // lines for this host hold another key of the same type, or the key is revoked
};

struct KnownHostsAnswer {
    KnownHostsVerdict verdict = KnownHostsVerdict::Unknown;
    std::string file;  // where the deciding line is
    int line = 0;
};

// The standard files, the user's first.
std::vector<std::filesystem::path> standardKnownHostsFiles();

// The verdict for the key (its type name, e.g. "ssh-ed25519", and its wire blob) of `host` on
// `port`. A Match anywhere wins over a Changed elsewhere, as in OpenSSH, except that a revoked
// key is always Changed.
KnownHostsAnswer lookupKnownHosts(const std::string& host, int port, const std::string& keyType,
                                  const std::string& keyBlob,
                                  const std::vector<std::filesystem::path>& files);

}  // namespace veldrin::sftp
