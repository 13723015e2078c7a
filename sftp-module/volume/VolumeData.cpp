// The volume's data: opening and closing files, reading (a byte range read pipelined by the
// connection) and writing (pipelined WRITEs), and the extended attributes it keeps in memory.
#include "sftp-module/volume/SFTPVolume.h"

#include <algorithm>

#include "platform/errors/Errno.h"
#include "sftp-module/volume/VolumeTasks.h"

namespace veldrin::sftp {

using namespace volume;

void SFTPVolume::openItem(const fs::ItemPtr& item, fs::OpenModes,
                          fs::Reply<fs::OptionalError> reply) {
    // Files are opened on the server at their first read or write (or kept open from their
    // creation).
    if (NodePtr node = asNode(item)) {
        node->addOpen();
        // Writes lost since the last look are found now, so that the kernel asks for the size
        // again before this descriptor reads.
        if (auto data = existingFileData(*node)) data->writes.poll();
    }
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
        // The host counts opens per kernel node; more than one kernel node may stand for this
        // item (looked up again after a reconnection), so the item's own count decides whether
        // this was its last close: a failure owed to a descriptor still open must stay.
        if (node->isOpen()) {
            reply(std::nullopt);
            return;
        }
        if (auto data = self->existingFileData(*node)) {
            // Normally the close's flush has waited for these already; a failure left over has
            // no program to go to any more, so it is logged.
            try {
                data->writes.finish();
            } catch (...) {
                moduleLog().error("Schreiben %{public}s: %{public}s", node->path(),
                                  describeError(std::current_exception()));
            }
            self->forgetFileData(*node);
        }
        self->closeUnlinked(*node);
        self->connection_->closeHandle(node->path());
        reply(std::nullopt);
    });
}

void SFTPVolume::flushItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    auto data = node ? existingFileData(*node) : nullptr;
    if (!data || !data->writes.pending()) {
        reply(std::nullopt);
        return;
    }
    runTask(reply, [node, data, reply] {
        logFailure("Schreiben %{public}s: %{public}s", node->path(),
                   [&] { data->writes.settle(); });
        reply(std::nullopt);
    });
}

