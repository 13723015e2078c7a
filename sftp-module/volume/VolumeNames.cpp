// The volume's names: looking a name up in a directory (from a fresh listing when there is one,
// else with an LSTAT), fetching and caching directory listings, and enumerating a directory for
// the host. A symbolic link is an item of its own, shown as a link: the kernel follows it where a
// program asks it to, and tools that walk a tree (rm -r, find, du, cp -r) do not go through it.
#include "sftp-module/volume/SFTPVolume.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "platform/errors/Errno.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/volume/VolumeTasks.h"

namespace veldrin::sftp {

using namespace volume;

namespace {

using Clock = std::chrono::steady_clock;

// The kind of item the server's attributes describe, as fsAttributes gives it.
fs::ItemType itemType(const Attributes& attributes) {
    const std::uint32_t mode = attributes.permissions.value_or(S_IFREG);
    if ((mode & S_IFMT) == S_IFDIR) return fs::ItemType::Directory;
    if ((mode & S_IFMT) == S_IFLNK) return fs::ItemType::SymbolicLink;
    return fs::ItemType::File;
}

bool hasNonASCII(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

void SFTPVolume::lookupItem(
    const fs::FileName& name, const fs::ItemPtr& directory,
    fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto child = childName(name, directory);
    if (!child) {
        reply(nullptr, std::nullopt, posixError(err::kENOENT));
        return;
    }
    // A fresh listing answers at once, negative lookups included. The entry may be the name in
    // another normalisation form: the item is then the server's file of that spelling.
    if (auto listing = child->directory->listing();
        listing && Clock::now() - listing->time < kListingFreshness) {
        const DirEntry* entry = listing->find(child->name);
        if (entry == nullptr) {
            reply(nullptr, std::nullopt, posixError(err::kENOENT));
            return;
        }
        std::string path = Table::child(child->directory->path(), entry->filename);
        reply(table_.node(path, entry->attrs), name, std::nullopt);
        return;
    }
    runTask(reply, [self = shared_from_this(), directory = child->directory, typed = child->name,
                    path = child->path, name, reply] {
        std::shared_ptr<Client> channel;
        try {
            channel = self->connection_->channel();
        } catch (const PosixError& e) {
            // The server is gone for now: a name the last listing of the folder has is served
            // from it, whatever its age. That a name is missing from an old listing proves
            // nothing, so such a lookup fails like every other call that needs the server.
            auto listing = directory->listing();
            if (e.code() != err::kEHOSTDOWN || !listing) throw;
            const DirEntry* entry = listing->find(typed);
            if (entry == nullptr) throw;
            reply(self->table_.node(Table::child(directory->path(), entry->filename), entry->attrs),
                  name, std::nullopt);
            return;
        }
        std::string found = path;
        Attributes attributes;
        // The LSTAT goes over the names' channel, ahead of writes of the file still under way on
        // its own channels: their end, as it is now, is the least size the answer may give. A
        // truncation (or another change read back in order) that is set on the item before this
        // answer is handled is newer than it: the answer then leaves the item alone.
        const std::optional<std::uint64_t> ordered = self->table_.orderedChanges(path);
        const std::optional<std::uint64_t> writing = self->table_.writesUnderWay(path);
        try {
            attributes = channel->lstat(path);
        } catch (const StatusError& e) {
            // No file of exactly this name: it may be there in another normalisation form (typed
            // decomposed, stored composed). Only the listing knows the server's spelling.
            if (e.code() != status::kNoSuchFile || !hasNonASCII(typed)) throw;
            auto listing = self->fetchListing(*channel, *directory);
            const DirEntry* entry = listing->find(typed);
            if (entry == nullptr) throw;
            found = Table::child(directory->path(), entry->filename);
            attributes = entry->attrs;
        }
        const bool same = found == path;
        reply(self->table_.node(found, attributes, same ? writing : std::nullopt,
                                same ? ordered : std::nullopt),
              name, std::nullopt);
    });
}

std::shared_ptr<const Node::Listing> SFTPVolume::fetchListing(Client& channel, Node& directory) {
    const std::string path = directory.path();
    auto start = Clock::now();
    std::vector<DirEntry> entries = channel.listDirectory(path);
    entries.erase(
        std::remove_if(entries.begin(), entries.end(),
                       [](const DirEntry& e) { return e.filename == "." || e.filename == ".."; }),
        entries.end());
    std::uint64_t generation = table_.nextGeneration();
    auto listing = Node::Listing::make(std::move(entries), generation, start);
    directory.setListing(listing);
    std::chrono::duration<double> took = Clock::now() - start;
    moduleLog().debug("Liste %{public}s: %ld in %fs", path,
                      static_cast<long>(listing->entries.size()), took.count());
    return listing;
}

void SFTPVolume::enumerateDirectory(const fs::ItemPtr& directory, std::uint64_t cookie,
                                    std::uint64_t verifier,
                                    std::optional<fs::GetAttributesRequest> attributes,
                                    std::shared_ptr<fs::DirectoryEntryPacker> packer,
                                    fs::Reply<std::uint64_t, fs::OptionalError> reply) {
    NodePtr dir = asNode(directory);
    if (!dir) {
        reply(verifier, posixError(err::kENOENT));
        return;
    }
    // Not runTask: a failure goes back with a verifier too, which the host keeps for the next
    // call: the one the call came with until the listing is there, then the listing's.
    tasks::detach([self = shared_from_this(), dir, cookie, verifier, attributes, packer, reply] {
        const std::string path = dir->path();
        std::uint64_t answered = verifier;
        try {
            auto listing = dir->listing();
            // A continuation with the verifier of the cached listing is served from it, whatever
            // its age; anything else fetches the directory anew.
            if (cookie == 0 || !listing || listing->generation != verifier) {
                try {
                    listing = self->fetchListing(*self->connection_->channel(), *dir);
                } catch (const PosixError& e) {
                    // The server is gone for now: the last listing is served as it was.
                    if (e.code() != err::kEHOSTDOWN || !listing) throw;
                }
            }
            answered = listing->generation;
            self->packEntries(*listing, path, cookie, attributes.has_value(), *packer);
        } catch (...) {
            auto error = std::current_exception();
            moduleLog().error("Liste %{public}s fehlgeschlagen: %{public}s", path,
                              describeError(error));
            reply(answered, remoteError(error));
            return;
        }
        reply(answered, std::nullopt);
    });
}

void SFTPVolume::packEntries(const Node::Listing& listing, const std::string& path,
                             std::uint64_t cookie, bool withAttributes,
                             fs::DirectoryEntryPacker& packer) {
    // The server lists every entry with its own attributes (a link as a link, a dangling one
    // included), which is what is packed.
    const auto& entries = listing.entries;
    for (std::uint64_t i = cookie; i < entries.size(); ++i) {
        const DirEntry& entry = entries[i];
        const std::string childPath = Table::child(path, entry.filename);
        if (!withAttributes && !table_.idForPath(childPath)) {
            // A listing without attributes makes no item for a name that has none yet: the
            // kernel keeps nothing of such entries and never gives them back, so their items would
            // stay for the volume's life (a folder of two million names left a gigabyte behind).
            // The entry shows the number for an unknown identifier instead; a lookup makes the
            // item when the name is used.
            if (!packer.packEntry(fs::FileName::fromBytes(entry.filename), itemType(entry.attrs),
                                  fs::kUnknownItemID, i + 1, nullptr, nullptr)) {
                break;
            }
            continue;
        }
        NodePtr node = table_.node(childPath, entry.attrs);
        fs::ItemAttributes itemAttributes = fsAttributes(*node);
        if (!packer.packEntry(fs::FileName::fromBytes(entry.filename), itemAttributes.type(),
                              itemAttributes.fileID(), i + 1,
                              withAttributes ? &itemAttributes : nullptr, node)) {
            break;
        }
    }
}

}  // namespace veldrin::sftp
