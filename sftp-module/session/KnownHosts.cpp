#include "sftp-module/session/KnownHosts.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "sftp-module/session/PrivateKeyContainer.h"
#include "sftp-module/session/SshConfig.h"

namespace veldrin::sftp {

namespace {

// The name a known_hosts line uses for host and port.
std::string hostEntryName(const std::string& host, int port) {
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

bool hashedNameMatches(const std::string& field, const std::string& name) {
    // |1|base64(salt)|base64(HMAC-SHA1(salt, name))
    const std::size_t bar = field.find('|', 3);
    if (field.rfind("|1|", 0) != 0 || bar == std::string::npos) return false;
    auto salt = decodeBase64(field.substr(3, bar - 3));
    auto expected = decodeBase64(field.substr(bar + 1));
    if (!salt || !expected) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &length)) {
        return false;
    }
    return std::string(reinterpret_cast<const char*>(digest), length) == *expected;
}

bool namesMatch(const std::string& field, const std::string& name) {
    if (field.rfind("|1|", 0) == 0) return hashedNameMatches(field, name);
    return sshPatternListMatches(field, name);
}

// Key types that count as the same for a changed key: an RSA key is "ssh-rsa" whatever its
// signature scheme.
bool sameKind(const std::string& a, const std::string& b) {
    return a == b;
}

}  // namespace

std::vector<std::filesystem::path> standardKnownHostsFiles() {
    const char* home = std::getenv("HOME");
    std::filesystem::path ssh = std::filesystem::path(home && *home ? home : "/") / ".ssh";
    return {ssh / "known_hosts", ssh / "known_hosts2", "/etc/ssh/ssh_known_hosts",
            "/etc/ssh/ssh_known_hosts2"};
}

KnownHostsAnswer lookupKnownHosts(const std::string& host, int port, const std::string& keyType,
                                  const std::string& keyBlob,
                                  const std::vector<std::filesystem::path>& files) {
    const std::string name = hostEntryName(host, port);
    KnownHostsAnswer changed;
    KnownHostsAnswer match;
    for (const auto& file : files) {
        std::ifstream in(file);
        std::string text;
        int number = 0;
        while (std::getline(in, text)) {
            ++number;
            std::istringstream line(text);
            std::string first, hosts, type, blob64;
            if (!(line >> first) || first[0] == '#') continue;
            std::string marker;
            if (first[0] == '@') {
                marker = first;
                if (!(line >> hosts)) continue;
            } else {
                hosts = first;
            }
            if (!(line >> type >> blob64)) continue;
            if (marker == "@cert-authority" || !namesMatch(hosts, name)) continue;
            auto blob = decodeBase64(blob64);
            if (!blob) continue;
            const bool same = *blob == keyBlob;
            if (marker == "@revoked") {
                if (same) return {KnownHostsVerdict::Changed, file.string(), number};
                continue;
            }
            if (same && match.verdict == KnownHostsVerdict::Unknown) {
                match = {KnownHostsVerdict::Match, file.string(), number};
            } else if (!same && sameKind(type, keyType) &&
                       changed.verdict == KnownHostsVerdict::Unknown) {
                changed = {KnownHostsVerdict::Changed, file.string(), number};
            }
        }
    }
    if (match.verdict == KnownHostsVerdict::Match) return match;
    return changed;
}

}  // namespace veldrin::sftp
