/*
 * Converts a set of optional credential strings to and from a JSON object, and overwrites their
 * memory when they are dropped. One table pairs each JSON key with a pointer to its field;
 * assignment, wiping, writing and reading all loop over it, so a field missing from the table
 * would be skipped by all four.
 */
#include "sftp-module/session/SFTPSecret.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

namespace veldrin::sftp {
namespace {

using Field = std::optional<std::string> SFTPSecret::*;

struct Member {
    const char* key;
    Field field;
};

// The members in the order they are written.
constexpr Member kMembers[] = {
    {"password", &SFTPSecret::password},
    {"privateKey", &SFTPSecret::privateKey},
    {"passphrase", &SFTPSecret::passphrase},
    {"hostKey", &SFTPSecret::hostKey},
    {"offeredHostKey", &SFTPSecret::offeredHostKey},
};

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away. It must come before reset(), which ends the string's life.
void wipeText(std::optional<std::string>& text) {
    if (text && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
    text.reset();
}

}  // namespace

SFTPSecret& SFTPSecret::operator=(const SFTPSecret& other) {
    // Without this check, self-assignment would wipe the very fields it is about to copy.
    if (this != &other) {
        wipe();
        for (const auto& m : kMembers) this->*m.field = other.*m.field;
    }
    return *this;
}

SFTPSecret& SFTPSecret::operator=(SFTPSecret&& other) noexcept {
    if (this != &other) {
        // The old values are overwritten first, since assigning over a string may free or reuse
        // its buffer without clearing it.
        wipe();
        for (const auto& m : kMembers) this->*m.field = std::move(other.*m.field);
    }
    return *this;
}

SFTPSecret::~SFTPSecret() {
    wipe();
}

void SFTPSecret::wipe() {
    for (const auto& m : kMembers) wipeText(this->*m.field);
}

std::optional<std::string> SFTPSecret::toJSON() const {
    // ordered_json keeps insertion order, so the output follows kMembers; the plain json type
    // would sort the keys.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& m : kMembers) {
        if (const auto& value = this->*m.field) object[m.key] = *value;
    }
    try {
        // Compact form: no white space; text other than ASCII stays UTF-8.
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a field that is not valid UTF-8
    }
}

std::optional<SFTPSecret> SFTPSecret::fromJSON(std::string_view data) {
    nlohmann::json object = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return std::nullopt;  // also what a parse failure gives (discarded)
    SFTPSecret secret;
    for (const auto& m : kMembers) {
        auto it = object.find(m.key);
        if (it == object.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        secret.*m.field = it->get<std::string>();
    }
    // The parsed tree holds its own copies of the secrets, so its top-level strings, unknown
    // members included, are overwritten before it is freed.
    for (auto& [key, value] : object.items()) {
        if (value.is_string()) {
            auto& text = value.get_ref<std::string&>();
            if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
        }
    }
    return secret;
}

}  // namespace veldrin::sftp
