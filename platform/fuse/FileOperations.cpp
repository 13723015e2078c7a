// The operations on open files: open, create-and-open, read, write, flush, release, fsync.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fuse/Answers.h"
#include "platform/fuse/Conversions.h"
#include "platform/fuse/Operations.h"

namespace veldrin::fuse {

namespace {

using FileHandle = Core::FileHandle;

// ---- Handles ----

// Opens `item` (node `nodeID`) for a handle with the access mode of `flags`; `then(handle)`
// gets the new handle, which the answer to the kernel must carry.
template <class Then>
void openHandle(const TokenPtr& token, const fs::ItemPtr& item, std::uint64_t nodeID, int flags,
                Then&& then) {
    fs::OpenModes modes = modesForFlags(flags);
    auto adopt = [token, item, nodeID, modes, then = std::forward<Then>(then)]() mutable {
        Core& core = token->core();
        core.addOpen(nodeID, modes);
        then(core.adopt(core.fileHandles,
                        std::make_unique<FileHandle>(FileHandle{item, nodeID, modes})));
    };
    Core& core = token->core();
    if (core.volume->isOpenCloseInhibited()) return adopt();
    core.volume->openItem(item, modes, unlessFailed<>(token, "openItem", std::move(adopt)));
}

// What the kernel is told about a new handle.
fuse_file_info openedInfo(fuse_file_info info, FileHandle* handle) {
    info.fh = reinterpret_cast<std::uint64_t>(handle);
    // The page cache of a file is dropped at every open: another client may have changed the
    // remote file since it was cached. Data stays cached while the file is open, and the kernel
    // drops it earlier when fresh attributes show a changed size or time.
    info.keep_cache = 0;
    // Buffered I/O (no direct_io): mmap works and the kernel's readahead keeps several reads in
    // flight.
    info.direct_io = 0;
    return info;
}

// Takes a handle away from the host's tables. Returns its item and the modes the node's other
// handles still hold, which is what the volume's close wants (no modes close the item).
std::pair<fs::ItemPtr, fs::OpenModes> dropHandle(Core& core, FileHandle* handle) {
    fs::ItemPtr item = std::move(handle->item);
    fs::OpenModes remaining = core.removeOpen(handle->nodeID, handle->modes);
    core.dispose(core.fileHandles, handle);
    return {std::move(item), remaining};
}

// The answer carrying `handle` did not reach the kernel, so no release will come for it.
void closeUnanswered(Core& core, FileHandle* handle) {
    auto [item, remaining] = dropHandle(core, handle);
    if (core.volume->isOpenCloseInhibited()) return;
    core.volume->closeItem(item, remaining,
                           fs::Reply<fs::OptionalError>("closeItem", [](fs::OptionalError) {}));
}

// ---- open ----

int openNode(fuse_req_t req, fuse_ino_t ino, const fuse_file_info& fi) {
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    auto token = makeToken(req);
    // fi lives only until the operation returns: the answer uses a copy.
    openHandle(token, item, ino, fi.flags, [token, info = fi](FileHandle* handle) {
        fuse_file_info opened = openedInfo(info, handle);
        if (!token->send([&](fuse_req_t r) { return fuse_reply_open(r, &opened); })) {
            closeUnanswered(token->core(), handle);
        }
    });
    return 0;
}

// ---- create ----
//
// A create runs these steps in order, each after the volume's answer to the one before:
//   createFile          the volume creates the file;
//   openTakenName       (the name was taken, no O_EXCL) looks the existing item up,
//   checkTakenItem      refuses a folder,
//   emptyTakenFile      and with O_TRUNC empties the file;
//   attributesOfFile    reads the attributes for the kernel's entry;
//   openFile            opens a handle;
//   answerCreate        answers with entry and handle in one.

struct Create {
    fs::ItemPtr directory;
    Core::NameKey name;
    fuse_file_info info;
};

void answerCreate(const TokenPtr& token, const Create& c, const fs::ItemPtr& item,
                  const fs::ItemAttributes& attributes, std::uint64_t nodeID, FileHandle* handle) {
    Core& core = token->core();
    fuse_entry_param e = entryParam(core, nodeID, attributes);
    fuse_file_info opened = openedInfo(c.info, handle);
    // The kernel's lookup is counted before the answer; when the kernel did not get it, the
    // lookup is taken back and the open undone.
    core.addLookup(nodeID, item, c.name);
    if (!token->send([&](fuse_req_t r) { return fuse_reply_create(r, &e, &opened); })) {
        core.forget(nodeID, 1);
        closeUnanswered(core, handle);
    }
}

void openFile(const TokenPtr& token, const Create& c, const fs::ItemPtr& item,
              const fs::ItemAttributes& attributes, std::uint64_t nodeID) {
    openHandle(token, item, nodeID, c.info.flags,
               [token, c, item, attributes, nodeID](FileHandle* handle) {
                   answerCreate(token, c, item, attributes, nodeID, handle);
               });
}

void attributesOfFile(const TokenPtr& token, const Create& c, const fs::ItemPtr& item) {
    token->core().volume->getAttributes(
        fs::GetAttributesRequest{}, item,
        unlessFailed<std::optional<fs::ItemAttributes>>(
            token, "getAttributes", [token, c, item](std::optional<fs::ItemAttributes> created) {
                if (!created) return token->error(EIO);
                auto nodeID = nodeIDFor(*created);
                if (!nodeID) return token->error(EIO);
                openFile(token, c, item, *created, *nodeID);
            }));
}

// The kernel truncates only what it opens itself, not after a create.
void emptyTakenFile(const TokenPtr& token, const Create& c, const fs::ItemPtr& item) {
    fs::SetAttributesRequest request;
    request.setSize(0);
    token->core().volume->setAttributes(
        request, item,
        unlessFailed<std::optional<fs::ItemAttributes>>(
            token, "setAttributes", [token, c, item](std::optional<fs::ItemAttributes>) {
                attributesOfFile(token, c, item);
            }));
}

void checkTakenItem(const TokenPtr& token, const Create& c, const fs::ItemPtr& item) {
    token->core().volume->getAttributes(
        fs::GetAttributesRequest{}, item,
        unlessFailed<std::optional<fs::ItemAttributes>>(
            token, "getAttributes", [token, c, item](std::optional<fs::ItemAttributes> attributes) {
                if (!attributes) return token->error(EIO);
                if (attributes->isValid(fs::attr::kType) &&
                    attributes->type() == fs::ItemType::Directory) {
                    return token->error(EISDIR);
                }
                if (c.info.flags & O_TRUNC) return emptyTakenFile(token, c, item);
                attributesOfFile(token, c, item);
            }));
}

// Someone else created the name after the kernel's lookup: without O_EXCL, open(O_CREAT) opens
// the existing file, as open() would have.
void openTakenName(const TokenPtr& token, const Create& c) {
    lookupThen(token, c.directory, fs::FileName::fromBytes(c.name.second),
               [token, c](fs::ItemPtr existing) { checkTakenItem(token, c, existing); });
}

int createFile(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               const fuse_file_info& fi) {
    Create c{nullptr, {parent, name}, fi};
    if (int e = directoryFor(req, parent, name, c.directory)) return e;
    auto attributes = std::make_shared<fs::SetAttributesRequest>();
    attributes->setMode(S_IFREG | (mode & 07777));
    auto token = makeToken(req);
    token->core().volume->createItem(
        fs::FileName::fromBytes(name), fs::ItemType::File, c.directory, *attributes,
        replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
            token, "createItem",
            [token, attributes, c](fs::ItemPtr item, std::optional<fs::FileName>,
                                   fs::OptionalError error) {
                if (error && error->code() == err::kEEXIST && !(c.info.flags & O_EXCL)) {
                    return openTakenName(token, c);
                }
                if (error) return token->fail(*error);
                if (!item) return token->error(EIO);
                attributesOfFile(token, c, item);
            }));
    return 0;
}

// ---- Reading and writing ----

// A buffer for read(): the volume fills it from the start.
class ReadBuffer final : public fs::MutableFileDataBuffer {
  public:
    explicit ReadBuffer(std::size_t size) : bytes_(size) {}
    std::uint8_t* bytes() override { return bytes_.data(); }
    std::size_t length() const override { return bytes_.size(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

FileHandle* handleOf(const fuse_file_info* fi) {
    return reinterpret_cast<FileHandle*>(fi->fh);
}

}  // namespace

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    refuseIf(req, openNode(req, ino, *fi));
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
    refuseIf(req, createFile(req, parent, name, mode, *fi));
}

// The handle's item is taken before the token exists: once it does, the request may be answered
// at any moment (its caller killed), and the kernel may then release the handle on another thread.
void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    auto buffer = std::make_shared<ReadBuffer>(size);
    fs::ItemPtr item = handleOf(fi)->item;
    auto token = makeToken(req);
    token->core().volume->read(
        item, off, static_cast<std::int64_t>(size), buffer,
        unlessFailed<std::size_t>(token, "read", [token, buffer](std::size_t count) {
            count = std::min(count, buffer->length());
            token->send([&](fuse_req_t r) {
                return fuse_reply_buf(r, reinterpret_cast<const char*>(buffer->bytes()), count);
            });
        }));
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
             fuse_file_info* fi) {
    // The kernel's buffer is gone once this returns: the volume gets a copy.
    std::vector<std::uint8_t> contents(reinterpret_cast<const std::uint8_t*>(buf),
                                       reinterpret_cast<const std::uint8_t*>(buf) + size);
    fs::ItemPtr item = handleOf(fi)->item;
    auto token = makeToken(req);
    auto reply = unlessFailed<std::size_t>(token, "write", [token, size](std::size_t count) {
        count = std::min(count, size);
        token->send([&](fuse_req_t r) { return fuse_reply_write(r, count); });
    });
    // The kernel puts an append at the end of the file as it has it cached, which another client
    // may have moved; the flags are the descriptor's as they are now (fcntl may change them).
    if (fi->flags & O_APPEND)
        token->core().volume->append(std::move(contents), item, off, std::move(reply));
    else
        token->core().volume->write(std::move(contents), item, off, std::move(reply));
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    // The volume may still wait for answers to writes it has accepted: close(2) reports their
    // failure.
    fs::ItemPtr item = handleOf(fi)->item;
    auto token = makeToken(req);
    token->core().volume->flushItem(item, statusReply(token, "flushItem"));
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Core& core = coreOf(req);
    auto [item, remaining] = dropHandle(core, handleOf(fi));
    if (core.volume->isOpenCloseInhibited()) return void(fuse_reply_err(req, 0));
    auto token = makeToken(req);
    // The kernel passes release's answer on to no program: success, whatever the volume says.
    core.volume->closeItem(item, remaining,
                           replyFor<fs::OptionalError>(
                               token, "closeItem", [token](fs::OptionalError) { token->ok(); }));
}

void opFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi) {
    fs::ItemPtr item = handleOf(fi)->item;
    auto token = makeToken(req);
    token->core().volume->synchronizeItem(item, statusReply(token, "synchronizeItem"));
}

}  // namespace veldrin::fuse
