#include "platform/fuse/EntryPacker.h"

#include <sys/stat.h>

#include "platform/fuse/Answers.h"
#include "platform/fuse/Conversions.h"

namespace veldrin::fuse {

bool listableName(const std::string& bytes) {
    return !bytes.empty() && bytes != "." && bytes != ".." && !tooLong(bytes) &&
           bytes.find('/') == std::string::npos && bytes.find('\0') == std::string::npos;
}

ListingStart listingStart(off_t off) {
    const std::uint64_t offset = off < 0 ? 0 : static_cast<std::uint64_t>(off);
    return {offset == 0, offset <= 1, offset >= kDotEntries ? offset - kDotEntries : 0};
}

EntryForm entryForm(bool plus, const fs::ItemAttributes* attributes, bool haveItem) {
    if (plus && attributes != nullptr && haveItem && nodeIDFor(*attributes))
        return EntryForm::kWithAttributes;
    return EntryForm::kPlain;
}

EntryPacker::EntryPacker(std::shared_ptr<Core> core, fuse_req_t req, std::uint64_t directoryNodeID,
                         std::size_t size, bool plus)
    : core_(std::move(core)),
      req_(req),
      directoryNodeID_(directoryNodeID),
      plus_(plus),
      buffer_(size) {}

bool EntryPacker::packEntry(const fs::FileName& name, fs::ItemType type, fs::ItemID itemID,
                            std::uint64_t nextCookie, const fs::ItemAttributes* attributes,
                            const fs::ItemPtr& item) {
    const std::string& bytes = name.bytes();
    if (!listableName(bytes)) {
        logger().error("Eintrag mit ungueltigem Namen ausgelassen");
        return true;
    }
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    const off_t offset = entryOffset(nextCookie);
    if (entryForm(plus_, attributes, item != nullptr) == EntryForm::kWithAttributes) {
        const std::uint64_t nodeID = *nodeIDFor(*attributes);
        fuse_entry_param e = entryParam(*core_, nodeID, *attributes);
        if (!add(bytes, &e, nullptr, offset)) return false;
        lookups_.push_back({nodeID, item, {directoryNodeID_, bytes}});
        return true;
    }
    struct stat st {};
    st.st_ino = itemID;
    st.st_mode = typeBits(type);
    return addPlain(bytes, st, offset);
}

bool EntryPacker::packDot(const char* name, std::uint64_t inode, off_t offset) {
    std::lock_guard lock(mutex_);
    struct stat st {};
    st.st_ino = inode;
    st.st_mode = S_IFDIR;
    return addPlain(name, st, offset);
}

bool EntryPacker::full() const {
    std::lock_guard lock(mutex_);
    return full_;
}

off_t EntryPacker::lastOffset() const {
    std::lock_guard lock(mutex_);
    return lastOffset_;
}

bool EntryPacker::empty() const {
    std::lock_guard lock(mutex_);
    return used_ == 0;
}

void EntryPacker::finish(const TokenPtr& token) {
    std::vector<char> buffer;
    std::vector<Lookup> lookups;
    std::size_t used = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        buffer.swap(buffer_);
        lookups.swap(lookups_);
        used = used_;
    }
    Core& core = token->core();
    // Counted before sending, as the kernel may forget a node as soon as it has the answer. A
    // failed send takes each lookup back.
    for (const Lookup& l : lookups) core.addLookup(l.nodeID, l.item, l.name);
    if (!token->send([&](fuse_req_t r) { return fuse_reply_buf(r, buffer.data(), used); })) {
        for (const Lookup& l : lookups) core.forget(l.nodeID, 1);
    }
}

bool EntryPacker::addPlain(const std::string& name, const struct stat& st, off_t offset) {
    if (plus_) {
        fuse_entry_param e{};
        e.attr = st;
        return add(name, &e, nullptr, offset);
    }
    return add(name, nullptr, &st, offset);
}

bool EntryPacker::add(const std::string& name, const fuse_entry_param* e, const struct stat* st,
                      off_t offset) {
    if (full_) return false;
    std::size_t room = buffer_.size() - used_;
    std::size_t needed =
        e != nullptr
            ? fuse_add_direntry_plus(req_, buffer_.data() + used_, room, name.c_str(), e, offset)
            : fuse_add_direntry(req_, buffer_.data() + used_, room, name.c_str(), st, offset);
    if (needed > room) {
        full_ = true;
        return false;
    }
    used_ += needed;
    lastOffset_ = offset;
    return true;
}

}  // namespace veldrin::fuse
