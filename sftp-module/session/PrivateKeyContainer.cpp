#include "sftp-module/session/PrivateKeyContainer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "platform/errors/Errno.h"

namespace veldrin::sftp {
namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

PrivateKeyError notRecognised(const std::string& why) {
    return PrivateKeyError(KeyFailure::NotRecognised,
                           "private key not recognised as an OpenSSH private key: " + why);
}

// Reads the SSH wire encoding: big-endian 32-bit integers and length-prefixed strings.
class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}

    std::optional<std::uint32_t> uint32() {
        if (data_.size() < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[i]);
        data_.remove_prefix(4);
        return v;
    }
    std::optional<std::string_view> string() {
        auto length = uint32();
        if (!length || *length > data_.size()) return std::nullopt;
        std::string_view s = data_.substr(0, *length);
        data_.remove_prefix(*length);
        return s;
    }
    bool skip(std::string_view prefix) {
        if (data_.substr(0, prefix.size()) != prefix) return false;
        data_.remove_prefix(prefix.size());
        return true;
    }

  private:
    std::string_view data_;
};

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

err::Code errorCode(KeyFailure failure) {
    switch (failure) {
        case KeyFailure::NotRecognised:
        case KeyFailure::NeedsPassphrase:
            return err::kEHOSTUNREACH;
        case KeyFailure::UnsupportedKeyType:
        case KeyFailure::UnsupportedCipher:
        case KeyFailure::TooManyKeys:
        case KeyFailure::Malformed:
        case KeyFailure::WrongPassphrase:
            return err::kEAUTH;
    }
    return err::kEAUTH;
}

const char* failureName(KeyFailure failure) {
    switch (failure) {
        case KeyFailure::NotRecognised:
            return "NotRecognised";
        case KeyFailure::UnsupportedKeyType:
            return "UnsupportedKeyType";
        case KeyFailure::UnsupportedCipher:
            return "UnsupportedCipher";
        case KeyFailure::TooManyKeys:
            return "TooManyKeys";
        case KeyFailure::Malformed:
            return "Malformed";
        case KeyFailure::WrongPassphrase:
            return "WrongPassphrase";
        case KeyFailure::NeedsPassphrase:
            return "NeedsPassphrase";
    }
    return "?";
}

std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Char(text[i])) return std::nullopt;
    }
    if (text.empty()) return std::string();
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
    out.resize(out.size() - padding);
    return out;
}

std::string encodeBase64(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

PrivateKeyContainer PrivateKeyContainer::parse(std::string_view input) {
    std::string_view trimmed = trim(input);
    if (trimmed.substr(0, kBegin.size()) != kBegin) throw notRecognised("no begin marker");
    std::string joined;
    joined.reserve(trimmed.size());
    std::copy_if(trimmed.begin(), trimmed.end(), std::back_inserter(joined),
                 [](char c) { return c != '\n'; });
    std::string_view text(joined);
    if (text.size() < kBegin.size() + kEnd.size() || text.substr(0, kBegin.size()) != kBegin ||
        text.substr(text.size() - kEnd.size()) != kEnd) {
        throw notRecognised("no end marker");
    }
    std::string_view body = text.substr(kBegin.size(), text.size() - kBegin.size() - kEnd.size());
    std::optional<std::string> data = decodeBase64(body);
    if (!data) throw notRecognised("the body is not base64");

    PrivateKeyContainer c;
    Reader r(*data);
    if (!r.skip(kMagic)) throw notRecognised("no openssh-key-v1 container");
    auto cipher = r.string();
    auto kdf = r.string();
    auto kdfOptions = r.string();
    auto count = r.uint32();
    if (!cipher || !kdf || !kdfOptions || !count) throw notRecognised("truncated header");
    if (*count == 0) throw notRecognised("the container holds no key");
    auto publicKey = r.string();
    if (!publicKey) throw notRecognised("truncated public key");
    Reader blob(*publicKey);
    auto type = blob.string();
    if (!type || type->empty()) throw notRecognised("no key type");

    c.keyType = std::string(*type);
    c.cipher = std::string(*cipher);
    c.kdf = std::string(*kdf);
    c.keyCount = *count;
    c.canonicalText = std::string(kBegin) + "\n";
    for (std::size_t i = 0; i < body.size(); i += 70) {
        c.canonicalText.append(body.substr(i, 70));
        c.canonicalText += '\n';
    }
    c.canonicalText.append(kEnd);
    c.canonicalText += '\n';
    OPENSSL_cleanse(data->data(), data->size());
    OPENSSL_cleanse(joined.data(), joined.size());
    return c;
}

namespace {

// The key types used for signing, with the libssh type each must decode to.
std::optional<ssh_keytypes_e> libsshType(const std::string& keyType) {
    if (keyType == "ssh-ed25519") return SSH_KEYTYPE_ED25519;
    if (keyType == "ssh-rsa") return SSH_KEYTYPE_RSA;
    if (keyType == "ecdsa-sha2-nistp256") return SSH_KEYTYPE_ECDSA_P256;
    if (keyType == "ecdsa-sha2-nistp384") return SSH_KEYTYPE_ECDSA_P384;
    if (keyType == "ecdsa-sha2-nistp521") return SSH_KEYTYPE_ECDSA_P521;
    return std::nullopt;
}

}  // namespace

void PrivateKeyContainer::checkSupported() const {
    if (!libsshType(keyType)) {
        throw PrivateKeyError(KeyFailure::UnsupportedKeyType,
                              "unsupported private key type " + keyType);
    }
    if (keyCount != 1) {
        throw PrivateKeyError(
            KeyFailure::TooManyKeys,
            "private key container holds " + std::to_string(keyCount) + " keys, expected one");
    }
    bool plain = cipher == "none" && kdf == "none";
    bool encrypted = (cipher == "aes128-ctr" || cipher == "aes256-ctr") && kdf == "bcrypt";
    if (!plain && !encrypted) {
        throw PrivateKeyError(
            KeyFailure::UnsupportedCipher,
            "unsupported private key encryption: cipher " + cipher + ", kdf " + kdf);
    }
}

SSHKey loadPrivateKey(std::string_view text, const std::optional<std::string>& passphrase) {
    PrivateKeyContainer c = PrivateKeyContainer::parse(text);
    c.checkSupported();
    bool havePassphrase = passphrase && !passphrase->empty();
    if (c.isEncrypted() && !havePassphrase) {
        throw PrivateKeyError(KeyFailure::NeedsPassphrase,
                              "private key is encrypted and no passphrase was given");
    }
    ssh_key raw = nullptr;
    int rc = ssh_pki_import_privkey_base64(c.canonicalText.c_str(),
                                           havePassphrase ? passphrase->c_str() : nullptr, nullptr,
                                           nullptr, &raw);
    OPENSSL_cleanse(c.canonicalText.data(), c.canonicalText.size());
    SSHKey key(raw);
    if (rc != SSH_OK || !key) {
        if (c.isEncrypted()) {
            throw PrivateKeyError(KeyFailure::WrongPassphrase,
                                  "private key could not be decrypted: wrong passphrase or "
                                  "damaged key");
        }
        throw PrivateKeyError(KeyFailure::Malformed, "private key is damaged");
    }
    if (ssh_key_type(key.get()) != *libsshType(c.keyType)) {
        throw PrivateKeyError(KeyFailure::Malformed,
                              "private key does not match its declared type " + c.keyType);
    }
    return key;
}

}  // namespace veldrin::sftp
