#include "sftp-module/volume/SFTPVolume.h"

#include <unistd.h>

#include <chrono>
#include <limits>

#include "platform/errors/Errno.h"
#include "sftp-module/volume/VolumeTasks.h"

namespace veldrin::sftp {

using namespace volume;

namespace {

using Clock = std::chrono::steady_clock;

fs::Timespec timespecOf(std::uint32_t seconds) {
    return {static_cast<std::int64_t>(seconds), 0};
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
    runTask(reply, [self = shared_from_this(), reply] {
        self->connection_->connect();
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
            self->connection_->close();
            throw;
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

void SFTPVolume::synchronize(int, fs::Reply<fs::OptionalError> reply) {
    std::vector<std::shared_ptr<FileData>> files;
    {
        std::lock_guard lock(fileDataMutex_);
        for (const auto& [id, data] : fileData_) {
            if (data->writes.pending()) files.push_back(data);
        }
    }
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
    if (auto data = existingFileData(*node)) data->writes.poll();
    if (!node->sizeInDoubt()) {
        reply(fsAttributes(*node), std::nullopt);
        return;
    }
    runTask(reply, [self = shared_from_this(), node, reply] {
        const std::string path = node->path();
        // Trusted from here on unless another loss comes in meanwhile.
        node->trustSize();
        try {
            if (auto file = self->unlinkedFile(*node)) {
                node->setAttributes(file->client->fstatAsync(*file->file).get());
            } else {
                node->setAttributes(self->connection_->channel()->stat(path));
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
    Attributes change = attributesForChange(request, node->attributes().times, nowSeconds());
    bool sendsChange = change.size || change.permissions || change.times;
    runTask(reply, [self = shared_from_this(), node, change, sendsChange, reply] {
        std::string path = node->path();
        // Nothing read ahead from before a truncation may be served after it: dropped before
        // the SETSTAT, and again once it is on the channel (a concurrent read may have asked
        // ahead in between).
        auto dropReadAheadAgain = [&] {
            if (auto data = self->existingFileData(*node)) data->readAhead.drop();
        };
        if (change.size) dropReadAheadAgain();
        // The change and the STAT that reads back its result go out together: the server
        // carries them out in order, so one round trip does both.
        if (auto file = self->unlinkedFile(*node)) {
            // The name is gone (and may belong to another file by now): the change goes to the
            // open file.
            Future<void> changed;
            if (sendsChange) changed = file->client->fsetstatAsync(*file->file, change);
            auto attributes = file->client->fstatAsync(*file->file);
            if (change.size) dropReadAheadAgain();
            if (changed.valid()) changed.get();
            node->setAttributes(attributes.get());
        } else {
            auto channel = self->connection_->channel();
            Future<void> changed;
            if (sendsChange) changed = channel->setstatAsync(path, change);
            auto attributes = channel->statAsync(path);
            if (change.size) dropReadAheadAgain();
            if (changed.valid()) changed.get();
            node->setAttributes(attributes.get());
            self->clearListingAbove(path);
        }
        reply(self->fsAttributes(*node), std::nullopt);
    });
}

void SFTPVolume::readSymbolicLink(const fs::ItemPtr&,
                                  fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    reply(std::nullopt, posixError(err::kEINVAL));
}

}  // namespace veldrin::sftp
