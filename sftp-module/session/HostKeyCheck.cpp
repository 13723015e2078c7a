/*
 * Reduces a host key to a text fingerprint and compares it with the stored one. The ssh_key
 * overload writes the key as a public-key line and the string overload hashes it, so both forms
 * give the same text. validate() compares and records a refusal, and require() turns that refusal
 * into an exception.
 */
#include "sftp-module/session/HostKeyCheck.h"

#include <openssl/sha.h>

#include <algorithm>
#include <vector>

#include "sftp-module/session/PrivateKeyContainer.h"

namespace veldrin::sftp {

std::string HostKeyCheck::fingerprint(ssh_key key) {
    std::string line;
    if (key) {
        char* blob = nullptr;
        if (ssh_pki_export_pubkey_base64(key, &blob) == SSH_OK && blob) {
            const char* type = ssh_key_type_to_char(ssh_key_type(key));
            line = std::string(type ? type : "") + " " + blob;
            // libssh allocated the blob; it can be released here because the line already holds a
            // copy.
            ssh_string_free_char(blob);
        }
    }
    return fingerprint(line);
}

std::string HostKeyCheck::fingerprint(std::string_view publicKeyLine) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos < publicKeyLine.size()) {
        std::size_t end = publicKeyLine.find(' ', pos);
        if (end == std::string_view::npos) end = publicKeyLine.size();
        // Runs of spaces yield no empty pieces, so two spaces between algorithm and blob still
        // leave the blob at index 1.
        if (end > pos) pieces.push_back(publicKeyLine.substr(pos, end - pos));
        pos = end + 1;
    }
    if (pieces.size() < 2) return std::string(publicKeyLine);
    std::optional<std::string> blob = decodeBase64(pieces[1]);
    if (!blob) return std::string(publicKeyLine);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(blob->data()), blob->size(), digest);
    std::string text =
        encodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
    // The 32-byte digest encodes to 44 characters ending in one "="; 43 remain, and the
    // 7-character prefix makes 50.
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return "SHA256:" + text;
}

bool HostKeyCheck::validate(ssh_key key) {
    std::string fp = fingerprint(key);
    // Without a stored fingerprint no key is accepted, and the offered one still lands in
    // `rejected`.
    if (trusted && *trusted == fp) return true;
    rejected = fp;
    return false;
}

void HostKeyCheck::require(ssh_key key) {
    if (!validate(key)) throw UntrustedHostKey();
}

}  // namespace veldrin::sftp
