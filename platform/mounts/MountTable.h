// The system's mount table, /proc/self/mountinfo as libmount reads it: escapes, optional fields
// and super options are libmount's to handle, for every process of the product.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veldrin::mounts {

struct MountEntry {
    std::string from;        // mounted-from name; the resource URL text for the module's volumes
    std::string on;          // mount point
    std::string type;        // file-system type; FUSE volumes by their subtype ("veldrinsftp")
    std::string kernelType;  // the type as the kernel shows it ("fuse.veldrinsftp")
    std::string device;      // "major:minor" of the mounted file system
    std::optional<unsigned> userID;  // user_id= of the super options (FUSE mounts)

    bool operator==(const MountEntry&) const = default;
};

// The current mount table, in the kernel's order; empty when it cannot be read.
std::vector<MountEntry> entries();
// The entries of a file in mountinfo form; lines that are no mount entry are left out.
std::vector<MountEntry> entries(const std::string& mountinfoPath);

// The newest mount at `path` (the one its users see there), if any.
std::optional<MountEntry> topMountAt(const std::string& path);

}  // namespace veldrin::mounts
