// Packs a directory listing into one readdir or readdirplus answer.
#pragma once

#include <fuse_lowlevel.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fuse/Token.h"

namespace veldrin::fuse {

// Directory offsets: "." is 1, ".." is 2, and a volume entry with next cookie c is c + 2.
inline constexpr std::uint64_t kDotEntries = 2;
inline off_t entryOffset(std::uint64_t nextCookie) {
    return static_cast<off_t>(nextCookie + kDotEntries);
}
// Where a listing goes on from the offset the kernel hands back: which dot entries still come,
// and the volume's cookie to continue from. A listing continued (cookie not 0) hands the volume
// the verifier of the listing it continues; one from cookie 0 starts a new one.
struct ListingStart {
    bool dot = false;
    bool dotDot = false;
    std::uint64_t cookie = 0;
    bool operator==(const ListingStart&) const = default;
};
ListingStart listingStart(off_t offset);

// Whether a name the volume lists may go to the kernel, which fails the whole listing on a name
// it refuses: not empty, no "/" nor NUL, not longer than NAME_MAX. The dot entries are refused
// too: the host adds them itself.
bool listableName(const std::string& bytes);

// How an entry is packed: with attributes (readdirplus, counted as the kernel's lookup of its
// node) when the listing asked for them and the volume gave attributes with a usable file id and
// the item; else as a plain entry of id and type.
enum class EntryForm { kPlain, kWithAttributes };
EntryForm entryForm(bool plus, const fs::ItemAttributes* attributes, bool haveItem);

// The volume packs entries from its own threads while the host may finish the answer: every
// member below the mutex is guarded by it.
class EntryPacker final : public fs::DirectoryEntryPacker {
  public:
    // At most `size` bytes; `plus` packs entries with attributes (readdirplus), which count as
    // the kernel's lookups of the nodes.
    EntryPacker(std::shared_ptr<Core> core, fuse_req_t req, std::uint64_t directoryNodeID,
                std::size_t size, bool plus);

    bool packEntry(const fs::FileName& name, fs::ItemType type, fs::ItemID itemID,
                   std::uint64_t nextCookie, const fs::ItemAttributes* attributes,
                   const fs::ItemPtr& item) override;

    // "." and ".." (no node id: the kernel takes no lookup for them).
    bool packDot(const char* name, std::uint64_t inode, off_t offset);

    bool full() const;
    bool empty() const;
    // The offset of the last entry packed; 0 when none was.
    off_t lastOffset() const;

    // Sends what was packed and counts the lookups that went with it. Later packEntry calls
    // answer false.
    void finish(const TokenPtr& token);

  private:
    struct Lookup {
        std::uint64_t nodeID;
        fs::ItemPtr item;
        Core::NameKey name;
    };

    // With mutex_ held.
    bool addPlain(const std::string& name, const struct stat& st, off_t offset);
    bool add(const std::string& name, const fuse_entry_param* e, const struct stat* st,
             off_t offset);

    const std::shared_ptr<Core> core_;
    const fuse_req_t req_;
    const std::uint64_t directoryNodeID_;
    const bool plus_;
    mutable std::mutex mutex_;
    std::vector<char> buffer_;     // guarded by mutex_
    std::size_t used_ = 0;         // guarded by mutex_
    bool full_ = false;            // guarded by mutex_
    off_t lastOffset_ = 0;         // guarded by mutex_
    bool closed_ = false;          // guarded by mutex_: finish() took the buffer
    std::vector<Lookup> lookups_;  // guarded by mutex_
};

}  // namespace veldrin::fuse
