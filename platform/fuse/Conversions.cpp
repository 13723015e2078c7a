/*
 * Translates between the volume's values and the kernel's in both directions. Ids differ only
 * around the root, and attributes become a struct stat in which each value the volume left invalid
 * is replaced by a default, sometimes derived from another attribute. The functions keep no state,
 * so calls need no particular order.
 */
#include "platform/fuse/Conversions.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

namespace veldrin::fuse {

std::uint64_t nodeIDForItemID(fs::ItemID id) {
    // Item 2 becomes node 1 and item 57 stays 57. Item 1 would also come out as node 1, so callers
    // must exclude it first, as nodeIDFor does.
    return id == fs::kRootDirectoryItemID ? FUSE_ROOT_ID : id;
}

fs::ItemID itemIDForNodeID(std::uint64_t node) {
    return node == FUSE_ROOT_ID ? fs::kRootDirectoryItemID : node;
}

std::optional<std::uint64_t> nodeIDFor(const fs::ItemAttributes& attributes) {
    if (!attributes.isValid(fs::attr::kFileID)) return std::nullopt;
    fs::ItemID id = attributes.fileID();
    // Id 1, the root's parent, would otherwise pass for the root node, whose number is also 1.
    if (id == 0 || id == fs::kParentOfRootItemID) return std::nullopt;
    return nodeIDForItemID(id);
}

mode_t typeBits(fs::ItemType type) {
    switch (type) {
        case fs::ItemType::File:
            return S_IFREG;
        case fs::ItemType::Directory:
            return S_IFDIR;
        case fs::ItemType::SymbolicLink:
            return S_IFLNK;
        case fs::ItemType::FIFO:
            return S_IFIFO;
        case fs::ItemType::CharacterDevice:
            return S_IFCHR;
        case fs::ItemType::BlockDevice:
            return S_IFBLK;
        case fs::ItemType::Socket:
            return S_IFSOCK;
        case fs::ItemType::Unknown:
            break;
    }
    // Zero tells toStat to look for the type elsewhere.
    return 0;
}

std::optional<fs::ItemType> itemTypeForMode(mode_t mode) {
    // The S_IF* values share bits, so the whole masked field is compared rather than single bits
    // tested. A mode with permissions only, such as 0644, yields nullopt.
    switch (mode & S_IFMT) {
        case S_IFREG:
            return fs::ItemType::File;
        case S_IFDIR:
            return fs::ItemType::Directory;
        case S_IFLNK:
            return fs::ItemType::SymbolicLink;
        case S_IFIFO:
            return fs::ItemType::FIFO;
        case S_IFCHR:
            return fs::ItemType::CharacterDevice;
        case S_IFBLK:
            return fs::ItemType::BlockDevice;
        case S_IFSOCK:
            return fs::ItemType::Socket;
        default:
            return std::nullopt;
    }
}

struct timespec toTimespec(const fs::Timespec& t) {
    struct timespec out {};
    out.tv_sec = static_cast<time_t>(t.seconds);
    out.tv_nsec = static_cast<long>(t.nanoseconds);
    return out;
}

fs::Timespec fromTimespec(const struct timespec& t) {
    return fs::Timespec{static_cast<std::int64_t>(t.tv_sec), static_cast<std::int64_t>(t.tv_nsec)};
}

fs::Timespec now() {
    struct timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return fromTimespec(t);
}

struct stat toStat(const fs::ItemAttributes& a, std::uint32_t blockSize) {
    struct stat st {};
    // This is the item id, not the node id, so the root shows 2 here.
    st.st_ino = a.fileID();
    // The explicit type wins. If it is missing or Unknown, the type bits in the mode are tried,
    // then a regular file is assumed. The type must be settled before the permission and link
    // count defaults, which depend on it.
    mode_t type = a.isValid(fs::attr::kType) ? typeBits(a.type()) : 0;
    if (type == 0 && a.isValid(fs::attr::kMode)) type = a.mode() & S_IFMT;
    if (type == 0) type = S_IFREG;
    // The mask 07777 keeps setuid, setgid and sticky along with the permissions, and drops type
    // bits that might contradict the chosen type.
    mode_t permissions =
        a.isValid(fs::attr::kMode) ? (a.mode() & 07777) : (type == S_IFDIR ? 0755 : 0644);
    st.st_mode = type | permissions;
    st.st_nlink = a.isValid(fs::attr::kLinkCount) ? a.linkCount() : (type == S_IFDIR ? 2 : 1);
    st.st_uid = a.isValid(fs::attr::kUID) ? a.uid() : getuid();
    st.st_gid = a.isValid(fs::attr::kGID) ? a.gid() : getgid();
    st.st_size = a.isValid(fs::attr::kSize) ? static_cast<off_t>(a.size()) : 0;
    // Without an allocated size the file counts as fully allocated, using the st_size set just
    // above.
    std::uint64_t allocated =
        a.isValid(fs::attr::kAllocSize) ? a.allocSize() : static_cast<std::uint64_t>(st.st_size);
    // st_blocks counts 512-byte units whatever the I/O size, rounded up: 1000 bytes give 1511 /
    // 512 = 2, and 0 bytes give 0.
    st.st_blocks = static_cast<blkcnt_t>((allocated + 511) / 512);
    // st_blksize is what programs size their I/O buffers by (cp, cat, dd without bs).
    st.st_blksize = static_cast<blksize_t>(blockSize);
    // Stands in for missing access and change times too; if it is missing itself, all three become
    // the epoch.
    fs::Timespec modified = a.isValid(fs::attr::kModifyTime) ? a.modifyTime() : fs::Timespec{};
    st.st_mtim = toTimespec(modified);
    st.st_atim = toTimespec(a.isValid(fs::attr::kAccessTime) ? a.accessTime() : modified);
    st.st_ctim = toTimespec(a.isValid(fs::attr::kChangeTime) ? a.changeTime() : modified);
    return st;
}

fs::OpenModes modesForFlags(int flags) {
    // The access mode is a small number, not a set of flags, so it is masked and compared. Other
    // flags such as O_CREAT or O_TRUNC have no effect, and O_RDWR reaches the default case.
    switch (flags & O_ACCMODE) {
        case O_RDONLY:
            return fs::open_mode::kRead;
        case O_WRONLY:
            return fs::open_mode::kWrite;
        default:
            return fs::open_mode::kRead | fs::open_mode::kWrite;
    }
}

}  // namespace veldrin::fuse
