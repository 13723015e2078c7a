// Trust in a server's host key: the server is accepted only when the fingerprint of the key it
// offers equals the trusted fingerprint stored with the account's credentials. There is no
// known-hosts file and no trust on first use.
//
// Fingerprint text: "SHA256:" followed by the base64 of the SHA-256 digest of the key's wire
// blob with every "=" removed (50 characters), the same text OpenSSH's tools show. The
// comparison is exact: padding or another letter case never match.
#pragma once

#include <libssh/libssh.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace veldrin::sftp {

// The refusal of a host key that is not trusted.
struct UntrustedHostKey : std::exception {
    const char* what() const noexcept override { return "untrusted host key"; }
};

// One check per connection attempt; never shared between attempts.
class HostKeyCheck {
  public:
    explicit HostKeyCheck(std::optional<std::string> trustedFingerprint)
        : trusted(std::move(trustedFingerprint)) {}

    // The trusted fingerprint (the stored hostKey), if any.
    const std::optional<std::string> trusted;
    // The fingerprint of the key this check last refused.
    std::optional<std::string> rejected;

    // Fingerprint of a public key, computed from its OpenSSH public-key line.
    static std::string fingerprint(ssh_key key);
    // Fingerprint from a public-key line "<algorithm> <base64 blob> [comment]": the digest of
    // the decoded second field. A line with fewer than two fields, or whose second field is not
    // base64, gives the whole line.
    static std::string fingerprint(std::string_view publicKeyLine);

    // True when the key's fingerprint is the trusted one; otherwise records it in `rejected`
    // and returns false.
    bool validate(ssh_key key);
    // As validate(), throwing UntrustedHostKey on refusal.
    void require(ssh_key key);

    // A certified host key is judged by its public key alone.
    bool validateCertificate(ssh_key key, ssh_key /*certificate*/) { return validate(key); }
};

}  // namespace veldrin::sftp
