// Value types of the SFTP version 3 protocol as the rest of the module sees them: file attributes,
// directory entries, open flags and status codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veldrin::sftp {

// The ATTRS record. A field that is absent was not sent (or is not to be sent); on the wire each
// present field sets its flag bit, so a SETSTAT names exactly the fields that are present here.
struct Attributes {
    std::optional<uint64_t> size;
    std::optional<std::pair<uint32_t, uint32_t>> uidGid;  // (uid, gid)
    std::optional<uint32_t> permissions;                  // including the file-type bits
    std::optional<std::pair<uint32_t, uint32_t>> times;   // (atime, mtime), whole seconds
    std::vector<std::pair<std::string, std::string>> extended;

    bool operator==(const Attributes&) const = default;
};

// One entry of a READDIR (or REALPATH) NAME reply.
struct DirEntry {
    std::string filename;
    std::string longname;
    Attributes attrs;

    bool operator==(const DirEntry&) const = default;
};

// The answer to "statvfs@openssh.com": the fields of statvfs(3) of the server's file system.
struct FileSystemStatistics {
    uint64_t blockSize = 0;     // f_bsize
    uint64_t fragmentSize = 0;  // f_frsize: the unit of the block counts
    uint64_t blocks = 0;
    uint64_t freeBlocks = 0;
    uint64_t availableBlocks = 0;  // free for unprivileged users
    uint64_t files = 0;
    uint64_t freeFiles = 0;
    uint64_t availableFiles = 0;
    uint64_t fileSystemID = 0;
    uint64_t flags = 0;
    uint64_t nameMax = 0;
};

// Open flags (pflags of OPEN).
inline constexpr uint32_t kRead = 0x01;
inline constexpr uint32_t kWrite = 0x02;
inline constexpr uint32_t kAppend = 0x04;
inline constexpr uint32_t kCreate = 0x08;
inline constexpr uint32_t kTruncate = 0x10;
inline constexpr uint32_t kExclusive = 0x20;

// Status codes of the STATUS reply.
namespace status {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kEof = 1;
inline constexpr uint32_t kNoSuchFile = 2;
inline constexpr uint32_t kPermissionDenied = 3;
inline constexpr uint32_t kFailure = 4;
inline constexpr uint32_t kBadMessage = 5;
inline constexpr uint32_t kNoConnection = 6;
inline constexpr uint32_t kConnectionLost = 7;
inline constexpr uint32_t kOpUnsupported = 8;
}  // namespace status

}  // namespace veldrin::sftp
