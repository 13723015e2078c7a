// Conversions between the file system interface's types and the kernel's: item and node ids,
// item types and mode bits, times, attributes and struct stat, open flags and open modes.
#pragma once

#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>

#include "platform/fs/FileSystem.h"

namespace veldrin::fuse {

// The kernel calls the root node 1; the volume calls its root item 2. Every other item id is
// its node id.
std::uint64_t nodeIDForItemID(fs::ItemID id);
fs::ItemID itemIDForNodeID(std::uint64_t node);
// The node id for attributes the volume gave, or nothing when they carry no usable file id.
std::optional<std::uint64_t> nodeIDFor(const fs::ItemAttributes& attributes);

// The S_IF* bits of an item type; 0 for an unknown type.
mode_t typeBits(fs::ItemType type);
// The item type of the S_IF* bits in `mode`, if they name one.
std::optional<fs::ItemType> itemTypeForMode(mode_t mode);

struct timespec toTimespec(const fs::Timespec& t);
fs::Timespec fromTimespec(const struct timespec& t);
// The wall clock now, for "set to now" in a setattr.
fs::Timespec now();

// The kernel's view of an item's attributes. What the volume left out gets the value an
// ordinary file system would show: a regular file, 0755/0644, the mounting user as owner,
// the modification time for the other times. `blockSize` becomes st_blksize.
struct stat toStat(const fs::ItemAttributes& attributes, std::uint32_t blockSize);

// The open modes of the access mode in open(2) flags.
fs::OpenModes modesForFlags(int flags);

}  // namespace veldrin::fuse
