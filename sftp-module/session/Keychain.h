// The keychain item of an account: a generic password of the service "dev.veldrin.sftp" whose
// data is the JSON form of an SFTPSecret, in the shared group when this program belongs to one.
//
// The group comes from the program's entitlements: a JSON declaration installed beside the
// executable as "<executable name>.entitlements.json", e.g.
//   {"keychain-access-groups": ["KX4TQ8WN2D.dev.veldrin.shared"]}
// The group is the first entry of that list that ends with ".dev.veldrin.shared". Without the
// file, without the list, or without such an entry, there is no group and items are looked up
// without one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/keychain/Store.h"
#include "sftp-module/session/SFTPSecret.h"

namespace veldrin::sftp::Keychain {

inline constexpr const char* kService = "dev.veldrin.sftp";
inline constexpr const char* kGroupSuffix = ".dev.veldrin.shared";
inline constexpr const char* kEntitlement = "keychain-access-groups";
// Log text for a read that found the keyring locked (the read itself gives none).
inline constexpr const char* kLockedLog = "Schluesselbund ist gesperrt";

// The shared group of this process, found once on first use (thread-safe).
const std::optional<std::string>& group();

// Where this process's entitlements are declared: beside the running executable.
std::filesystem::path entitlementsPath();
// The group that the declaration in `file` grants; none for a missing or unreadable file.
std::optional<std::string> groupFromEntitlements(const std::filesystem::path& file);

struct ReadResult {
    std::optional<SFTPSecret> secret;
    // The keyring (or the item) was locked: the secret is absent because it could not be read,
    // not because there is none.
    bool locked = false;
    // The lookup's outcome: Error when the Secret Service could not be asked at all.
    keychain::Status status = keychain::Status::Error;
};

// The secret stored for the account. Never fails: a missing, locked or unreadable item, or data
// that does not decode, gives none.
std::optional<SFTPSecret> read(const std::string& account);
// As read(), and tells a locked keyring apart.
ReadResult readDetailed(const std::string& account);

// Stores the secret: replaces the data of the existing item, or creates the item when there is
// none. Never fails; problems are ignored and leave the item as it was.
void write(const SFTPSecret& secret, const std::string& account);
// As write(), with the outcome: Success, Locked or Error (NotFound never).
keychain::Status store(const SFTPSecret& secret, const std::string& account);

// Deletes the account's item.
keychain::Status remove(const std::string& account);

}  // namespace veldrin::sftp::Keychain
