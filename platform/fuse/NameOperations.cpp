// lookup and the operations on names in a directory: create (mknod, mkdir, symlink, link),
// remove (unlink, rmdir) and rename. The kernel looks a name up through the host before it
// removes or renames it, so the items come from the name memory when it can.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "platform/fuse/Answers.h"
#include "platform/fuse/Conversions.h"
#include "platform/fuse/Operations.h"

namespace veldrin::fuse {

namespace {

using NameKey = Core::NameKey;

// ---- lookup ----

void replyNotFound(const TokenPtr& token, const fs::Error& error) {
    double negative = token->core().timeouts.negative;
    if (negative <= 0) return token->fail(error);
    // A negative entry: the kernel remembers the absence for a while.
    fuse_entry_param e{};
    e.entry_timeout = negative;
    token->send([&](fuse_req_t r) { return fuse_reply_entry(r, &e); });
}

int lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fs::ItemPtr directory;
    if (int e = directoryFor(req, parent, name, directory)) return e;
    auto token = makeToken(req);
    NameKey key{parent, name};
    token->core().volume->lookupItem(
        fs::FileName::fromBytes(name), directory,
        replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
            token, "lookupItem",
            [token, key](fs::ItemPtr item, std::optional<fs::FileName>, fs::OptionalError error) {
                if (error && error->code() == err::kENOENT) {
                    token->core().names.forget(key);
                    return replyNotFound(token, *error);
                }
                if (error) return token->fail(*error);
                if (!item) return token->error(EIO);
                replyEntryAfterAttributes(token, item, key);
            }));
    return 0;
}

// ---- Creating names ----

// Creates an item of `type` and answers with its entry.
int createEntry(fuse_req_t req, fuse_ino_t parent, const char* name, fs::ItemType type,
                mode_t mode) {
    fs::ItemPtr directory;
    if (int e = directoryFor(req, parent, name, directory)) return e;
    auto attributes = std::make_shared<fs::SetAttributesRequest>();
    attributes->setMode(typeBits(type) | (mode & 07777));
    auto token = makeToken(req);
    token->core().volume->createItem(
        fs::FileName::fromBytes(name), type, directory, *attributes,
        unlessFailed<fs::ItemPtr, std::optional<fs::FileName>>(
            token, "createItem",
            [token, attributes, type, key = NameKey{parent, name}](fs::ItemPtr item,
                                                                   std::optional<fs::FileName>) {
                if (!item) return token->error(EIO);
                Core& core = token->core();
                if (type == fs::ItemType::File && !core.volume->isOpenCloseInhibited()) {
                    // A file made without open: whatever the volume keeps open for the first
                    // writes of a created file is not needed.
                    core.volume->closeItem(
                        item, 0,
                        fs::Reply<fs::OptionalError>("closeItem", [](fs::OptionalError) {}));
                }
                replyEntryAfterAttributes(token, item, key);
            }));
    return 0;
}

int makeNode(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    auto type = itemTypeForMode(mode);
    if (!type) return EINVAL;
    return createEntry(req, parent, name, *type, mode);
}

int makeSymbolicLink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    fs::ItemPtr directory;
    if (int e = directoryFor(req, parent, name, directory)) return e;
    auto attributes = std::make_shared<fs::SetAttributesRequest>();
    auto token = makeToken(req);
    token->core().volume->createSymbolicLink(
        fs::FileName::fromBytes(name), directory, *attributes, fs::FileName::fromBytes(link),
        unlessFailed<fs::ItemPtr, std::optional<fs::FileName>>(
            token, "createSymbolicLink",
            [token, attributes, key = NameKey{parent, name}](fs::ItemPtr item,
                                                             std::optional<fs::FileName>) {
                if (!item) return token->error(EIO);
                replyEntryAfterAttributes(token, item, key);
            }));
    return 0;
}

int makeLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    fs::ItemPtr directory;
    fs::ItemPtr item;
    if (int e = directoryFor(req, newparent, newname, directory)) return e;
    if (int e = itemOf(req, ino, item)) return e;
    auto token = makeToken(req);
    token->core().volume->createLink(
        item, fs::FileName::fromBytes(newname), directory,
        unlessFailed<std::optional<fs::FileName>>(
            token, "createLink",
            [token, item, key = NameKey{newparent, newname}](std::optional<fs::FileName>) {
                replyEntryAfterAttributes(token, item, key);
            }));
    return 0;
}

// ---- Removing names ----

// Removes the item named `key` from `directory`: `item` when the name memory had it
// (`remembered`), otherwise the one a lookup finds. The memory's rule decides about a second try.
void removeNamed(const TokenPtr& token, const fs::ItemPtr& directory, const NameKey& key,
                 const fs::ItemPtr& item, bool remembered) {
    fs::FileName name = fs::FileName::fromBytes(key.second);
    if (!item) {
        return lookupThen(token, directory, name, [token, directory, key](fs::ItemPtr found) {
            removeNamed(token, directory, key, found, false);
        });
    }
    token->core().volume->removeItem(
        item, name, directory,
        replyFor<fs::OptionalError>(
            token, "removeItem", [token, directory, key, remembered](fs::OptionalError error) {
                if (token->core().names.lookUpAgain(key, error, remembered)) {
                    return removeNamed(token, directory, key, nullptr, false);
                }
                if (error) return token->fail(*error);
                token->core().names.forget(key);
                token->ok();
            }));
}

