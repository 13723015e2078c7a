// Which mounts of the system's mount table (platform/mounts/MountTable) are the user's own
// Veldrin volumes, and where a volume is mounted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mounts/MountTable.h"

namespace veldrin::agent::Mounts {

// The file-system type of the module's volumes.
inline constexpr const char* kSFTPType = "veldrinsftp";

using Entry = mounts::MountEntry;
using mounts::entries;

// Who asks: the user, and the module executable whose volumes count as Veldrin volumes.
struct Owner {
    unsigned uid = 0;
    std::string moduleExecutable;
};

// A mount is one of the owner's Veldrin volumes only when its kernel type is "fuse.veldrinsftp",
// its user_id= is the owner's, and the process recorded as serving it (VolumeRecord) is alive,
// belongs to the owner, runs the module executable and holds /dev/fuse open. Source text and
// type alone can be chosen by anyone who mounts a FUSE file system.
bool isOwnVolume(const Entry& entry, const Owner& owner);

// The mount point of the first of the owner's volumes mounted from exactly this text.
std::optional<std::string> ownPoint(const std::string& source, const std::vector<Entry>& table,
                                    const Owner& owner);
// True if the newest entry mounted exactly at the path is one of the owner's volumes.
bool isOwnSFTP(const std::string& path, const std::vector<Entry>& table, const Owner& owner);

// The mount point of the first entry mounted from exactly this text.
std::optional<std::string> point(const std::string& source);
std::optional<std::string> point(const std::string& source, const std::vector<Entry>& table);

// True if some entry is mounted exactly at the path and is a volume of the module.
bool isSFTP(const std::string& path);
bool isSFTP(const std::string& path, const std::vector<Entry>& table);

// True if some entry is mounted exactly at the path.
bool isMountPoint(const std::string& path, const std::vector<Entry>& table);

}  // namespace veldrin::agent::Mounts
