#include "sftp-module/volume/SFTPVolume.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>

#include "platform/errors/Errno.h"
#include "platform/tasks/TaskPool.h"
#include "sftp-module/session/ErrorMapping.h"
#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/PosixError.h"

namespace veldrin::sftp {
namespace {

using Clock = std::chrono::steady_clock;

fs::Error posixError(int code) {
    return fs::errorForPOSIXError(code);
}

// The error of a failed remote step, mapped for the host.
fs::Error remoteError(std::exception_ptr error) {
    return posixError(posix(error));
}

NodePtr asNode(const fs::ItemPtr& item) {
    return std::dynamic_pointer_cast<Node>(item);
}

// A name in a directory of this volume: the directory's node, the name's text and the child's
// path. Absent when the name is not text or the item is not one of ours.
struct ChildName {
    NodePtr directory;
    std::string name;
    std::string path;
};
std::optional<ChildName> childName(const fs::FileName& name, const fs::ItemPtr& directory) {
    auto text = name.string();
    NodePtr dir = asNode(directory);
    if (!text || !dir) return std::nullopt;
    std::string path = Table::child(dir->path(), *text);
    return ChildName{std::move(dir), std::move(*text), std::move(path)};
}

fs::Timespec timespecOf(std::uint32_t seconds) {
    return {static_cast<std::int64_t>(seconds), 0};
}

bool hasNonASCII(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::uint32_t clampToWireSeconds(std::int64_t seconds) {
    if (seconds < 0) return 0;
    if (seconds > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(seconds);
}

Attributes attributesForChange(
    fs::SetAttributesRequest& request,
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& cachedTimes, std::int64_t now) {
    Attributes change;
    if (request.isValid(fs::attr::kSize)) {
        change.size = request.size();
        request.markConsumed(fs::attr::kSize);
    }
    if (request.isValid(fs::attr::kMode)) {
        change.permissions = request.mode() & 07777;
        request.markConsumed(fs::attr::kMode);
    }
    bool modify = request.isValid(fs::attr::kModifyTime);
    bool access = request.isValid(fs::attr::kAccessTime);
    if (modify || access) {
        // Whole seconds on the wire: the nanoseconds are dropped.
        std::uint32_t m = modify        ? clampToWireSeconds(request.modifyTime().seconds)
                          : cachedTimes ? cachedTimes->second
                                        : clampToWireSeconds(now);
        std::uint32_t a = access        ? clampToWireSeconds(request.accessTime().seconds)
                          : cachedTimes ? cachedTimes->first
                                        : m;
        change.times = std::make_pair(a, m);
        request.markConsumed(fs::attr::kModifyTime | fs::attr::kAccessTime);
    }
    // Ownership, flags and the other times are accepted and have no effect.
    request.markConsumed(fs::attr::kUID | fs::attr::kGID | fs::attr::kFlags |
                         fs::attr::kChangeTime | fs::attr::kBirthTime | fs::attr::kBackupTime |
                         fs::attr::kAddedTime);
    return change;
}

SFTPVolume::SFTPVolume(std::shared_ptr<Connection> connection, std::string rootPath,
                       fs::VolumeIdentifier identifier, fs::FileName name)
    : fs::Volume(identifier, std::move(name)),
      connection_(std::move(connection)),
      rootPath_(std::move(rootPath)) {}

std::string SFTPVolume::rootPath() const {
    std::lock_guard lock(mutex_);
    return rootPath_;
}

void SFTPVolume::setRootPath(std::string path) {
    std::lock_guard lock(mutex_);
    rootPath_ = std::move(path);
}

void SFTPVolume::clearListingAbove(const std::string& path) {
    if (auto id = table_.idForPath(Table::parentPath(path))) {
        if (NodePtr parent = table_.nodeForID(*id)) parent->clearListing();
    }
}

NodePtr SFTPVolume::root() const {
    std::lock_guard lock(mutex_);
    return root_;
}

// ---- Description ------------------------------------------------------------------------------

fs::VolumeSupportedCapabilities SFTPVolume::supportedVolumeCapabilities() const {
    fs::VolumeSupportedCapabilities caps;
    caps.supports64BitObjectIDs = true;
    caps.supportsHiddenFiles = true;
    // Sizes and free space come from the server when it can tell them.
    std::shared_ptr<Client> channel = connection_->sftp();
    caps.doesNotSupportVolumeSizes = !(channel && channel->offersStatvfs());
    caps.caseFormat = fs::CaseFormat::Sensitive;
    return caps;
}

fs::StatFSResult SFTPVolume::volumeStatistics() const {
    fs::StatFSResult result;
    result.fileSystemTypeName = "veldrinsftp";
    result.blockSize = 4096;
    result.ioSize = 1048576;
    return result;
}

void SFTPVolume::fetchVolumeStatistics(fs::Reply<fs::StatFSResult> reply) {
    std::shared_ptr<Client> channel = connection_->sftp();
    if (!channel || !channel->isActive() || !channel->offersStatvfs()) {
        reply(volumeStatistics());
        return;
    }
    tasks::detach([self = shared_from_this(), channel, reply] {
        fs::StatFSResult result = self->volumeStatistics();
        try {
            FileSystemStatistics st = channel->statvfsAsync(self->rootPath()).get();
            // The counts are in fragments (f_frsize), which is what the host's block size means.
            std::uint64_t unit = st.fragmentSize != 0 ? st.fragmentSize : st.blockSize;
            if (unit != 0) {
                result.blockSize = unit;
                result.totalBlocks = st.blocks;
                result.freeBlocks = st.freeBlocks;
                result.availableBlocks = st.availableBlocks;
                result.usedBlocks = st.blocks >= st.freeBlocks ? st.blocks - st.freeBlocks : 0;
                result.totalFiles = st.files;
                result.freeFiles = st.freeFiles;
                result.nameMax = st.nameMax;
            }
        } catch (...) {
            moduleLog().debug("statvfs: %{public}s", describeError(std::current_exception()));
        }
        reply(result);
    });
}

// ---- Lifecycle --------------------------------------------------------------------------------

void SFTPVolume::activate(const fs::TaskOptions&, fs::Reply<fs::ItemPtr, fs::OptionalError> reply) {
    tasks::detach([self = shared_from_this(), reply] {
        try {
            self->connection_->connect();
        } catch (...) {
            reply(nullptr, remoteError(std::current_exception()));
            return;
        }
        std::string path = self->rootPath();
        Attributes attributes;
        try {
            // Only an empty path or "/~" means the home directory; /~/x is taken literally.
            if (path.empty() || path == "/~") {
                path = self->connection_->channel()->realpath(".");
                self->setRootPath(path);
            }
            attributes = self->connection_->channel()->stat(path);
        } catch (...) {
            // A failed activation leaves no session open; the next activation connects anew.
            auto error = std::current_exception();
            self->connection_->close();
            reply(nullptr, remoteError(error));
            return;
        }
        auto root = std::make_shared<Node>(fs::kRootDirectoryItemID,
                                           Node::State{path, attributes, nullptr});
        {
            std::lock_guard lock(self->mutex_);
            self->root_ = root;
        }
        self->table_.setRoot(root);
        reply(root, std::nullopt);
    });
}

void SFTPVolume::deactivate(const fs::TaskOptions&, fs::Reply<fs::OptionalError> reply) {
    tasks::detach([self = shared_from_this(), reply] {
        std::unordered_map<fs::ItemID, OpenFile> unlinked;
        {
            std::lock_guard lock(self->unlinkedMutex_);
            unlinked.swap(self->unlinked_);
        }
        for (auto& [id, file] : unlinked) {
            try {
                (void)file.client->closeAsync(*file.file);
            } catch (...) {
            }
        }
        self->connection_->close();
        reply(std::nullopt);
    });
}

void SFTPVolume::mount(const fs::TaskOptions&, fs::Reply<fs::OptionalError> reply) {
    reply(std::nullopt);
}

void SFTPVolume::unmount(fs::Reply<> reply) {
    reply();
}

// Nothing is buffered here: every write is on the server before it replies.
void SFTPVolume::synchronize(int, fs::Reply<fs::OptionalError> reply) {
    reply(std::nullopt);
}

void SFTPVolume::reclaimItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node || node == root()) {
        reply(std::nullopt);
        return;
    }
    std::string path = node->path();
    table_.reclaim(node);
    tasks::detach([self = shared_from_this(), node, path, reply] {
        self->closeUnlinked(*node);
        self->connection_->closeHandle(path);
        reply(std::nullopt);
    });
}

// ---- Attributes -------------------------------------------------------------------------------

fs::ItemAttributes SFTPVolume::fsAttributes(const Node& node) const {
    Attributes a = node.attributes();
    fs::ItemAttributes out;
    // The host's mode is 16 bits wide; the server's permissions may carry more.
    std::uint32_t mode = a.permissions ? (*a.permissions & 0xFFFF) : (S_IFREG | 0644);
    fs::ItemType type = fs::ItemType::File;
    if ((mode & S_IFMT) == S_IFDIR) type = fs::ItemType::Directory;
    if ((mode & S_IFMT) == S_IFLNK) type = fs::ItemType::SymbolicLink;
    out.setMode(mode);
    out.setType(type);
    out.setLinkCount(type == fs::ItemType::Directory ? 2 : 1);
    out.setUID(::getuid());
    out.setGID(::getgid());
    std::uint64_t size = a.size.value_or(0);
    out.setSize(size);
    out.setAllocSize(size);
    out.setFileID(node.id);
    NodePtr rootNode = root();
    out.setParentID(table_.parentID(node, rootNode.get()));
    fs::Timespec modify = a.times ? timespecOf(a.times->second) : fs::Timespec{};
    out.setModifyTime(modify);
    out.setChangeTime(modify);
    out.setBirthTime(modify);
    out.setAccessTime(a.times ? timespecOf(a.times->first) : modify);
    return out;
}

void SFTPVolume::getAttributes(
    const fs::GetAttributesRequest&, const fs::ItemPtr& item,
    fs::Reply<std::optional<fs::ItemAttributes>, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(std::nullopt, posixError(err::kENOENT));
        return;
    }
    reply(fsAttributes(*node), std::nullopt);
}

void SFTPVolume::setAttributes(
    fs::SetAttributesRequest& request, const fs::ItemPtr& item,
    fs::Reply<std::optional<fs::ItemAttributes>, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(std::nullopt, posixError(err::kENOENT));
        return;
    }
    Attributes change = attributesForChange(request, node->attributes().times, nowSeconds());
    bool sendsChange = change.size || change.permissions || change.times;
    tasks::detach([self = shared_from_this(), node, change, sendsChange, reply] {
        std::string path = node->path();
        try {
            if (auto file = self->unlinkedFile(*node)) {
                // The name is gone (and may belong to another file by now): the change goes to
                // the open file.
                if (sendsChange) file->client->fsetstatAsync(*file->file, change).get();
                node->setAttributes(file->client->fstatAsync(*file->file).get());
                reply(self->fsAttributes(*node), std::nullopt);
                return;
            }
            if (sendsChange) self->connection_->channel()->setstat(path, change);
            node->setAttributes(self->connection_->channel()->stat(path));
            self->clearListingAbove(path);
        } catch (...) {
            reply(std::nullopt, remoteError(std::current_exception()));
            return;
        }
        reply(self->fsAttributes(*node), std::nullopt);
    });
}