// unlink and rmdir: the volume removes an item. The host mostly knows it from the kernel's
// lookup just before.
int removeChild(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fs::ItemPtr directory;
    if (int e = directoryFor(req, parent, name, directory)) return e;
    NameKey key{parent, name};
    fs::ItemPtr item = coreOf(req).names.recall(key);
    removeNamed(makeToken(req), directory, key, item, item != nullptr);
    return 0;
}

// ---- Renaming ----

// A rename on its way: the names, and the items found for them so far.
struct Rename {
    fs::ItemPtr sourceDirectory;
    fs::ItemPtr destinationDirectory;
    NameKey source;
    NameKey destination;
    bool noReplace = false;
    fs::ItemPtr item;                     // null: look the source up
    std::optional<fs::ItemPtr> overItem;  // none: look the destination up; null: it is free
    bool remembered = false;              // an item came from the name memory
};

void renameNamed(const TokenPtr& token, Rename r);

// The item being replaced, when the destination exists.
void findReplacedItem(const TokenPtr& token, Rename r) {
    fs::FileName name = fs::FileName::fromBytes(r.destination.second);
    fs::ItemPtr directory = r.destinationDirectory;
    token->core().volume->lookupItem(
        name, directory,
        replyFor<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>(
            token, "lookupItem",
            [token, r](fs::ItemPtr over, std::optional<fs::FileName>, fs::OptionalError error) {
                if (error && error->code() != err::kENOENT) return token->fail(*error);
                Rename next = r;
                next.overItem = error ? nullptr : std::move(over);
                renameNamed(token, std::move(next));
            }));
}

// Finds what is still missing, then renames. Both names follow the name memory's rule: when the
// volume does not find what was remembered, both are looked up afresh once.
void renameNamed(const TokenPtr& token, Rename r) {
    if (!r.item) {
        fs::FileName name = fs::FileName::fromBytes(r.source.second);
        fs::ItemPtr directory = r.sourceDirectory;
        return lookupThen(token, directory, name, [token, r](fs::ItemPtr item) {
            Rename next = r;
            next.item = std::move(item);
            renameNamed(token, std::move(next));
        });
    }
    if (!r.overItem) return findReplacedItem(token, std::move(r));
    if (*r.overItem && r.noReplace) return token->error(EEXIST);
    fs::ItemPtr item = r.item;
    fs::ItemPtr over = *r.overItem;
    token->core().volume->renameItem(
        item, r.sourceDirectory, fs::FileName::fromBytes(r.source.second),
        fs::FileName::fromBytes(r.destination.second), r.destinationDirectory, over,
        replyFor<std::optional<fs::FileName>, fs::OptionalError>(
            token, "renameItem",
            [token, r](std::optional<fs::FileName>, fs::OptionalError error) mutable {
                if (error && error->code() != err::kENOENT) return token->fail(*error);
                // Gone, replaced or moved: the kernel looks the names up again when it needs them.
                NameMemory& names = token->core().names;
                names.forget(r.destination);
                if (names.lookUpAgain(r.source, error, r.remembered)) {
                    r.item = nullptr;
                    r.overItem.reset();
                    r.remembered = false;
                    return renameNamed(token, std::move(r));
                }
                if (error) return token->fail(*error);
                names.forget(r.source);
                token->ok();
            }));
}

int renameChild(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                const char* newname, unsigned int flags) {
    if (tooLong(name) || tooLong(newname)) return ENAMETOOLONG;
    // The volume cannot swap two items.
    if (flags & RENAME_EXCHANGE) return EINVAL;
    if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return EINVAL;
    Rename r;
    if (int e = itemOf(req, parent, r.sourceDirectory)) return e;
    if (int e = itemOf(req, newparent, r.destinationDirectory)) return e;
    r.source = {parent, name};
    r.destination = {newparent, newname};
    r.noReplace = (flags & RENAME_NOREPLACE) != 0;
    // The kernel looked both names up through the host before; a free destination name is not
    // remembered and is asked for.
    NameMemory& names = coreOf(req).names;
    r.item = names.recall(r.source);
    if (fs::ItemPtr over = names.recall(r.destination)) r.overItem = over;
    r.remembered = r.item || r.overItem;
    renameNamed(makeToken(req), std::move(r));
    return 0;
}

}  // namespace

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    refuseIf(req, lookup(req, parent, name));
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    refuseIf(req, makeNode(req, parent, name, mode));
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    refuseIf(req, createEntry(req, parent, name, fs::ItemType::Directory, mode));
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
    refuseIf(req, makeSymbolicLink(req, link, parent, name));
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
    refuseIf(req, makeLink(req, ino, newparent, newname));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    refuseIf(req, removeChild(req, parent, name));
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    refuseIf(req, removeChild(req, parent, name));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
              const char* newname, unsigned int flags) {
    refuseIf(req, renameChild(req, parent, name, newparent, newname, flags));
}

}  // namespace veldrin::fuse
