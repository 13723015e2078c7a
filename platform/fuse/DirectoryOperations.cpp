// The operations on open directories: opendir, readdir, readdirplus, releasedir.
#include "platform/fuse/Answers.h"
#include "platform/fuse/Conversions.h"
#include "platform/fuse/EntryPacker.h"
#include "platform/fuse/Operations.h"

namespace veldrin::fuse {

namespace {

using DirectoryHandle = Core::DirectoryHandle;

// The inode number shown for "..", whose item the host does not know.
constexpr std::uint64_t kUnknownInode = 0xffffffff;

int openDirectory(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    fs::ItemPtr item;
    if (int e = itemOf(req, ino, item)) return e;
    Core& core = coreOf(req);
    auto owned = std::make_unique<DirectoryHandle>();
    owned->item = std::move(item);
    auto* handle = core.adopt(core.directoryHandles, std::move(owned));
    fi->fh = reinterpret_cast<std::uint64_t>(handle);
    // Without the answer no releasedir comes for the handle.
    if (fuse_reply_open(req, fi) != 0) core.dispose(core.directoryHandles, handle);
    return 0;
}

void listDirectory(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
                   bool plus) {
    Core& core = coreOf(req);
    auto* handle = reinterpret_cast<DirectoryHandle*>(fi->fh);
    // Taken before the token exists: once it does, the request may be answered at any moment (its
    // caller killed) and the handle released on another thread.
    fs::ItemPtr item = handle->item;
    auto verifierOfHandle = handle->verifier;
    auto endOfHandle = handle->end;
    auto packer = std::make_shared<EntryPacker>(core.shared_from_this(), req, ino, size, plus);
    auto token = makeToken(req);
    // The call after the last entry of a listing that came whole: the end. Asking the volume
    // would list an empty folder a second time (its call after the dot entries starts at cookie
    // 0, which is a new listing).
    if (off > 0 && off == endOfHandle->load()) return packer->finish(token);
    endOfHandle->store(-1);
    const ListingStart start = listingStart(off);
    if (start.dot) packer->packDot(".", itemIDForNodeID(ino), 1);
    if (start.dotDot) packer->packDot("..", kUnknownInode, 2);
    if (packer->full()) return packer->finish(token);
    const std::uint64_t cookie = start.cookie;
    // A listing starts at cookie 0 with verifier 0; a continuation hands back the verifier of
    // the listing it continues.
    std::uint64_t verifier = cookie == 0 ? 0 : verifierOfHandle->load();
    std::optional<fs::GetAttributesRequest> attributes;
    if (plus) attributes = fs::GetAttributesRequest{};
    auto answer = [token, packer, verifierOfHandle, endOfHandle](std::uint64_t newVerifier,
                                                                 fs::OptionalError error) {
        verifierOfHandle->store(newVerifier);
        if (!error && !packer->full()) endOfHandle->store(packer->lastOffset());
        // Entries already packed go out; the error shows on the next call.
        if (error && packer->empty()) return token->fail(*error);
        packer->finish(token);
    };
    core.volume->enumerateDirectory(
        item, cookie, verifier, attributes, packer,
        replyFor<std::uint64_t, fs::OptionalError>(token, "enumerateDirectory", std::move(answer)));
}

}  // namespace

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    refuseIf(req, openDirectory(req, ino, fi));
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    listDirectory(req, ino, size, off, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    listDirectory(req, ino, size, off, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Core& core = coreOf(req);
    core.dispose(core.directoryHandles, reinterpret_cast<DirectoryHandle*>(fi->fh));
    fuse_reply_err(req, 0);
}

}  // namespace veldrin::fuse
