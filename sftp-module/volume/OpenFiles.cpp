#include "sftp-module/volume/OpenFiles.h"

#include <exception>
#include <utility>

#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/sftp/Errors.h"

namespace veldrin::sftp {

OpenFiles::OpenFiles(std::shared_ptr<Connection> connection, LostWrites lostWrites)
    : connection_(std::move(connection)), lostWrites_(std::move(lostWrites)) {}

// ---- The host's opens and closes ----------------------------------------------------------------

void OpenFiles::opened(Node& node) {
    node.addOpen();
    // Writes lost since the last look are found now, so that the kernel asks for the size again
    // before this descriptor reads.
    if (auto data = existingData(node)) data->writes.poll();
}

bool OpenFiles::closed(Node& node) {
    node.removeOpen();
    return node.isOpen();
}

void OpenFiles::closeIfLast(const Node& node, bool named) {
    // The host counts opens per kernel node; more than one kernel node may stand for this item
    // (looked up again after a reconnection), so the item's own count decides whether this was
    // its last close: a failure owed to a descriptor still open must stay.
    if (node.isOpen()) return;
    if (auto data = existingData(node)) {
        // Normally the close's flush has waited for these already; a failure left over has no
        // program to go to any more, so it is logged.
        try {
            data->writes.finish();
        } catch (...) {
            moduleLog().error("Schreiben %{public}s: %{public}s", node.path(),
                              describeError(std::current_exception()));
        }
        forgetData(node);
    }
    closeUnlinked(node);
    if (named) connection_->closeHandle(node.path());
}

void OpenFiles::reclaimed(const Node& node, const std::string& path, bool named) {
    closeUnlinked(node);
    if (named) connection_->closeHandle(path);
}

// ---- The remote file for a request -------------------------------------------------------------

Attributes OpenFiles::create(const std::string& path, const Attributes& initial) {
    return connection_->createFile(path, initial);
}

OpenFile OpenFiles::fileFor(const Node& node, bool writable) {
    if (auto file = unlinkedFile(node)) return *file;
    return connection_->handle(node.path(), writable);
}

std::vector<OpenFile> OpenFiles::writeFilesFor(const Node& node, std::uint64_t end) {
    if (auto file = unlinkedFile(node)) return {*file};
    // Once spread, every later write of the file is too: the bytes of a stripe must keep to one
    // channel whatever the size of the write.
    if (end <= kSpreadFrom && connection_->openLanes(node.path()).size() <= 1) {
        return {connection_->handle(node.path(), true)};
    }
    return connection_->writeLanes(node.path());
}

std::optional<OpenFile> OpenFiles::writingFile(const Node& node) {
    if (!node.isOpen()) return std::nullopt;
    if (auto file = unlinkedFile(node)) return file;
    // Only a writable file already open (created, or written through): nothing is opened here.
    if (!connection_->handleWritable(node.path()).value_or(false)) return std::nullopt;
    if (connection_->openLanes(node.path()).size() > 1) return std::nullopt;
    return connection_->handle(node.path(), true);
}

void OpenFiles::orderBefore(const Node& node, const Client* channel) {
    if (auto data = existingData(node)) data->writes.orderBefore(channel);
}

OpenFile OpenFiles::appendFileFor(const Node& node) {
    if (auto file = unlinkedFile(node)) return *file;
    try {
        return connection_->appendHandle(node.path());
    } catch (const StatusError& e) {
        // A server without appending writes where the kernel says, as it would without the flag.
        if (e.code() != status::kOpUnsupported) throw;
        return connection_->handle(node.path(), true);
    }
}

std::optional<OpenFile> OpenFiles::unlinkedFile(const Node& node) const {
    std::lock_guard lock(unlinkedMutex_);
    auto it = unlinked_.find(node.id);
    if (it == unlinked_.end()) return std::nullopt;
    return it->second;
}

std::vector<OpenFile> OpenFiles::writtenFiles(const Node& node) {
    if (auto file = unlinkedFile(node)) return {*file};
    if (!connection_->handleWritable(node.path()).value_or(false)) return {};
    std::vector<OpenFile> files = connection_->openLanes(node.path());
    if (files.empty()) files.push_back(fileFor(node, true));
    return files;
}

void OpenFiles::read(const Node& node, Client::RangeRead& range) {
    // Requests on the file go to the channel it was opened on; writes sent over another one
    // are answered first, so that the read sees them.
    auto fileData = data(node);
    OpenFile file = fileFor(node, false);
    fileData->writes.orderBefore(file.client.get());
    fileData->readAhead.read(file, range, node.attributes().size);
    if (!range.done()) {
        connection_->readRange(fileFor(node, false), range, [&] { return fileFor(node, false); });
    }
}

// ---- The data of open files --------------------------------------------------------------------

std::shared_ptr<OpenFiles::FileData> OpenFiles::data(const Node& node) {
    std::lock_guard lock(dataMutex_);
    auto& data = data_[node.id];
    if (!data) {
        data = std::make_shared<FileData>(writeBudget_);
        data->writes.setOnFailure(lostWrites_(node.id));
        // Attributes the server gives meanwhile, over any channel, must not shrink the file
        // below its writes under way (Node::setAttributes).
        node.watchWrites([weak = std::weak_ptr<FileData>(data)]() -> std::optional<std::uint64_t> {
            if (auto alive = weak.lock()) return alive->writes.endUnderWay();
            return std::nullopt;
        });
        node.watchChanges([weak = std::weak_ptr<FileData>(data)](Attributes& attributes) {
            if (auto alive = weak.lock()) alive->writes.overlayChanges(attributes);
        });
    }
    return data;
}

std::shared_ptr<OpenFiles::FileData> OpenFiles::existingData(const Node& node) const {
    std::lock_guard lock(dataMutex_);
    auto it = data_.find(node.id);
    return it == data_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<OpenFiles::FileData>> OpenFiles::withPendingWrites() const {
    std::vector<std::shared_ptr<FileData>> files;
    std::lock_guard lock(dataMutex_);
    for (const auto& [id, data] : data_) {
        if (data->writes.pending()) files.push_back(data);
    }
    return files;
}

void OpenFiles::forgetData(const Node& node) {
    std::shared_ptr<FileData> gone;
    std::lock_guard lock(dataMutex_);
    auto it = data_.find(node.id);
    if (it == data_.end()) return;
    // Released after the lock: dropping read-ahead touches the pieces' own locks.
    gone = std::move(it->second);
    data_.erase(it);
}

// ---- Names -------------------------------------------------------------------------------------

void OpenFiles::keepBeforeNameGoes(Node& node) {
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

void OpenFiles::nameGone(const std::string& path) {
    connection_->closeHandle(path);
}

void OpenFiles::nameMoved(const std::string& from, const std::string& to) {
    connection_->renameHandle(from, to);
}

void OpenFiles::closeUnlinked(const Node& node) {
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

// ---- End ---------------------------------------------------------------------------------------

void OpenFiles::closeUnlinkedFiles() {
    std::unordered_map<fs::ItemID, OpenFile> unlinked;
    {
        std::lock_guard lock(unlinkedMutex_);
        unlinked.swap(unlinked_);
    }
    for (auto& [id, file] : unlinked) {
        try {
            (void)file.client->closeAsync(*file.file);
        } catch (...) {
        }
    }
}

}  // namespace veldrin::sftp
