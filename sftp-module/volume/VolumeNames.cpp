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
    // A fresh listing answers at once, and so does a fresh one listed ahead. The entry may be
    // the name in another normalisation form: the item is then the server's file of that
    // spelling. The entry's attributes are the item's own (a link's, not its target's), which is
    // what a lookup answers. A name the listing lacks is absent only when the listing proves it
    // (Node::Listing::provesAbsence); otherwise the server is asked.
    NodePtr dir = child->directory;
    auto listing = dir->listing();
    if (!listing || Clock::now() - listing->time >= kListingFreshness) {
        listing = listingFromAhead(*dir, false, true);
    }
    if (listing) {
        if (const DirEntry* entry = listing->find(child->name)) {
            std::string path = Table::child(dir->path(), entry->filename);
            reply(table_.node(path, entry->attrs), name, std::nullopt);
            return;
        }
        if (listing->provesAbsence) {
            reply(nullptr, std::nullopt, posixError(err::kENOENT));
            return;
        }
    } else if (auto ahead = listingAhead()) {
        // The second name of a small folder the server is asked for within a short time lists
        // the folder ahead: the names beside them usually follow (git status, ls of paths, a
        // build), and are answered from the listing once it is there. The lookup itself does
        // not wait for it: measured with git status at 20 ms, waiting saved LSTATs but no time,
        // and a lookup waiting on a listing would meet a failing server twice.
        const Attributes own = dir->attributes();
        if (own.size && *own.size <= kListedOnLookupBytes &&
            dir->missedLookup(child->name, Clock::now(), kMissWindow) >= kMissesBeforeListing) {
            ahead->ahead({dir->path()}, ahead->levels());
        }
    }
    runTask(reply, [self = shared_from_this(), dir, typed = child->name, name, reply] {
        self->lookupOnServer(dir, typed, name, reply);
    });
}

void SFTPVolume::lookupOnServer(
    const NodePtr& directory, const std::string& typed, const fs::FileName& name,
    const fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError>& reply) {
    const std::string path = Table::child(directory->path(), typed);
    std::shared_ptr<Client> channel;
    try {
        channel = connection_->channel();
    } catch (const PosixError& e) {
        // The server is gone for now: a name the last listing of the folder has is served
        // from it, whatever its age. That a name is missing from an old listing proves
        // nothing, so such a lookup fails like every other call that needs the server.
        auto listing = directory->listing();
        if (e.code() != err::kEHOSTDOWN || !listing) throw;
        const DirEntry* entry = listing->find(typed);
        if (entry == nullptr) throw;
        reply(table_.node(Table::child(directory->path(), entry->filename), entry->attrs), name,
              std::nullopt);
        return;
    }
    std::string found = path;
    Attributes attributes;
    // The LSTAT goes over the names' channel, ahead of writes of the file still under way on
    // its own channels: their end, as it is now, is the least size the answer may give. A
    // truncation (or another change read back in order) that is set on the item before this
    // answer is handled is newer than it: the answer then leaves the item alone.
    const std::optional<std::uint64_t> ordered = table_.orderedChanges(path);
    const std::optional<std::uint64_t> writing = table_.writesUnderWay(path);
    try {
        attributes = channel->lstat(path);
    } catch (const StatusError& e) {
        // No file of exactly this name: it may be there in another normalisation form (typed
        // decomposed, stored composed). Only the listing knows the server's spelling.
        if (e.code() != status::kNoSuchFile || !hasNonASCII(typed)) throw;
        auto listing = fetchListing(*channel, *directory);
        const DirEntry* entry = listing->find(typed);
        if (entry == nullptr) throw;
        found = Table::child(directory->path(), entry->filename);
        attributes = entry->attrs;
    }
    const bool same = found == path;
    reply(table_.node(found, attributes, same ? writing : std::nullopt,
                      same ? ordered : std::nullopt),
          name, std::nullopt);
}

std::shared_ptr<const Node::Listing> SFTPVolume::listFolder(Client& channel,
                                                            const std::string& path,
                                                            std::size_t maxEntries,
                                                            bool provesAbsence) {
    auto start = Clock::now();
    std::vector<DirEntry> entries = channel.listDirectory(path, maxEntries);
    entries.erase(
        std::remove_if(entries.begin(), entries.end(),
                       [](const DirEntry& e) { return e.filename == "." || e.filename == ".."; }),
        entries.end());
    std::uint64_t generation = table_.nextGeneration();
    auto listing = Node::Listing::make(std::move(entries), generation, start, provesAbsence);
    askForLinkTargets(channel, path, *listing);
    std::chrono::duration<double> took = Clock::now() - start;
    moduleLog().debug("Liste %{public}s: %ld in %fs", path,
                      static_cast<long>(listing->entries.size()), took.count());
    return listing;
}