// ---- Lookup and enumeration -------------------------------------------------------------------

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
        if (!Node::isSymbolicLinkMode(entry->attrs)) {
            reply(table_.node(path, entry->attrs), name, std::nullopt);
            return;
        }
        tasks::detach([self = shared_from_this(), path, name, reply] {
            try {
                Attributes attributes = self->connection_->channel()->stat(path);
                reply(self->table_.node(path, attributes), name, std::nullopt);
            } catch (...) {
                reply(nullptr, std::nullopt, remoteError(std::current_exception()));
            }
        });
        return;
    }
    tasks::detach([self = shared_from_this(), directory = child->directory, typed = child->name,
                   path = child->path, name, reply] {
        try {
            auto channel = self->connection_->channel();
            std::string found = path;
            Attributes attributes;
            try {
                attributes = channel->stat(path);
            } catch (const StatusError& e) {
                // No file of exactly this name: it may be there in another normalisation form
                // (typed decomposed, stored composed). Only the listing knows the server's
                // spelling.
                if (e.code() != status::kNoSuchFile || !hasNonASCII(typed)) throw;
                auto listing = self->fetchListing(*channel, *directory);
                const DirEntry* entry = listing->find(typed);
                if (entry == nullptr) throw;
                found = Table::child(directory->path(), entry->filename);
                attributes =
                    Node::isSymbolicLinkMode(entry->attrs) ? channel->stat(found) : entry->attrs;
            }
            reply(self->table_.node(found, attributes), name, std::nullopt);
        } catch (...) {
            reply(nullptr, std::nullopt, remoteError(std::current_exception()));
        }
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
    tasks::detach([self = shared_from_this(), dir, cookie, verifier, attributes, packer, reply] {
        std::string path = dir->path();
        auto listing = dir->listing();
        std::shared_ptr<Client> channel;
        try {
            // A continuation with the verifier of the cached listing is served from it, whatever
            // its age; anything else fetches the directory anew.
            if (cookie == 0 || !listing || listing->generation != verifier) {
                channel = self->connection_->channel();
                listing = self->fetchListing(*channel, *dir);
            }
        } catch (...) {
            auto error = std::current_exception();
            moduleLog().error("Liste %{public}s fehlgeschlagen: %{public}s", path,
                              describeError(error));
            reply(verifier, remoteError(error));
            return;
        }
        // Links are shown as their targets. Their STATs go out together, a window ahead of the
        // entry being packed, on one channel: a lost connection fails the listing once instead
        // of reconnecting for every further link.
        const auto& entries = listing->entries;
        std::vector<std::uint64_t> links;
        for (std::uint64_t i = cookie; i < entries.size(); ++i) {
            if (Node::isSymbolicLinkMode(entries[i].attrs)) links.push_back(i);
        }
        std::map<std::uint64_t, Future<Attributes>> targets;
        std::size_t nextLink = 0;
        try {
            for (std::uint64_t i = cookie; i < entries.size(); ++i) {
                const DirEntry& entry = entries[i];
                std::string childPath = Table::child(path, entry.filename);
                Attributes a = entry.attrs;
                if (Node::isSymbolicLinkMode(a)) {
                    if (!channel) channel = self->connection_->channel();
                    for (; nextLink < links.size() && targets.size() < kLinkWindow; ++nextLink) {
                        targets.emplace(links[nextLink],
                                        channel->statAsync(
                                            Table::child(path, entries[links[nextLink]].filename)));
                    }
                    auto target = targets.extract(i);
                    try {
                        a = target.mapped().get();
                    } catch (const StatusError&) {
                        // The server answered for the target: it is missing, out of reach or a
                        // loop. The link is left out; the rest of the listing is fine.
                        continue;
                    }
                }
                NodePtr node = self->table_.node(childPath, a);
                fs::ItemAttributes itemAttributes = self->fsAttributes(*node);
                if (!packer->packEntry(fs::FileName::fromBytes(entry.filename),
                                       itemAttributes.type(), itemAttributes.fileID(), i + 1,
                                       attributes ? &itemAttributes : nullptr, node)) {
                    break;
                }
            }
        } catch (...) {
            auto error = std::current_exception();
            moduleLog().error("Liste %{public}s fehlgeschlagen: %{public}s", path,
                              describeError(error));
            reply(listing->generation, remoteError(error));
            return;
        }
        reply(listing->generation, std::nullopt);
    });
}

// ---- Create, remove, rename -------------------------------------------------------------------

void SFTPVolume::createItem(
    const fs::FileName& name, fs::ItemType type, const fs::ItemPtr& directory,
    fs::SetAttributesRequest& attributes,
    fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto child = childName(name, directory);
    if (!child) {
        reply(nullptr, std::nullopt, posixError(err::kEINVAL));
        return;
    }
    NodePtr dir = child->directory;
    std::string path = child->path;
    Attributes initial;
    if (attributes.isValid(fs::attr::kMode)) {
        initial.permissions = attributes.mode() & 07777;
        attributes.markConsumed(fs::attr::kMode);
    }
    tasks::detach([self = shared_from_this(), dir, path, type, initial, name, reply] {
        try {
            Attributes created;
            if (type == fs::ItemType::File) {
                // Exclusive create: an existing file is never touched. The handle stays open
                // for the first writes.
                created = self->connection_->createFile(path, initial);
                dir->clearListing();
            } else if (type == fs::ItemType::Directory) {
                auto channel = self->connection_->channel();
                channel->mkdir(path, initial);
                dir->clearListing();
                created = channel->stat(path);
            } else {
                reply(nullptr, std::nullopt, posixError(err::kENOTSUP));
                return;
            }
            reply(self->table_.node(path, created), name, std::nullopt);
        } catch (const StatusError&) {
            // The server refused. SFTP version 3 has no code for an existing name, so whether
            // the name exists decides; it does exist when the STAT finds it.
            auto refusal = std::current_exception();
            try {
                self->connection_->channel()->stat(path);
            } catch (...) {
                reply(nullptr, std::nullopt, remoteError(refusal));
                return;
            }
            // The name exists on the server, so a cached listing without it is out of date:
            // drop it, or the next lookup would still answer ENOENT (and open(O_CREAT) without
            // O_EXCL, which looks the name up after EEXIST, would fail).
            dir->clearListing();
            reply(nullptr, std::nullopt, posixError(err::kEEXIST));
        } catch (...) {
            // No answer from the server (the connection was lost): whether the file was made is
            // unknown, and it is certainly not someone else's. The error says so.
            reply(nullptr, std::nullopt, remoteError(std::current_exception()));
        }
    });
}

void SFTPVolume::removeItem(const fs::ItemPtr& item, const fs::FileName&,
                            const fs::ItemPtr& directory, fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    NodePtr dir = asNode(directory);
    if (!node || !dir) {
        reply(posixError(err::kENOENT));
        return;
    }
    tasks::detach([self = shared_from_this(), node, dir, reply] {
        std::string path = node->path();
        try {
            auto channel = self->connection_->channel();
            if (node->isDirectory()) {
                self->removeDirectory(*channel, path);
            } else {
                self->keepOpenData(*node);
                self->connection_->closeHandle(path);
                channel->remove(path);
            }
        } catch (...) {
            reply(remoteError(std::current_exception()));
            return;
        }
        dir->clearListing();
        self->table_.forget(path);
        reply(std::nullopt);
    });
}

void SFTPVolume::removeDirectory(Client& channel, const std::string& path) {
    try {
        channel.rmdir(path);
    } catch (const StatusError& e) {
        // OpenSSH answers a plain failure for a folder that still has entries; programs such
        // as rm -r and rmdir --ignore-fail-on-non-empty need ENOTEMPTY.
        if (e.code() == status::kFailure && hasEntries(channel, path)) {
            throw PosixError(err::kENOTEMPTY);
        }
        throw;
    }
}

bool SFTPVolume::hasEntries(Client& channel, const std::string& path) {
    try {
        std::string handle = channel.opendirAsync(path).get();
        bool found = false;
        try {
            while (auto batch = channel.readdirAsync(handle).get()) {
                found = std::any_of(batch->begin(), batch->end(), [](const DirEntry& e) {
                    return e.filename != "." && e.filename != "..";
                });
                if (found || batch->empty()) break;
            }
        } catch (const StatusError&) {
        }
        (void)channel.closeHandleAsync(handle);
        return found;
    } catch (const StatusError&) {
        return false;
    }
}

void SFTPVolume::keepOpenData(Node& node) {
    if (!node.isOpen() || node.isDirectory()) return;
    const std::string path = node.path();
    {
        std::lock_guard lock(unlinkedMutex_);
        if (unlinked_.count(node.id) != 0) return;
    }
    try {
        try {
            connection_->handle(path, true);
        } catch (const StatusError& e) {
            if (e.code() != status::kPermissionDenied) throw;
            connection_->handle(path, false);  // reading is all it allows
        }
    } catch (...) {
        // The data cannot be kept; the name goes all the same.
        moduleLog().debug("offene Datei %{public}s nicht gehalten: %{public}s", path,
                          describeError(std::current_exception()));
        return;
    }
    if (auto file = connection_->takeHandle(path)) {
        std::lock_guard lock(unlinkedMutex_);
        unlinked_[node.id] = std::move(*file);
    }
}

std::optional<OpenFile> SFTPVolume::unlinkedFile(const Node& node) const {
    std::lock_guard lock(unlinkedMutex_);
    auto it = unlinked_.find(node.id);
    if (it == unlinked_.end()) return std::nullopt;
    return it->second;
}

void SFTPVolume::closeUnlinked(const Node& node) {
    std::optional<OpenFile> file;
    {
        std::lock_guard lock(unlinkedMutex_);
        auto it = unlinked_.find(node.id);
        if (it == unlinked_.end()) return;
        file = std::move(it->second);
        unlinked_.erase(it);
    }
    // The server frees the file's data with the CLOSE.
    try {
        file->client->close(*file->file);
    } catch (...) {
    }
}

OpenFile SFTPVolume::fileFor(const Node& node, bool writable) {
    if (auto file = unlinkedFile(node)) return *file;
    return connection_->handle(node.path(), writable);
}

void SFTPVolume::renameItem(const fs::ItemPtr& item, const fs::ItemPtr& sourceDirectory,
                            const fs::FileName&, const fs::FileName& destinationName,
                            const fs::ItemPtr& destinationDirectory, const fs::ItemPtr& overItem,
                            fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto text = destinationName.string();
    NodePtr node = asNode(item);
    NodePtr source = asNode(sourceDirectory);
    NodePtr destination = asNode(destinationDirectory);
    if (!text || !node || !source || !destination) {
        reply(std::nullopt, posixError(err::kEINVAL));
        return;
    }
    std::string from = node->path();
    std::string to = Table::child(destination->path(), *text);
    NodePtr over = asNode(overItem);
    tasks::detach([self = shared_from_this(), node, source, destination, from, to, over,
                   destinationName, reply] {
        std::shared_ptr<Client> channel;
        try {
            channel = self->connection_->channel();
            // A file replaced while open keeps its data for those who have it open.
            if (over && !over->isDirectory()) self->keepOpenData(*over);
            channel->rename(from, to);
        } catch (...) {
            auto first = std::current_exception();
            if (!over || !channel) {
                reply(std::nullopt, remoteError(first));
                return;
            }
            // The server does not replace an existing name (SFTP v3 RENAME): take the old item
            // out of the way and rename again.
            if (auto error = self->replaceBy(*channel, *over, from, to)) {
                reply(std::nullopt, *error);
                return;
            }
        }
        self->connection_->renameHandle(from, to);
        self->table_.move(from, to);
        source->clearListing();
        destination->clearListing();
        reply(destinationName, std::nullopt);
    });
}

std::optional<fs::Error> SFTPVolume::replaceBy(Client& channel, const Node& over,
                                               const std::string& from, const std::string& to) {
    const std::string replaced = over.path();
    connection_->closeHandle(replaced);
    if (over.isDirectory()) {
        // RMDIR only removes an empty directory, so no content can be lost here; should the
        // second RENAME fail as well, the empty directory is made again with its permissions.
        try {
            removeDirectory(channel, replaced);
        } catch (...) {
            return remoteError(std::current_exception());
        }
        try {
            channel.rename(from, to);
        } catch (...) {
            auto error = std::current_exception();
            Attributes again;
            if (auto permissions = over.attributes().permissions) {
                again.permissions = *permissions & 07777;
            }
            try {
                channel.mkdir(replaced, again);
            } catch (...) {
                moduleLog().error(
                    "Umbenennen %{public}s: %{public}s nicht wiederhergestellt: "
                    "%{public}s",
                    to, replaced, describeError(std::current_exception()));
            }
            return remoteError(error);
        }
        table_.forget(replaced);
        return std::nullopt;
    }
    // A file is moved aside rather than removed, so that it can be put back when the second
    // RENAME fails too: a failed rename never costs the user the file it would have replaced.
    std::string aside =
        Table::child(Table::parentPath(replaced), ".veldrin-replaced-" + std::to_string(over.id) +
                                                      "-" + std::to_string(::getpid()));
    try {
        channel.rename(replaced, aside);
    } catch (...) {
        return remoteError(std::current_exception());
    }
    try {
        channel.rename(from, to);
    } catch (...) {
        auto error = std::current_exception();
        try {
            channel.rename(aside, replaced);
        } catch (...) {
            moduleLog().error("Umbenennen %{public}s: ersetzte Datei liegt unter %{public}s", to,
                              aside);
        }
        return remoteError(error);
    }
    table_.forget(replaced);
    try {
        channel.remove(aside);
    } catch (...) {
        moduleLog().error("Umbenennen %{public}s: %{public}s bleibt liegen: %{public}s", to, aside,
                          describeError(std::current_exception()));
    }
    return std::nullopt;
}

void SFTPVolume::createSymbolicLink(
    const fs::FileName&, const fs::ItemPtr&, fs::SetAttributesRequest&, const fs::FileName&,
    fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) {
    reply(nullptr, std::nullopt, posixError(err::kENOTSUP));
}

void SFTPVolume::createLink(const fs::ItemPtr&, const fs::FileName&, const fs::ItemPtr&,
                            fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    reply(std::nullopt, posixError(err::kENOTSUP));
}

void SFTPVolume::readSymbolicLink(const fs::ItemPtr&,
                                  fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    reply(std::nullopt, posixError(err::kEINVAL));
}

// ---- Open, read, write ------------------------------------------------------------------------

void SFTPVolume::openItem(const fs::ItemPtr& item, fs::OpenModes,
                          fs::Reply<fs::OptionalError> reply) {
    // Files are opened on the server at their first read or write (or kept open from their
    // creation).
    if (NodePtr node = asNode(item)) node->addOpen();
    reply(std::nullopt);
}

void SFTPVolume::closeItem(const fs::ItemPtr& item, fs::OpenModes modes,
                           fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (node) node->removeOpen();
    if (!node || modes != 0) {
        reply(std::nullopt);
        return;
    }
    tasks::detach([self = shared_from_this(), node, reply] {
        self->closeUnlinked(*node);
        self->connection_->closeHandle(node->path());
        reply(std::nullopt);
    });
}

void SFTPVolume::read(const fs::ItemPtr& item, std::int64_t offset, std::int64_t length,
                      std::shared_ptr<fs::MutableFileDataBuffer> buffer,
                      fs::Reply<std::size_t, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(0, posixError(err::kENOENT));
        return;
    }
    tasks::detach([self = shared_from_this(), node, offset, length, buffer, reply] {
        std::string path = node->path();
        try {
            // Requests on the file go to the channel it was opened on.
            OpenFile open = self->fileFor(*node, false);
            std::uint8_t* out = buffer->bytes();
            const std::size_t space = buffer->length();
            std::size_t copied = 0;
            const std::uint64_t want = length > 0 ? static_cast<std::uint64_t>(length) : 0;
            std::uint64_t got = 0;
            int reopened = 0;
            bool atEnd = false;
            while (got < want && !atEnd) {
                // One round: the rest of the range as READs sent together, taken in order. A
                // short answer ends the round and the next one asks again from there; an empty
                // answer is the end of the file.
                struct Piece {
                    std::uint64_t at;
                    std::uint32_t length;
                    Future<std::vector<std::uint8_t>> data;
                };
                std::vector<Piece> pieces;
                for (std::uint64_t at = got; at < want && pieces.size() < kReadPieces;) {
                    auto ask =
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(want - at, kReadPiece));
                    pieces.push_back(
                        Piece{at, ask,
                              open.client->readAsync(
                                  *open.file, static_cast<std::uint64_t>(offset) + at, ask)});
                    at += ask;
                }
                std::exception_ptr error;
                bool roundEnded = false;
                for (auto& piece : pieces) {
                    std::vector<std::uint8_t> data;
                    try {
                        data = piece.data.get();
                    } catch (...) {
                        if (!error) error = std::current_exception();
                        continue;
                    }
                    if (roundEnded || error) continue;  // only drained
                    if (data.empty()) {
                        atEnd = true;
                        roundEnded = true;
                        continue;
                    }
                    std::size_t n = std::min(data.size(), space - copied);
                    std::memcpy(out + copied, data.data(), n);
                    copied += n;
                    got += data.size();
                    if (data.size() < piece.length) {
                        roundEnded = true;
                        // A short answer that reaches the size the host was given is the end of
                        // the file: asking again would only hear so. (Had the file grown on the
                        // server, the host could not show more than that size anyway.)
                        auto cachedSize = node->attributes().size;
                        if (cachedSize && static_cast<std::uint64_t>(offset) + got >= *cachedSize) {
                            atEnd = true;
                        }
                    }
                }
                if (error) {
                    // A write that needs the path open for writing closes the read-only file
                    // this read was using (the connection keeps one file per path). The file
                    // itself is fine: go on with the one that is open for the path now.
                    if (open.file->isActive() || ++reopened > 3) std::rethrow_exception(error);
                    open = self->fileFor(*node, false);
                }
            }
            reply(copied, std::nullopt);
        } catch (...) {
            auto error = std::current_exception();
            moduleLog().error("Lesen %{public}s: %{public}s", path, describeError(error));
            reply(0, remoteError(error));
        }
    });
}

