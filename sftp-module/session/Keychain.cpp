#include "sftp-module/session/Keychain.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

namespace veldrin::sftp::Keychain {
namespace {

keychain::Attributes query(const std::string& account) {
    return {kService, account, group()};
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::filesystem::path entitlementsPath() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return {};
    exe += ".entitlements.json";
    return exe;
}

std::optional<std::string> groupFromEntitlements(const std::filesystem::path& file) {
    if (file.empty()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json declaration = nlohmann::json::parse(text, nullptr, false);
    if (!declaration.is_object()) return std::nullopt;
    auto groups = declaration.find(kEntitlement);
    if (groups == declaration.end() || !groups->is_array()) return std::nullopt;
    for (const auto& entry : *groups) {
        if (!entry.is_string()) return std::nullopt;  // not a list of strings
    }
    for (const auto& entry : *groups) {
        const auto& name = entry.get_ref<const std::string&>();
        if (endsWith(name, kGroupSuffix)) return name;
    }
    return std::nullopt;
}

const std::optional<std::string>& group() {
    static const std::optional<std::string> value = groupFromEntitlements(entitlementsPath());
    return value;
}

ReadResult readDetailed(const std::string& account) {
    keychain::LookupResult found = keychain::Store().lookup(query(account));
    ReadResult result;
    result.locked = found.status == keychain::Status::Locked;
    result.status = found.status;
    if (found.status == keychain::Status::Success) {
        result.secret = SFTPSecret::fromJSON(found.data.str());
    }
    return result;
}

std::optional<SFTPSecret> read(const std::string& account) {
    return readDetailed(account).secret;
}

keychain::Status store(const SFTPSecret& secret, const std::string& account) {
    std::optional<std::string> json = secret.toJSON();
    if (!json) return keychain::Status::Error;
    keychain::Store items;
    keychain::Attributes attributes = query(account);
    keychain::Status status = items.update(attributes, *json);
    if (status == keychain::Status::NotFound) {
        status = items.add(attributes, *json, std::string("Veldrin SFTP ") + account);
    }
    keychain::wipe(*json);
    return status;
}

void write(const SFTPSecret& secret, const std::string& account) {
    (void)store(secret, account);
}

keychain::Status remove(const std::string& account) {
    return keychain::Store().remove(query(account));
}

}  // namespace veldrin::sftp::Keychain