void SFTPVolume::askForLinkTargets(Client& channel, const std::string& path,
                                   const Node::Listing& listing) {
    std::size_t links = 0;
    for (const auto& entry : listing.entries) links += Node::isSymbolicLinkMode(entry.attrs);
    if (links == 0 || links > kLinksAskedPerListing || links > linkTargets_.room()) return;
    const std::uint64_t mark = linkTargets_.mark();
    const auto asked = Clock::now();
    for (const auto& entry : listing.entries) {
        if (!Node::isSymbolicLinkMode(entry.attrs)) continue;
        const std::string link = Table::child(path, entry.filename);
        linkTargets_.put(link, channel.readlinkAsync(link), asked, mark);
    }
}

std::shared_ptr<const Node::Listing> SFTPVolume::fetchListing(Client& channel, Node& directory) {
    auto listing = listFolder(channel, directory.path(), static_cast<std::size_t>(-1), true);
    // A name changed through the mount while the listing was on its way: the listing may be
    // from before the change. It answers this call, and is not kept for others.
    if (directory.storeFetched(listing)) {
        listing = directory.listing();
        adoptListing(directory, listing);
    }
    return listing;
}

void SFTPVolume::adoptListing(Node& directory, std::shared_ptr<const Node::Listing> listing,
                              bool listBelow, bool walk) {
    directory.setListing(listing);
    auto ahead = listingAhead();
    if (!ahead || !listBelow) return;
    const std::string path = directory.path();
    std::vector<std::string> below;
    for (const auto& entry : listing->entries) {
        // The entry's own attributes: a link to a folder is not a folder here, so links are
        // never followed (no loops, nothing outside the tree).
        if (!Node::isDirectoryMode(entry.attrs)) continue;
        std::string childPath = Table::child(path, entry.filename);
        if (!hasFreshListing(childPath)) below.push_back(std::move(childPath));
    }
    if (!below.empty()) ahead->ahead(below, walk ? ahead->walkLevels() : ahead->levels(), walk);
}

bool SFTPVolume::hasFreshListing(const std::string& path) const {
    auto id = table_.idForPath(path);
    if (!id) return false;
    NodePtr node = table_.nodeForID(*id);
    if (!node) return false;
    auto own = node->listing();
    return own && Clock::now() - own->time < kListingFreshness;
}

std::shared_ptr<const Node::Listing> SFTPVolume::listingFromAhead(Node& directory, bool wait,
                                                                  bool listBelow) {
    auto ahead = listingAhead();
    if (!ahead) return nullptr;
    std::exception_ptr failure;
    auto listing =
        wait ? ahead->take(directory.path(), &failure) : ahead->takeReady(directory.path());
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const StatusError&) {
        } catch (const LimitError&) {
        }
    }
    if (!listing || !directory.storeFetched(listing)) return nullptr;
    // An enumeration that takes a listing made ahead is a walk going on.
    if (wait) ahead->deepen(directory.path());
    listing = directory.listing();
    adoptListing(directory, listing, listBelow, wait);
    return listing;
}

void SFTPVolume::nameChanged(Node& directory, const std::string& name,
                             const Attributes* attributes) {
    // Only a removal moves entries and needs a generation of its own.
    const std::uint64_t generation = attributes == nullptr ? table_.nextGeneration() : 0;
    // A listing of the folder on its way or kept ahead takes the change when it is stored
    // (Node::storeFetched); what is kept of a folder that went or moved is dropped.
    directory.changeListing(name, attributes, generation);
    // Whatever was fetched ahead at or below the name is of the item as it was.
    if (auto files = filesAhead()) files->forget(Table::child(directory.path(), name));
    linkTargets_.forget(Table::child(directory.path(), name));
    if (auto ahead = listingAhead()) {
        if (attributes == nullptr || Node::isDirectoryMode(*attributes)) {
            ahead->forget(Table::child(directory.path(), name));
        }
    }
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
            // its age. A start is served from a fresh listing no enumeration has served yet (one
            // made for lookups, listed ahead, or of a folder made here and changed only through
            // the mount); anything else fetches the directory anew.
            const bool unserved = listing && cookie == 0 &&
                                  Clock::now() - listing->time < kListingFreshness &&
                                  !dir->wasEnumerated(listing->generation);
            if (!unserved && (cookie == 0 || !listing || listing->generation != verifier)) {
                try {
                    // `listing` stays the last one until a new one is there: it is what an
                    // offline volume serves.
                    if (auto made = self->listingFromAhead(*dir, true, true)) {
                        listing = std::move(made);
                    } else {
                        // Claimed while it is fetched, so that the folder is not listed ahead
                        // at the same time.
                        auto ahead = self->listingAhead();
                        const std::uint64_t claim = ahead ? ahead->claim(path) : 0;
                        try {
                            listing = self->fetchListing(*self->connection_->channel(), *dir);
                        } catch (...) {
                            if (claim != 0) ahead->release(path, claim);
                            throw;
                        }
                        if (claim != 0) ahead->release(path, claim);
                    }
                } catch (const PosixError& e) {
                    // The server is gone for now: the last listing is served as it was.
                    if (e.code() != err::kEHOSTDOWN || !listing) throw;
                }
            }
            answered = listing->generation;
            if (cookie == 0) dir->markEnumerated(listing->generation);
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