void SFTPVolume::write(std::vector<std::uint8_t> contents, const fs::ItemPtr& item,
                       std::int64_t offset, fs::Reply<std::size_t, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(0, posixError(err::kENOENT));
        return;
    }
    tasks::detach([self = shared_from_this(), node, offset, contents = std::move(contents), reply] {
        std::string path = node->path();
        try {
            OpenFile open = self->fileFor(*node, true);
            // The 32000-byte pieces go out together rather than one round trip each; the reply
            // still waits until the server has answered every one of them.
            open.client->writePipelined(*open.file, static_cast<std::uint64_t>(offset),
                                        contents.data(), contents.size());
        } catch (...) {
            auto error = std::current_exception();
            moduleLog().error("Schreiben %{public}s: %{public}s", path, describeError(error));
            reply(0, remoteError(error));
            return;
        }
        if (node->growSize(static_cast<std::uint64_t>(offset) + contents.size())) {
            self->clearListingAbove(path);
        }
        reply(contents.size(), std::nullopt);
    });
}

// ---- Extended attributes ----------------------------------------------------------------------

void SFTPVolume::getXattr(
    const fs::FileName& name, const fs::ItemPtr& item,
    fs::Reply<std::optional<std::vector<std::uint8_t>>, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    auto text = name.string();
    if (!node || !text) {
        reply(std::nullopt, posixError(err::kENOATTR));
        return;
    }
    auto value = table_.xattr(node->path(), *text);
    if (!value) {
        reply(std::nullopt, posixError(err::kENOATTR));
        return;
    }
    reply(std::move(value), std::nullopt);
}

void SFTPVolume::setXattr(const fs::FileName& name, std::optional<std::vector<std::uint8_t>> value,
                          const fs::ItemPtr& item, fs::SetXattrPolicy policy,
                          fs::Reply<fs::OptionalError> reply) {
    auto text = name.string();
    NodePtr node = asNode(item);
    if (!text || !node) {
        reply(posixError(err::kEINVAL));
        return;
    }
    int code = table_.setXattr(node->path(), *text, std::move(value), policy);
    if (code != 0) {
        reply(posixError(code));
        return;
    }
    reply(std::nullopt);
}

void SFTPVolume::listXattrs(
    const fs::ItemPtr& item,
    fs::Reply<std::optional<std::vector<fs::FileName>>, fs::OptionalError> reply) {
    std::vector<fs::FileName> names;
    if (NodePtr node = asNode(item)) {
        for (const auto& n : table_.xattrNames(node->path())) {
            names.push_back(fs::FileName::fromString(n));
        }
    }
    reply(std::move(names), std::nullopt);
}

}  // namespace veldrin::sftp
