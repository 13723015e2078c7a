// What the kernel operations have in common: how a request is refused at once, the checks that
// come before a request goes to the volume, and the answers with an entry or attributes.
//
// Each operation's work returns 0 once the request is on its way to the volume (its token
// answers it later), or the errno that refuses the request at once.
#pragma once

#include <fuse_lowlevel.h>

#include <cstddef>

#include "platform/fuse/Token.h"

namespace veldrin::fuse {

// Answers `error` unless it is 0 (the request went on to the volume).
inline void refuseIf(fuse_req_t req, int error) {
    if (error != 0) fuse_reply_err(req, error);
}

// Programs copy names into NAME_MAX buffers; the kernel passes names up to 1024 bytes on.
bool tooLong(const char* name);
bool tooLong(const std::string& name);

// The item of the node `ino` the kernel names: 0, or ESTALE when the host no longer knows it.
int itemOf(fuse_req_t req, fuse_ino_t ino, fs::ItemPtr& item);
// The directory `parent` for an operation on `name` in it: 0, ENAMETOOLONG, or ESTALE.
int directoryFor(fuse_req_t req, fuse_ino_t parent, const char* name, fs::ItemPtr& directory);

// The kernel's entry for node `nodeID` with `attributes` and the host's cache lifetimes.
fuse_entry_param entryParam(const Core& core, std::uint64_t nodeID,
                            const fs::ItemAttributes& attributes);

// Answers with an entry for `item` under `name`: counts the kernel's lookup before the answer
// and takes it back when the kernel did not get the answer.
void replyEntry(const TokenPtr& token, const fs::ItemPtr& item, const Core::NameKey& name,
                const fs::ItemAttributes& attributes);
// Reads the attributes of `item` and answers with an entry for it under `name`.
void replyEntryAfterAttributes(const TokenPtr& token, const fs::ItemPtr& item,
                               const Core::NameKey& name);

void replyAttributes(const TokenPtr& token, const fs::ItemAttributes& attributes);
// Reads the attributes of `item` and answers with them.
void getAttributesAndReply(const TokenPtr& token, const fs::ItemPtr& item);

// Looks `name` up in `directory` through the volume; `then(item)` runs on success, and an
// error (or no item) answers the kernel.
template <class F>
void lookupThen(const TokenPtr& token, const fs::ItemPtr& directory, const fs::FileName& name,
                F&& then) {
    token->core().volume->lookupItem(
        name, directory,
        unlessFailed<fs::ItemPtr, std::optional<fs::FileName>>(
            token, "lookupItem",
            [token, f = std::forward<F>(then)](fs::ItemPtr item,
                                               std::optional<fs::FileName>) mutable {
                if (!item) return token->error(EIO);
                f(std::move(item));
            }));
}

}  // namespace veldrin::fuse
