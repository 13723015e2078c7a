// The stored credentials of one account: password or OpenSSH private key with its passphrase,
// the trusted host-key fingerprint, and the fingerprint the server offered when it was refused.
//
// Stored as one JSON object without white space: each present field as a string member under
// its own name, absent fields left out. Reading is lenient about what it can ignore (missing
// members, null members, unknown members, member order) and strict about the rest: a member that
// is not a string, or data that is not a JSON object, makes the record unreadable.
//
// The fields are never logged. Their memory is overwritten when the record is destroyed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veldrin::sftp {

struct SFTPSecret {
    std::optional<std::string> password;
    std::optional<std::string> privateKey;
    std::optional<std::string> passphrase;
    std::optional<std::string> hostKey;
    std::optional<std::string> offeredHostKey;

    SFTPSecret() = default;
    SFTPSecret(const SFTPSecret&) = default;
    SFTPSecret(SFTPSecret&&) noexcept = default;
    SFTPSecret& operator=(const SFTPSecret& other);
    SFTPSecret& operator=(SFTPSecret&& other) noexcept;
    ~SFTPSecret();

    bool operator==(const SFTPSecret&) const = default;

    // The JSON form; none when a field is not valid UTF-8 and cannot be encoded.
    std::optional<std::string> toJSON() const;
    // The record from its JSON form; none when the data is unreadable.
    static std::optional<SFTPSecret> fromJSON(std::string_view data);

  private:
    void wipe();
};

}  // namespace veldrin::sftp
