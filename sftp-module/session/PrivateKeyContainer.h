// OpenSSH private keys given as text (the "-----BEGIN OPENSSH PRIVATE KEY-----" form): our own
// reader of the container's unencrypted header, and the libssh key built from the text.
//
// The header tells the key type, the cipher and key-derivation function of the encryption and
// the number of keys; the rules for which keys are usable are decided on it before libssh
// decodes the key itself:
//  - only "ssh-ed25519", "ssh-rsa" and "ecdsa-sha2-nistp256/384/521" keys are used; any other
//    type (DSA, security keys, which need their device) is refused;
//  - exactly one key in the container;
//  - cipher "none" with KDF "none" (unencrypted), or cipher "aes128-ctr"/"aes256-ctr" with KDF
//    "bcrypt" (encrypted with a passphrase).
//
// Every failure is a PrivateKeyError whose KeyFailure tells the connection which error to
// report: a text that is not recognised as an OpenSSH private key at all, or an encrypted key
// without a passphrase, counts as a connection failure (EHOSTUNREACH); a recognised key that is
// of an unsupported kind, damaged, or that the passphrase does not open counts as refused
// credentials (EAUTH).
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/errors/Errno.h"

namespace veldrin::sftp {

enum class KeyFailure {
    NotRecognised,       // not the OpenSSH private-key text form, or its type cannot be read
    UnsupportedKeyType,  // a type other than Ed25519, RSA and ECDSA (DSA, security keys, ...)
    UnsupportedCipher,   // a cipher or key-derivation function other than the supported ones
    TooManyKeys,         // more than one key in the container
    Malformed,           // recognised, but the key itself cannot be decoded
    WrongPassphrase,     // encrypted, and the passphrase does not decrypt it
    NeedsPassphrase,     // encrypted, and no passphrase was given
};

// The error code (veldrin::err numbering) a connection fails with: kEHOSTUNREACH for
// NotRecognised and NeedsPassphrase, kEAUTH for all others.
err::Code errorCode(KeyFailure failure);
const char* failureName(KeyFailure failure);

class PrivateKeyError : public std::runtime_error {
  public:
    PrivateKeyError(KeyFailure failure, const std::string& description)
        : std::runtime_error(description), failure_(failure) {}
    KeyFailure failure() const { return failure_; }
    err::Code code() const { return errorCode(failure_); }

  private:
    KeyFailure failure_;
};

struct PrivateKeyContainer {
    std::string keyType;  // of the first key, e.g. "ssh-ed25519"
    std::string cipher;   // "none" when unencrypted
    std::string kdf;
    std::uint32_t keyCount = 0;
    // The text in the form libssh reads: markers on their own lines, base64 in lines of 70.
    std::string canonicalText;

    bool isEncrypted() const { return cipher != "none"; }

    // Detects an OpenSSH private key in a text: white space at both ends is ignored, the text
    // must begin with the begin marker; after removing every line feed (and nothing else) it
    // must still begin with the begin marker and end with the end marker, and what lies
    // between must be standard base64 of a container whose header can be read. Throws
    // PrivateKeyError(NotRecognised) otherwise. A text with CR LF line ends is not recognised.
    static PrivateKeyContainer parse(std::string_view text);

    // Throws the content errors: UnsupportedKeyType, TooManyKeys, UnsupportedCipher.
    void checkSupported() const;
};

struct SSHKeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SSHKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SSHKeyFree>;

// The private key for public-key authentication. The passphrase is used when it is present and
// not empty (its UTF-8 bytes are the decryption key). Throws PrivateKeyError.
SSHKey loadPrivateKey(std::string_view text, const std::optional<std::string>& passphrase);

// Standard base64 (RFC 4648 alphabet, with padding), strictly: no white space, no line breaks.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

}  // namespace veldrin::sftp
