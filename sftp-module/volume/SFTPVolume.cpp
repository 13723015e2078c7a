#include "sftp-module/volume/SFTPVolume.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/errors/Errno.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/volume/VolumeTasks.h"

namespace veldrin::sftp {

using namespace volume;

namespace {

using Clock = std::chrono::steady_clock;

// Widened to signed 64 bits, so a wire value of 2147483648 (in 2038) stays positive.
fs::Timespec timespecOf(std::uint32_t seconds) {
    return {static_cast<std::int64_t>(seconds), 0};
}

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Limits a time to what the wire's unsigned 32 bits can hold. A plain cast would wrap instead: -1,
// a second before 1970, would become 4294967295, in the year 2106.
std::uint32_t clampToWireSeconds(std::int64_t seconds) {
    if (seconds < 0) return 0;
    if (seconds > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(seconds);
}

// Translates the host's request into one SFTP attribute set without asking the server, and marks
// what it has dealt with as consumed in the request. `cachedTimes` is (access, modify); `now`
// counts only when a modification time is needed and neither the request nor the cache has one.
Attributes attributesForChange(
    fs::SetAttributesRequest& request,
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& cachedTimes, std::int64_t now) {
    Attributes change;
    if (request.isValid(fs::attr::kSize)) {
        change.size = request.size();
        request.markConsumed(fs::attr::kSize);
    }
    if (request.isValid(fs::attr::kMode)) {
        // Only the permission bits and setuid, setgid and sticky go out: 0100644 is sent as 0644,
        // without the file type.
        change.permissions = request.mode() & 07777;
        request.markConsumed(fs::attr::kMode);
    }
    bool modify = request.isValid(fs::attr::kModifyTime);
    bool access = request.isValid(fs::attr::kAccessTime);
    // The wire carries both times or neither, so the one not asked for is filled in. With (100,
    // 200) cached, a request for access time 500 sends (500, 200). With nothing cached, a request
    // for modification time 300 alone sends (300, 300).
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
    // Flags and the other times are accepted and have no effect. The owner is the volume's to
    // decide (ownerForChange).
    request.markConsumed(fs::attr::kFlags | fs::attr::kChangeTime | fs::attr::kBirthTime |
                         fs::attr::kBackupTime | fs::attr::kAddedTime);
    return change;
}

// Shows the login's own files as the mounting user's. With login 1001 and local user 501, a server
// owner of 1001 is shown as 501, while 0 stays 0. If the owner or the login is not known, the
// local user is shown.
std::uint32_t OwnerMap::shownUID(const Attributes& a) const {
    if (!a.uidGid || !login || a.uidGid->first == login->first) return localUID;
    return a.uidGid->first;
}

std::uint32_t OwnerMap::shownGID(const Attributes& a) const {
    if (!a.uidGid || !login || a.uidGid->second == login->second) return localGID;
    return a.uidGid->second;
}

// The way back for a change of owner: 501 becomes 1001 in the same example, and other numbers pass
// unchanged. Absent when the login's numbers are unknown, because the local number then has no
// counterpart on the server.
std::optional<std::uint32_t> OwnerMap::serverUID(std::uint32_t shown) const {
    if (!login) return std::nullopt;
    return shown == localUID ? login->first : shown;
}

std::optional<std::uint32_t> OwnerMap::serverGID(std::uint32_t shown) const {
    if (!login) return std::nullopt;
    return shown == localGID ? login->second : shown;
}

namespace {

// The components of an absolute path, without empty ones and ".".
std::vector<std::string_view> componentsOf(std::string_view path) {
    // The parts are views into the caller's string, which has to outlive them. ".." is kept as a
    // component like the others; nothing is resolved here.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

}  // namespace

// The host would look up an absolute target in its own file tree, not below the mount. So a target
// inside the mounted folder is rewritten relative to the link's folder: with root /srv, the link
// /srv/a/b/l to /srv/a/c/x reads "../c/x". Relative targets and those outside the root are
// returned unchanged.
std::string targetForHost(const std::string& target, const std::string& linkPath,
                          const std::string& rootPath) {
    if (target.empty() || target.front() != '/' || rootPath.empty() || rootPath.front() != '/') {
        return target;
    }
    auto root = componentsOf(rootPath);
    auto to = componentsOf(target);
    // Kept in a variable because `from` holds views into it; a temporary would be gone before the
    // loops below.
    const std::string folder = Table::parentPath(linkPath);
    auto from = componentsOf(folder);
    // Compares whole components, so /srv/data is not taken to be inside /srv/da. A root of "/" has
    // no components and contains every absolute path.
    auto inside = [&](const std::vector<std::string_view>& parts) {
        return parts.size() >= root.size() && std::equal(root.begin(), root.end(), parts.begin());
    };
    if (!inside(to) || !inside(from)) return target;
    // Both paths have just been found to begin with the root, so the search for the common part
    // starts behind it.
    std::size_t common = root.size();
    while (common < to.size() && common < from.size() && to[common] == from[common]) ++common;
    std::string relative;
    for (std::size_t i = common; i < from.size(); ++i) relative += relative.empty() ? ".." : "/..";
    for (std::size_t i = common; i < to.size(); ++i) {
        if (!relative.empty()) relative += '/';
        relative += to[i];
    }
    // A trailing slash asks for a folder; it stays.
    if (target.size() > 1 && target.back() == '/' && !relative.empty()) relative += '/';
    // Nothing is left when the link points at the folder it lies in.
    return relative.empty() ? "." : relative;
}

SFTPVolume::SFTPVolume(std::shared_ptr<Connection> connection, std::string rootPath,
                       fs::FileName name)
    : fs::Volume(std::move(name)),
      connection_(std::move(connection)),
      openFiles_(connection_,
                 [this](fs::ItemID id) -> std::function<void()> {
                     // Lost writes may have grown the cached size beyond what the server has:
                     // the next attributes come from the server, and the kernel is made to ask
                     // for them (else it would show zeros where the lost bytes were).
                     return [weak = weak_from_this(), id] {
                         auto self = weak.lock();
                         if (!self) return;
                         if (NodePtr lost = self->table_.nodeForID(id)) lost->doubtSize();
                         self->invalidateItem(id);
                     };
                 }),
      rootPath_(std::move(rootPath)) {}

// Returns a copy taken under the lock, since activation may replace the path while other tasks use
// it.
std::string SFTPVolume::rootPath() const {
    std::lock_guard lock(mutex_);
    return rootPath_;
}

void SFTPVolume::setRootPath(std::string path) {
    std::lock_guard lock(mutex_);
    rootPath_ = std::move(path);
}

void SFTPVolume::attributesChangedAbove(const Node& node, const std::string& path,
                                        const Attributes& attributes) {
    // An item whose name went (removed, or replaced by a rename) while it is open keeps its
    // path and is still written and changed through its open file: its changes are not the
    // name's any more, and entering them would bring the removed name back into the listing.
    if (table_.idForPath(path) != node.id) return;
    if (auto id = table_.idForPath(Table::parentPath(path))) {
        if (NodePtr parent = table_.nodeForID(*id)) {
            nameChanged(*parent, path.substr(path.rfind('/') + 1), &attributes);
        }
    }
}

void SFTPVolume::nameGoneAbove(const std::string& path) {
    if (auto id = table_.idForPath(Table::parentPath(path))) {
        if (NodePtr parent = table_.nodeForID(*id)) {
            nameChanged(*parent, path.substr(path.rfind('/') + 1), nullptr);
        }
    }
}

std::shared_ptr<ListingAhead> SFTPVolume::listingAhead() const {
    std::lock_guard lock(mutex_);
    return ahead_;
}

std::shared_ptr<FilesAhead> SFTPVolume::filesAhead() const {
    std::lock_guard lock(mutex_);
    return filesAhead_;
}

NodePtr SFTPVolume::root() const {
    std::lock_guard lock(mutex_);
    return root_;
}

OwnerMap SFTPVolume::owners() const {
    std::lock_guard lock(mutex_);
    return owners_;
}

// The root is followed if it is a symbolic link, because the mount shows the folder behind it. For
// other items LSTAT describes the link itself; STAT would make links look like their targets.
Future<Attributes> SFTPVolume::currentAttributes(Client& channel, const Node& node,
                                                 const std::string& path) const {
    if (node.id == fs::kRootDirectoryItemID) return channel.statAsync(path);
    return channel.lstatAsync(path);
}

// ---- Description ------------------------------------------------------------------------------

fs::VolumeSupportedCapabilities SFTPVolume::supportedVolumeCapabilities() const {
    fs::VolumeSupportedCapabilities caps;
    caps.supports64BitObjectIDs = true;
    caps.supportsHiddenFiles = true;
    // Sizes and free space come from the server when it can tell them.
    std::shared_ptr<Client> channel = connection_->sftp();
    // Without a channel, as before activation, the answer is that sizes are not supported.
    caps.doesNotSupportVolumeSizes = !(channel && channel->offersStatvfs());
    caps.caseFormat = fs::CaseFormat::Sensitive;
    return caps;
}

// Fixed values that need no server; they are also the starting point and the fallback of
// fetchVolumeStatistics.
fs::StatFSResult SFTPVolume::volumeStatistics() const {
    fs::StatFSResult result;
    result.fileSystemTypeName = "veldrinsftp";
    result.blockSize = 4096;
    result.ioSize = 1048576;
    return result;
}

// Never reports an error: without a usable answer from the server, the host gets the fixed values.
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
            // With no unit the counts mean nothing, so the fixed values stay as a whole instead of
            // being mixed with the server's.
            if (unit != 0) {
                result.blockSize = unit;
                result.totalBlocks = st.blocks;
                result.freeBlocks = st.freeBlocks;
                result.availableBlocks = st.availableBlocks;
                // The counts are unsigned; a server that reports more free blocks than blocks
                // would otherwise give a huge number in use.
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
    runTask(reply, [self = shared_from_this(), reply] {
        self->connection_->connect();
        std::string path = self->rootPath();
        Attributes attributes;
        OwnerMap owners{std::nullopt, static_cast<std::uint32_t>(::getuid()),
                        static_cast<std::uint32_t>(::getgid())};
        try {
            // Only an empty path or "/~" means the home directory; /~/x is taken literally.
            auto channel = self->connection_->channel();
            // The home folder belongs to the login: its owner is the login's own user and group
            // on the server. Asked together with the rest, so it costs no round trip.
            auto home = channel->statAsync(".");
            if (path.empty() || path == "/~") {
                path = channel->realpath(".");
                self->setRootPath(path);
            }
            attributes = channel->stat(path);
            try {
                owners.login = home.get().uidGid;
            } catch (const StatusError&) {
                // No home folder: every item is shown as the mounting user's.
            }
        } catch (...) {
            // A failed activation leaves no session open; the next activation connects anew.
            self->connection_->close();
            throw;
        }
        auto root = std::make_shared<Node>(fs::kRootDirectoryItemID,
                                           Node::State{path, attributes, nullptr});
        // The listings ahead run on a pool of their own, so that they never take the workers
        // the host's requests need; they hold the volume only while they list. The pool lives
        // as long as the process (its threads end when idle).
        static tasks::TaskPool* const aheadPool = new tasks::TaskPool(kListingsAhead);
        ListingAhead::Limits limits;
        limits.concurrent = kListingsAhead;
        limits.freshness = kListingFreshness;
        auto ahead = std::make_shared<ListingAhead>(
            [weak = std::weak_ptr<SFTPVolume>(self)](const std::string& folder,
                                                     std::size_t maxEntries) {
                auto volume = weak.lock();
                if (!volume) throw PosixError(err::kEHOSTDOWN);
                return volume->listFolder(*volume->connection_->channel(), folder, maxEntries,
                                          false);
            },
            [](std::function<void()> work) { aheadPool->run(std::move(work)); },
            [weak = std::weak_ptr<SFTPVolume>(self)](const std::string& folder) {
                auto volume = weak.lock();
                return volume && volume->hasFreshListing(folder);
            },
            limits);
        // Files fetched ahead have a pool of their own too, for the same reason.
        static tasks::TaskPool* const filesPool = new tasks::TaskPool(kFetchesAhead);
        auto files = std::make_shared<FilesAhead>(
            [connection = self->connection_] { return connection->fileChannel(); },
            [weak = std::weak_ptr<SFTPVolume>(self)](const std::string& file) {
                auto volume = weak.lock();
                return !volume || volume->holdsOpen(file);
            },
            [](std::function<void()> work) { filesPool->run(std::move(work)); });
        {
            std::lock_guard lock(self->mutex_);
            self->root_ = root;
            self->owners_ = owners;
            self->ahead_ = std::move(ahead);
            self->filesAhead_ = std::move(files);
        }
        self->table_.setRoot(root);
        reply(root, std::nullopt);
    });
}

void SFTPVolume::deactivate(const fs::TaskOptions&, fs::Reply<fs::OptionalError> reply) {
    tasks::detach([self = shared_from_this(), reply] {
        self->openFiles_.closeUnlinkedFiles();
        // Nothing more is listed ahead, which would connect again; the listings on their way end
        // with the session (their runners live as long as the process, and must be done before
        // it ends).
        auto ahead = self->listingAhead();
        if (ahead) ahead->stop(std::chrono::milliseconds(0));
        // The path's files, then the session.
        self->connection_->close();
        if (ahead && !ahead->stop(kListingsAheadEnd)) {
            moduleLog().error("Vorauslisten laufen noch beim Aushaengen");
        }
        reply(std::nullopt);
    });
}

// Mounting and unmounting have no work of their own: activate has already connected, and
// deactivate ends the session.
void SFTPVolume::mount(const fs::TaskOptions&, fs::Reply<fs::OptionalError> reply) {
    reply(std::nullopt);
}

void SFTPVolume::unmount(fs::Reply<> reply) {
    reply();
}

void SFTPVolume::synchronize(int, fs::Reply<fs::OptionalError> reply) {
    std::vector<std::shared_ptr<OpenFiles::FileData>> files = openFiles_.withPendingWrites();
    if (files.empty()) {
        reply(std::nullopt);
        return;
    }
    runTask(reply, [files = std::move(files), reply] {
        // Every file is waited for; the first failure is the answer.
        std::exception_ptr first;
        for (const auto& data : files) {
            try {
                data->writes.settle();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
        reply(std::nullopt);
    });
}

void SFTPVolume::reclaimItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node || node == root()) {
        reply(std::nullopt);
        return;
    }
    std::string path = node->path();
    const bool named = table_.idForPath(path) == node->id;
    table_.reclaim(node);
    tasks::detach([self = shared_from_this(), node, path, named, reply] {
        self->openFiles_.reclaimed(*node, path, named);
        reply(std::nullopt);
    });
}

// ---- Attributes -------------------------------------------------------------------------------

fs::ItemAttributes SFTPVolume::fsAttributes(const Node& node) const {
    // One copy serves all fields, so that they describe the same state even if another task
    // replaces the node's attributes meanwhile.
    Attributes a = node.attributes();
    fs::ItemAttributes out;
    // The host's mode is 16 bits wide; the server's permissions may carry more.
    std::uint32_t mode = a.permissions ? (*a.permissions & 0xFFFF) : (S_IFREG | 0644);
    // What is neither folder nor link, a socket or device for example, is presented as a file,
    // though its mode keeps the type bits. Without permissions from the server the item counts as
    // a regular file with 0644.
    fs::ItemType type = fs::ItemType::File;
    if ((mode & S_IFMT) == S_IFDIR) type = fs::ItemType::Directory;
    if ((mode & S_IFMT) == S_IFLNK) type = fs::ItemType::SymbolicLink;
    out.setMode(mode);
    out.setType(type);
    // The server's link count is not among the attributes kept here, so a conventional number
    // stands for it.
    out.setLinkCount(type == fs::ItemType::Directory ? 2 : 1);
    OwnerMap ids = owners();
    out.setUID(ids.shownUID(a));
    out.setGID(ids.shownGID(a));
    std::uint64_t size = a.size.value_or(0);
    out.setSize(size);
    out.setAllocSize(size);
    out.setFileID(node.id);
    NodePtr rootNode = root();
    out.setParentID(table_.parentID(node, rootNode.get()));
    // Only access and modification time are known, so the latter also serves as change and birth
    // time: (100, 200) gives access 100 and 200 for the other three. With no times all four are
    // zero.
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
    if (auto data = openFiles_.existingData(*node)) data->writes.poll();
    if (!node->sizeInDoubt()) {
        reply(fsAttributes(*node), std::nullopt);
        return;
    }
    runTask(reply, [self = shared_from_this(), node, reply] {
        const std::string path = node->path();
        // Trusted from here on unless another loss comes in meanwhile.
        node->trustSize();
        try {
            if (auto file = self->openFiles_.unlinkedFile(*node)) {
                self->openFiles_.orderBefore(*node, file->client.get());
                node->setAttributes(file->client->fstatAsync(*file->file).get());
            } else {
                auto channel = self->connection_->channel();
                // Writes on the file's channels are answered before the name's channel asks.
                self->openFiles_.orderBefore(*node, channel.get());
                node->setAttributes(self->currentAttributes(*channel, *node, path).get());
            }
        } catch (...) {
            node->doubtSize();
            throw;
        }
        reply(self->fsAttributes(*node), std::nullopt);
    });
}

void SFTPVolume::setAttributes(
    fs::SetAttributesRequest& request, const fs::ItemPtr& item,
    fs::Reply<std::optional<fs::ItemAttributes>, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(std::nullopt, posixError(err::kENOENT));
        return;
    }
    const Attributes cached = node->attributes();
    Attributes change = attributesForChange(request, cached.times, nowSeconds());
    try {
        change.uidGid = ownerForChange(request, cached);
    } catch (const PosixError& e) {
        reply(std::nullopt, posixError(e.code()));
        return;
    }
    const bool sendsChange = change.size || change.permissions || change.times || change.uidGid;
    const bool isLink = Node::isSymbolicLinkMode(cached);
    // The server's login owns the item: its mode and times are the login's to change.
    const OwnerMap ids = owners();
    const bool ownItem = ids.login && cached.uidGid && cached.uidGid->first == ids.login->first;
    if (!sendsChange && !node->sizeInDoubt()) {
        // Nothing to change (tar's chown to the owner the file has): the item is as cached, and
        // asking the server for it again would cost a round trip per file.
        reply(fsAttributes(*node), std::nullopt);
        return;
    }
    runTask(reply, [self = shared_from_this(), node, change, sendsChange, isLink, ownItem, reply] {
        std::string path = node->path();
        if (auto files = self->filesAhead()) files->forget(path);
        // Nothing read ahead from before a truncation may be served after it: dropped before
        // the SETSTAT, and again once it is on the channel (a concurrent read may have asked
        // ahead in between).
        auto dropReadAheadAgain = [&] {
            if (auto data = self->openFiles_.existingData(*node)) data->readAhead.drop();
        };
        // The truncation goes after the writes so far: the size it gives back stands, however
        // far they reached.
        auto truncating = [&] {
            if (auto data = self->openFiles_.existingData(*node)) data->writes.truncated();
        };
        // A change of mode or times of a file of the login's, open for writing (tar sets them
        // on the open file right before closing it): it goes behind the writes on the file's
        // handle and is answered now with what it sets; a failure (the connection lost) reaches
        // the next write, fsync and close like a failed write (WriteBehind::change). The server
        // refuses neither to a file's owner. A change of owner, which a server refuses often, a
        // change of another's file and a truncation are answered by the server as before.
        if (!change.size && !change.uidGid && !isLink && ownItem) {
            if (auto file = self->openFiles_.writingFile(*node)) {
                self->openFiles_.data(*node)->writes.change(*file, change);
                Attributes now = node->attributes();
                WriteBehind::putModeAndTimes(now, change);
                node->setAttributes(now);
                self->attributesChangedAbove(*node, path, now);
                reply(self->fsAttributes(*node), std::nullopt);
                return;
            }
        }
        if (change.size) dropReadAheadAgain();
        // The change and the STAT that reads back its result go out together: the server
        // carries them out in order, so one round trip does both.
        if (auto file = self->openFiles_.unlinkedFile(*node)) {
            // The name is gone (and may belong to another file by now): the change goes to the
            // open file.
            Future<void> changed;
            // After the writes made before it (a truncation, times set after writing).
            self->openFiles_.orderBefore(*node, file->client.get());
            if (change.size) truncating();
            if (sendsChange) changed = file->client->fsetstatAsync(*file->file, change);
            auto attributes = file->client->fstatAsync(*file->file);
            if (change.size) dropReadAheadAgain();
            if (changed.valid()) changed.get();
            node->setAttributes(attributes.get());
        } else {
            auto channel = self->connection_->channel();
            // The file's writes go over its own channels: a truncation, or times set after
            // writing, must come after them.
            self->openFiles_.orderBefore(*node, channel.get());
            if (change.size) truncating();
            Future<void> changed;
            if (sendsChange && isLink) {
                // A change of a link itself (touch -h, chown -h, rsync's times of a link): a
                // SETSTAT would change the target instead.
                if (!channel->offersLsetstat()) throw PosixError(err::kENOTSUP);
                changed = channel->lsetstatAsync(path, change);
            } else if (sendsChange) {
                changed = channel->setstatAsync(path, change);
            }
            auto attributes = self->currentAttributes(*channel, *node, path);
            if (change.size) dropReadAheadAgain();
            try {
                if (changed.valid()) changed.get();
            } catch (const StatusError& e) {
                // The name is gone on the server (another client removed it): a listing that
                // still has it must not hand it out again.
                if (e.code() == status::kNoSuchFile) self->nameGoneAbove(path);
                // chown(2) answers a change of owner that is not allowed with EPERM.
                if (change.uidGid) throw PosixError(err::kEPERM);
                throw;
            }
            node->setAttributes(attributes.get());
            self->attributesChangedAbove(*node, path, node->attributes());
        }
        // A server may take a change of owner without making it: that is no success either.
        if (change.uidGid && node->attributes().uidGid != change.uidGid) {
            throw PosixError(err::kEPERM);
        }
        reply(self->fsAttributes(*node), std::nullopt);
    });
}

// Works out the pair to send, or absent when nothing would change. With login (1001, 1001), local
// (501, 20) and a file of the login, a change to user 501 maps to 1001 and sends nothing, while a
// change to group 50 sends (1001, 50).
std::optional<std::pair<std::uint32_t, std::uint32_t>> SFTPVolume::ownerForChange(
    fs::SetAttributesRequest& request, const Attributes& cached) const {
    const bool user = request.isValid(fs::attr::kUID);
    const bool group = request.isValid(fs::attr::kGID);
    // Marked even when the change is then refused; the refusal is reported as an error, not as an
    // attribute left over.
    request.markConsumed(fs::attr::kUID | fs::attr::kGID);
    if (!user && !group) return std::nullopt;
    OwnerMap ids = owners();
    // SFTP sets user and group together: the one not asked for stays as it is.
    std::optional<std::uint32_t> uid =
        user ? ids.serverUID(request.uid())
             : (cached.uidGid ? std::optional(cached.uidGid->first) : std::nullopt);
    std::optional<std::uint32_t> gid =
        group ? ids.serverGID(request.gid())
              : (cached.uidGid ? std::optional(cached.uidGid->second) : std::nullopt);
    if (!uid || !gid) {
        // The server's numbers are not known: only "no change" can be answered truthfully.
        bool same = (!user || request.uid() == ids.shownUID(cached)) &&
                    (!group || request.gid() == ids.shownGID(cached));
        if (same) return std::nullopt;
        throw PosixError(err::kEPERM);
    }
    auto wanted = std::make_pair(*uid, *gid);
    // An unknown cached owner equals no pair, so in that case the change is sent.
    if (cached.uidGid == wanted) return std::nullopt;
    return wanted;
}

void SFTPVolume::readSymbolicLink(const fs::ItemPtr& item,
                                  fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(std::nullopt, posixError(err::kENOENT));
        return;
    }
    if (!Node::isSymbolicLinkMode(node->attributes())) {
        reply(std::nullopt, posixError(err::kEINVAL));
        return;
    }
    const std::string path = node->path();
    // The target asked for with the link's listing, when that is recent.
    std::optional<Future<std::string>> kept = linkTargets_.take(path);
    runTask(reply, [self = shared_from_this(), path, kept = std::move(kept), reply]() mutable {
        std::optional<std::string> target;
        if (kept) {
            try {
                target = kept->get();
            } catch (...) {
                // Gone or changed since, or the request lost: asked again, as it is now.
            }
        }
        if (!target) target = self->connection_->channel()->readlinkAsync(path).get();
        reply(fs::FileName::fromBytes(targetForHost(*target, path, self->rootPath())),
              std::nullopt);
    });
}

}  // namespace veldrin::sftp
