/*
 * Decides whether an offered host key is trusted by asking the account's stored key, the server's
 * keychain record and known_hosts in that order, stopping at the first match. describeHostKey()
 * prepares the forms of the key these comparisons need, and rememberServerKey() writes the record
 * that later calls of judgeHostKey() read.
 */
#include "sftp-module/session/HostTrust.h"

#include "sftp-module/session/HostKeyCheck.h"
#include "sftp-module/session/Keychain.h"
#include "sftp-module/session/KnownHosts.h"
#include "sftp-module/session/PrivateKeyContainer.h"

namespace veldrin::sftp {

OfferedKey describeHostKey(ssh_key key) {
    OfferedKey offered;
    offered.fingerprint = HostKeyCheck::fingerprint(key);
    char* blob = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &blob) == SSH_OK && blob) {
        // known_hosts is searched by type and decoded blob, while the two stored records are
        // compared by fingerprint text.
        offered.blob = decodeBase64(blob).value_or(std::string());
        ssh_string_free_char(blob);
    }
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    offered.type = type ? type : "";
    return offered;
}

std::string serverTrustAccount(const std::string& host, int port) {
    // Reader and writer both build the name here, so they meet at the same item: host "nas" and
    // port 2222 give "host-key nas:2222".
    return "host-key " + host + ":" + std::to_string(port);
}

TrustVerdict judgeHostKey(const OfferedKey& key, const std::optional<std::string>& accountKey,
                          const std::string& host, int port, const std::string& connectHost,
                          int connectPort) {
    TrustVerdict verdict;
    if (accountKey && *accountKey == key.fingerprint) {
        verdict.origin = TrustOrigin::Account;
        return verdict;
    }
    // This runs before the test for a changed key, so an account holding an older key is still
    // accepted once the server's record matches the offered one.
    if (auto server = Keychain::read(serverTrustAccount(host, port));
        server && server->hostKey == key.fingerprint) {
        verdict.origin = TrustOrigin::Server;
        return verdict;
    }
    // An account key that differs ends the search, so a known_hosts entry cannot override it.
    if (accountKey) {
        verdict.changed = true;
        return verdict;
    }
    auto known =
        lookupKnownHosts(connectHost, connectPort, key.type, key.blob, standardKnownHostsFiles());
    verdict.detail = known.file + ":" + std::to_string(known.line);
    if (known.verdict == KnownHostsVerdict::Match) {
        verdict.origin = TrustOrigin::KnownHosts;
    } else if (known.verdict == KnownHostsVerdict::Changed) {
        verdict.changed = true;
    }
    return verdict;
}

void rememberServerKey(const std::string& host, int port, const std::string& fingerprint) {
    const std::string account = serverTrustAccount(host, port);
    auto current = Keychain::read(account);
    // An unchanged record is not written again on every connection.
    if (current && current->hostKey == fingerprint) return;
    SFTPSecret record;
    record.hostKey = fingerprint;
    Keychain::write(record, account);
}

}  // namespace veldrin::sftp