void SFTPVolume::synchronizeItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(posixError(err::kENOENT));
        return;
    }
    runTask(reply, [self = shared_from_this(), node, reply] {
        const std::string path = node->path();
        logFailure("Sichern %{public}s: %{public}s", path, [&] {
            auto data = self->existingFileData(*node);
            if (data) data->writes.settle();
            // Only a file written through this volume has anything of ours to put on the disk:
            // its handle is the writable one (opening a file just for this would sync nothing).
            std::optional<OpenFile> file = self->unlinkedFile(*node);
            if (!file && self->connection_->handleWritable(path)) file = self->fileFor(*node, true);
            if (file && file->client->offersFsync()) file->client->fsyncAsync(*file->file).get();
        });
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
    runTask(reply, [self = shared_from_this(), node, offset, length, buffer, reply] {
        const std::string path = node->path();
        logFailure("Lesen %{public}s: %{public}s", path, [&] {
            Client::RangeRead range;
            range.offset = static_cast<std::uint64_t>(offset);
            range.length = length > 0 ? static_cast<std::uint64_t>(length) : 0;
            range.out = buffer->bytes();
            range.space = buffer->length();
            // The host shows the file at its cached size: a short answer that reaches it is the
            // end, and asking again would only hear so. (Had the file grown on the server, the
            // host could not show more than that size anyway.)
            range.knownSize = [&node] { return node->attributes().size; };
            // What was read ahead serves the range, or the first part of it; the rest is read
            // now. Requests on the file go to the channel it was opened on.
            self->fileData(*node)->readAhead.read(self->fileFor(*node, false), range,
                                                  node->attributes().size);
            if (!range.done())
                self->connection_->readRange(self->fileFor(*node, false), range,
                                             [&] { return self->fileFor(*node, false); });
            reply(range.copied, std::nullopt);
        });
    });
}

void SFTPVolume::write(std::vector<std::uint8_t> contents, const fs::ItemPtr& item,
                       std::int64_t offset, fs::Reply<std::size_t, fs::OptionalError> reply) {
    writeThrough(std::move(contents), item, offset, false, std::move(reply));
}

void SFTPVolume::append(std::vector<std::uint8_t> contents, const fs::ItemPtr& item,
                        std::int64_t offset, fs::Reply<std::size_t, fs::OptionalError> reply) {
    writeThrough(std::move(contents), item, offset, true, std::move(reply));
}

void SFTPVolume::writeThrough(std::vector<std::uint8_t> contents, const fs::ItemPtr& item,
                              std::int64_t offset, bool appending,
                              fs::Reply<std::size_t, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(0, posixError(err::kENOENT));
        return;
    }
    runTask(reply, [self = shared_from_this(), node, offset, appending,
                    contents = std::move(contents), reply] {
        const std::string path = node->path();
        logFailure("Schreiben %{public}s: %{public}s", path, [&] {
            auto data = self->fileData(*node);
            // Nothing read ahead from before this change may be served after it.
            data->readAhead.drop();
            // A failure already in is known (and reported below) even when the file cannot
            // be opened again.
            data->writes.poll();
            // Answered once sent (WriteBehind.h): the answers are waited for by a later
            // write when too many are out, and by the flush at close or an fsync.
            data->writes.write(appending ? self->appendFileFor(*node) : self->fileFor(*node, true),
                               static_cast<std::uint64_t>(offset), contents.data(),
                               contents.size());
            // And again now that the WRITEs are on the channel: a concurrent read may have
            // asked ahead in between, before them.
            data->readAhead.drop();
        });
        if (node->growSize(static_cast<std::uint64_t>(offset) + contents.size())) {
            self->clearListingAbove(path);
        }
        if (appending && !self->unlinkedFile(*node)) {
            // Where the data landed is the server's to say: the end as it was there, which
            // lies beyond `offset` when another client appended meanwhile. The next
            // attributes come from the server, and the kernel is made to ask for them.
            node->doubtSize();
            self->invalidateItem(node->id);
        }
        reply(contents.size(), std::nullopt);
    });
}

std::shared_ptr<SFTPVolume::FileData> SFTPVolume::fileData(const Node& node) {
    std::lock_guard lock(fileDataMutex_);
    auto& data = fileData_[node.id];
    if (!data) {
        data = std::make_shared<FileData>();
        // Lost writes may have grown the cached size beyond what the server has: the next
        // attributes come from the server, and the kernel is made to ask for them (else it
        // would show zeros where the lost bytes were).
        data->writes.setOnFailure([weak = weak_from_this(), id = node.id] {
            auto self = weak.lock();
            if (!self) return;
            if (NodePtr lost = self->table_.nodeForID(id)) lost->doubtSize();
            self->invalidateItem(id);
        });
    }
    return data;
}

std::shared_ptr<SFTPVolume::FileData> SFTPVolume::existingFileData(const Node& node) const {
    std::lock_guard lock(fileDataMutex_);
    auto it = fileData_.find(node.id);
    return it == fileData_.end() ? nullptr : it->second;
}

void SFTPVolume::forgetFileData(const Node& node) {
    std::shared_ptr<FileData> gone;
    std::lock_guard lock(fileDataMutex_);
    auto it = fileData_.find(node.id);
    if (it == fileData_.end()) return;
    // Released after the lock: dropping read-ahead touches the pieces' own locks.
    gone = std::move(it->second);
    fileData_.erase(it);
}

OpenFile SFTPVolume::fileFor(const Node& node, bool writable) {
    if (auto file = unlinkedFile(node)) return *file;
    return connection_->handle(node.path(), writable);
}

OpenFile SFTPVolume::appendFileFor(const Node& node) {
    if (auto file = unlinkedFile(node)) return *file;
    try {
        return connection_->appendHandle(node.path());
    } catch (const StatusError& e) {
        // A server without appending writes where the kernel says, as it would without the flag.
        if (e.code() != status::kOpUnsupported) throw;
        return connection_->handle(node.path(), true);
    }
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
