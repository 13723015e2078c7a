// The volume's data: opening and closing files, reading (a byte range read pipelined by the
// connection) and writing (pipelined WRITEs), and the extended attributes it keeps in memory.
// Which remote file serves each of them is OpenFiles' to say (OpenFiles.h).
#include "sftp-module/volume/SFTPVolume.h"

#include <algorithm>

#include "platform/errors/Errno.h"
#include "sftp-module/volume/VolumeTasks.h"

namespace veldrin::sftp {

using namespace volume;

void SFTPVolume::openItem(const fs::ItemPtr& item, fs::OpenModes modes,
                          fs::Reply<fs::OptionalError> reply) {
    if (NodePtr node = asNode(item)) {
        // A file opened for writing is read from the server from now on.
        if ((modes & fs::open_mode::kWrite) != 0) {
            if (auto files = filesAhead()) files->forget(node->path());
        }
        openFiles_.opened(*node);
    }
    reply(std::nullopt);
}

void SFTPVolume::closeItem(const fs::ItemPtr& item, fs::OpenModes modes,
                           fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (node) openFiles_.closed(*node);
    if (!node || modes != 0) {
        reply(std::nullopt);
        return;
    }
    tasks::detach([self = shared_from_this(), node, reply] {
        self->openFiles_.closeIfLast(*node, self->table_.idForPath(node->path()) == node->id);
        reply(std::nullopt);
    });
}

void SFTPVolume::flushItem(const fs::ItemPtr& item, fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    auto data = node ? openFiles_.existingData(*node) : nullptr;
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
            auto data = self->openFiles_.existingData(*node);
            if (data) data->writes.settle();
            // Every handle the file was written through, each on its own channel: all at once.
            std::vector<Future<void>> synced;
            for (const OpenFile& file : self->openFiles_.writtenFiles(*node)) {
                if (file.client->offersFsync())
                    synced.push_back(file.client->fsyncAsync(*file.file));
            }
            std::exception_ptr first;
            for (auto& answer : synced) {
                try {
                    answer.get();
                } catch (...) {
                    if (!first) first = std::current_exception();
                }
            }
            if (first) std::rethrow_exception(first);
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
            auto files = self->filesAhead();
            const bool fetched = files && self->mayReadFetched(*node, path) &&
                                 files->serve(path, node->attributes(), range);
            if (!fetched) self->openFiles_.read(*node, range);
            // A read that reached the end of the file: a reader of the folder's files one after
            // another finds the next ones fetched.
            const auto size = node->attributes().size;
            if (files && (range.atEnd || (size && range.position() >= *size))) {
                files->readToEnd(path, self->listingAbove(path));
            }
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
            if (auto files = self->filesAhead()) files->forget(path);
            auto data = self->openFiles_.data(*node);
            // Nothing read ahead from before this change may be served after it.
            data->readAhead.drop();
            // A failure already in is known (and reported below) even when the file cannot
            // be opened again.
            data->writes.poll();
            // Answered once sent (WriteBehind.h): the answers are waited for by a later
            // write when too many are out, and by the flush at close or an fsync.
            const auto at = static_cast<std::uint64_t>(offset);
            if (appending) {
                // Appends keep to the one handle that appends: spread, they could land out of
                // order at the end.
                data->writes.write(self->openFiles_.appendFileFor(*node), at, contents.data(),
                                   contents.size());
            } else {
                data->writes.write(self->openFiles_.writeFilesFor(*node, at + contents.size()), at,
                                   contents.data(), contents.size());
            }
            // And again now that the WRITEs are on the channel: a concurrent read may have
            // asked ahead in between, before them.
            data->readAhead.drop();
        });
        if (node->growSize(static_cast<std::uint64_t>(offset) + contents.size())) {
            self->attributesChangedAbove(*node, path, node->attributes());
        }
        if (appending && !self->openFiles_.appendsPrivately(*node)) {
            // Where the data landed is the server's to say: the end as it was there, which
            // lies beyond `offset` when another client appended meanwhile. The next
            // attributes come from the server, and the kernel is made to ask for them.
            node->doubtSize();
            self->invalidateItem(node->id);
        }
        reply(contents.size(), std::nullopt);
    });
}

bool SFTPVolume::mayReadFetched(const Node& node, const std::string& path) const {
    if (node.sizeInDoubt() || openFiles_.unlinkedFile(node)) return false;
    // The path may name another item by now; what was fetched is that one's.
    if (table_.idForPath(path) != node.id) return false;
    if (connection_->handleWritable(path).value_or(false)) return false;
    auto data = openFiles_.existingData(node);
    return !data || !data->writes.pending();
}

std::shared_ptr<const Node::Listing> SFTPVolume::listingAbove(const std::string& path) const {
    auto id = table_.idForPath(Table::parentPath(path));
    NodePtr folder = id ? table_.nodeForID(*id) : nullptr;
    auto listing = folder ? folder->listing() : nullptr;
    if (!listing || std::chrono::steady_clock::now() - listing->time >= kListingFreshness)
        return nullptr;
    return listing;
}

bool SFTPVolume::holdsOpen(const std::string& path) const {
    if (connection_->handleWritable(path).has_value()) return true;
    auto id = table_.idForPath(path);
    NodePtr node = id ? table_.nodeForID(*id) : nullptr;
    return node && (node->isOpen() || openFiles_.existingData(*node));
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
    const err::Code code = table_.setXattr(node->path(), *text, std::move(value), policy);
    if (code) {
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
