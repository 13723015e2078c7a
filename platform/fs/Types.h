// Value types of the file-system host interface: identifiers, names, attributes, requests,
// statistics, capabilities, probe results and the POSIX error object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/Errno.h"

namespace veldrin::fs {

// ---- Errors -------------------------------------------------------------------------------

// An error of the file-system host: one POSIX code in the system's numbering
// (platform/errors/Errno.h). The FUSE host translates it for the kernel.
class Error {
  public:
    explicit Error(err::Code code) : code_(code) {}
    err::Code code() const { return code_; }
    std::string description() const;
    bool operator==(const Error& other) const { return code_ == other.code_; }

  private:
    err::Code code_;
};

// The host's POSIX-error constructor.
Error errorForPOSIXError(err::Code code);

using OptionalError = std::optional<Error>;

// ---- Identifiers --------------------------------------------------------------------------

using ItemID = std::uint64_t;
inline constexpr ItemID kParentOfRootItemID = 1;
inline constexpr ItemID kRootDirectoryItemID = 2;
// The identifier a directory entry shows when the volume has made no item for it (yet): the
// number readdir reports for an unknown inode.
inline constexpr ItemID kUnknownItemID = 0xffffffff;

enum class ItemType : int {
    Unknown = 0,
    File = 1,
    Directory = 2,
    SymbolicLink = 3,
    FIFO = 4,
    CharacterDevice = 5,
    BlockDevice = 6,
    Socket = 7,
};

// A 16-byte UUID with its upper-case textual form.
class UUID {
  public:
    UUID() = default;
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    std::string uuidString() const;  // "F24A55C4-081D-5413-9546-9218AD55FF72"
    bool operator==(const UUID&) const = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

struct ContainerIdentifier {
    UUID uuid;
    bool operator==(const ContainerIdentifier&) const = default;
};

// ---- Names --------------------------------------------------------------------------------

// A file name: raw bytes, with a string form only when the bytes are valid UTF-8.
class FileName {
  public:
    FileName() = default;
    static FileName fromString(std::string_view text);
    static FileName fromBytes(std::string_view bytes);

    const std::string& bytes() const { return bytes_; }
    // The text of the name, absent when the bytes are not valid UTF-8.
    std::optional<std::string> string() const;
    bool operator==(const FileName& other) const { return bytes_ == other.bytes_; }

  private:
    std::string bytes_;
};

// ---- Attributes ---------------------------------------------------------------------------

struct Timespec {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const Timespec&) const = default;
};

// Attribute bits, as the host numbers them.
namespace attr {
inline constexpr std::uint64_t kType = 1ull << 0;
inline constexpr std::uint64_t kMode = 1ull << 1;
inline constexpr std::uint64_t kLinkCount = 1ull << 2;
inline constexpr std::uint64_t kUID = 1ull << 3;
inline constexpr std::uint64_t kGID = 1ull << 4;
inline constexpr std::uint64_t kFlags = 1ull << 5;
inline constexpr std::uint64_t kSize = 1ull << 6;
inline constexpr std::uint64_t kAllocSize = 1ull << 7;
inline constexpr std::uint64_t kFileID = 1ull << 8;
inline constexpr std::uint64_t kParentID = 1ull << 9;
inline constexpr std::uint64_t kAccessTime = 1ull << 10;
inline constexpr std::uint64_t kModifyTime = 1ull << 11;
inline constexpr std::uint64_t kChangeTime = 1ull << 12;
inline constexpr std::uint64_t kBirthTime = 1ull << 13;
inline constexpr std::uint64_t kBackupTime = 1ull << 14;
inline constexpr std::uint64_t kAddedTime = 1ull << 15;
}  // namespace attr

// Item attributes. Each setter marks its attribute valid.
class ItemAttributes {
  public:
    bool isValid(std::uint64_t bit) const { return (valid_ & bit) != 0; }
    std::uint64_t validMask() const { return valid_; }

#define VELDRIN_FS_ATTRIBUTE(Type, name, Name, bit) \
    Type name() const {                             \
        return name##_;                             \
    }                                               \
    void set##Name(Type value) {                    \
        name##_ = value;                            \
        valid_ |= (bit);                            \
    }
    VELDRIN_FS_ATTRIBUTE(ItemType, type, Type, attr::kType)
    VELDRIN_FS_ATTRIBUTE(std::uint32_t, mode, Mode, attr::kMode)
    VELDRIN_FS_ATTRIBUTE(std::uint32_t, linkCount, LinkCount, attr::kLinkCount)
    VELDRIN_FS_ATTRIBUTE(std::uint32_t, uid, UID, attr::kUID)
    VELDRIN_FS_ATTRIBUTE(std::uint32_t, gid, GID, attr::kGID)
    VELDRIN_FS_ATTRIBUTE(std::uint32_t, flags, Flags, attr::kFlags)
    VELDRIN_FS_ATTRIBUTE(std::uint64_t, size, Size, attr::kSize)
    VELDRIN_FS_ATTRIBUTE(std::uint64_t, allocSize, AllocSize, attr::kAllocSize)
    VELDRIN_FS_ATTRIBUTE(ItemID, fileID, FileID, attr::kFileID)
    VELDRIN_FS_ATTRIBUTE(ItemID, parentID, ParentID, attr::kParentID)
    VELDRIN_FS_ATTRIBUTE(Timespec, accessTime, AccessTime, attr::kAccessTime)
    VELDRIN_FS_ATTRIBUTE(Timespec, modifyTime, ModifyTime, attr::kModifyTime)
    VELDRIN_FS_ATTRIBUTE(Timespec, changeTime, ChangeTime, attr::kChangeTime)
    VELDRIN_FS_ATTRIBUTE(Timespec, birthTime, BirthTime, attr::kBirthTime)
    VELDRIN_FS_ATTRIBUTE(Timespec, backupTime, BackupTime, attr::kBackupTime)
    VELDRIN_FS_ATTRIBUTE(Timespec, addedTime, AddedTime, attr::kAddedTime)
#undef VELDRIN_FS_ATTRIBUTE

