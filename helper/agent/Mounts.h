// A snapshot of the system's mount table, read from /proc/self/mountinfo.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veldrin::agent::Mounts {

// The file-system type of the module's volumes.
inline constexpr const char* kSFTPType = "veldrinsftp";

struct Entry {
    std::string from;  // mounted-from name; the resource URL text for the module's volumes
    std::string on;    // mount point
    std::string type;  // file-system type; FUSE volumes by their subtype ("veldrinsftp")

    bool operator==(const Entry&) const = default;
};

// The entries of a mountinfo text, in the kernel's order. Malformed lines are left out.
std::vector<Entry> parse(std::string_view mountinfo);

// Decodes the kernel's octal escapes ("\040" for a space, "\134" for a backslash, ...).
std::string decode(std::string_view field);

// The current mount table; empty when it cannot be read.
std::vector<Entry> entries();
std::vector<Entry> entries(const std::string& mountinfoPath);

// The mount point of the first entry mounted from exactly this text.
std::optional<std::string> point(const std::string& source);
std::optional<std::string> point(const std::string& source, const std::vector<Entry>& table);

// True if some entry is mounted exactly at the path and is a volume of the module.
bool isSFTP(const std::string& path);
bool isSFTP(const std::string& path, const std::vector<Entry>& table);

// True if some entry is mounted exactly at the path.
bool isMountPoint(const std::string& path, const std::vector<Entry>& table);

}  // namespace veldrin::agent::Mounts
