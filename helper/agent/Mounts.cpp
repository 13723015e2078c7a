/*
 * Answers questions about a mount table by linear search: where a source is mounted, and whether a
 * path holds an sftp volume or one of a given owner. The overloads without a table read the
 * current one through `entries`.
 */
#include "helper/agent/Mounts.h"

#include "platform/mounts/VolumeRecord.h"

namespace veldrin::agent::Mounts {

// Type and user are compared first; then the server recorded in the device must exist and still
// serve for this user and executable.
bool isOwnVolume(const Entry& entry, const Owner& owner) {
    if (entry.kernelType != std::string("fuse.") + kSFTPType) return false;
    if (entry.userID != owner.uid) return false;
    auto server = mounts::recordedServer(entry.device);
    return server && mounts::servesFuse(*server, owner.uid, owner.moduleExecutable);
}

std::optional<std::string> ownPoint(const std::string& source, const std::vector<Entry>& table,
                                    const Owner& owner) {
    for (const auto& entry : table) {
        if (entry.from == source && isOwnVolume(entry, owner)) return entry.on;
    }
    return std::nullopt;
}

bool isOwnSFTP(const std::string& path, const std::vector<Entry>& table, const Owner& owner) {
    // The newest mount at a path is the one its users see.
    const Entry* top = nullptr;
    for (const auto& entry : table) {
        // No early exit: later entries replace earlier ones, so a foreign mount stacked over our
        // volume makes the answer false. `isSFTP` differs and accepts a match at any level.
        if (entry.on == path) top = &entry;
    }
    return top && isOwnVolume(*top, owner);
}

std::optional<std::string> point(const std::string& source, const std::vector<Entry>& table) {
    for (const auto& entry : table) {
        if (entry.from == source) return entry.on;
    }
    return std::nullopt;
}

std::optional<std::string> point(const std::string& source) {
    return point(source, entries());
}

bool isSFTP(const std::string& path, const std::vector<Entry>& table) {
    for (const auto& entry : table) {
        if (entry.on == path && entry.type == kSFTPType) return true;
    }
    return false;
}

bool isSFTP(const std::string& path) {
    return isSFTP(path, entries());
}

bool isMountPoint(const std::string& path, const std::vector<Entry>& table) {
    for (const auto& entry : table) {
        if (entry.on == path) return true;
    }
    return false;
}

}  // namespace veldrin::agent::Mounts