  private:
    std::uint64_t valid_ = 0;
    ItemType type_ = ItemType::Unknown;
    std::uint32_t mode_ = 0;
    std::uint32_t linkCount_ = 0;
    std::uint32_t uid_ = 0;
    std::uint32_t gid_ = 0;
    std::uint32_t flags_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t allocSize_ = 0;
    ItemID fileID_ = 0;
    ItemID parentID_ = 0;
    Timespec accessTime_{};
    Timespec modifyTime_{};
    Timespec changeTime_{};
    Timespec birthTime_{};
    Timespec backupTime_{};
    Timespec addedTime_{};
};

// Which attributes the host wants back.
struct GetAttributesRequest {
    std::uint64_t wantedAttributes = ~0ull;
    bool isAttributeWanted(std::uint64_t bit) const { return (wantedAttributes & bit) != 0; }
};

// A change request: the valid attributes are the ones to change; the volume marks the ones it
// took care of as consumed.
class SetAttributesRequest : public ItemAttributes {
  public:
    std::uint64_t consumedAttributes() const { return consumed_; }
    void markConsumed(std::uint64_t bits) { consumed_ |= bits; }
    bool wasConsumed(std::uint64_t bit) const { return (consumed_ & bit) != 0; }

  private:
    std::uint64_t consumed_ = 0;
};

// ---- Volume description -------------------------------------------------------------------

struct StatFSResult {
    std::string fileSystemTypeName;
    std::uint64_t blockSize = 0;
    std::uint64_t ioSize = 0;
    std::uint64_t totalBlocks = 0;
    std::uint64_t availableBlocks = 0;
    std::uint64_t freeBlocks = 0;
    std::uint64_t usedBlocks = 0;
    std::uint64_t totalFiles = 0;
    std::uint64_t freeFiles = 0;
    // The storage's own limit on the length of a name; 0 when unknown.
    std::uint64_t nameMax = 0;
};

enum class CaseFormat : int { Sensitive = 0, Insensitive = 1, InsensitiveCasePreserving = 2 };

struct VolumeSupportedCapabilities {
    bool supportsPersistentObjectIDs = false;
    bool supportsSymbolicLinks = false;
    bool supportsHardLinks = false;
    bool supportsJournal = false;
    bool supportsSparseFiles = false;
    bool supports2TBFiles = false;
    bool supportsZeroRuns = false;
    bool supportsFastStatFS = false;
    bool supports64BitObjectIDs = false;
    bool supportsHiddenFiles = false;
    bool doesNotSupportVolumeSizes = false;
    CaseFormat caseFormat = CaseFormat::Sensitive;
};

// ---- Probe, resources, options ------------------------------------------------------------

struct ProbeResult {
    enum class Kind { NotRecognized, Usable };
    Kind kind = Kind::NotRecognized;
    std::optional<std::string> name;
    std::optional<ContainerIdentifier> containerID;

    static ProbeResult notRecognized() { return {}; }
    static ProbeResult usable(std::string name, ContainerIdentifier id) {
        return {Kind::Usable, std::move(name), id};
    }
};

// What the host hands a file system to mount. Only URL resources exist here.
class Resource {
  public:
    virtual ~Resource() = default;
};

class GenericURLResource : public Resource {
  public:
    explicit GenericURLResource(std::string url) : url_(std::move(url)) {}
    const std::string& url() const { return url_; }

  private:
    std::string url_;
};

struct TaskOptions {
    std::vector<std::string> options;
};

// Open modes of an item, as a set.
namespace open_mode {
inline constexpr std::uint32_t kRead = 1u << 0;
inline constexpr std::uint32_t kWrite = 1u << 1;
}  // namespace open_mode
using OpenModes = std::uint32_t;

// Policies of setXattr.
enum class SetXattrPolicy : int { AlwaysSet = 0, MustCreate = 1, MustReplace = 2, Delete = 3 };

}  // namespace veldrin::fs
