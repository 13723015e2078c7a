// The volume's data: opening and closing files, reading (a byte range read pipelined by the
// connection) and writing (pipelined WRITEs), and the extended attributes it keeps in memory.
#include "sftp-module/volume/SFTPVolume.h"

#include "platform/errors/Errno.h"
#include "sftp-module/volume/VolumeTasks.h"

namespace veldrin::sftp {

using namespace volume;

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
            // Requests on the file go to the channel it was opened on.
            self->connection_->readRange(self->fileFor(*node, false), range,
                                         [&] { return self->fileFor(*node, false); });
            reply(range.copied, std::nullopt);
        });
    });
}

void SFTPVolume::write(std::vector<std::uint8_t> contents, const fs::ItemPtr& item,
                       std::int64_t offset, fs::Reply<std::size_t, fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    if (!node) {
        reply(0, posixError(err::kENOENT));
        return;
    }
    runTask(reply,
            [self = shared_from_this(), node, offset, contents = std::move(contents), reply] {
                const std::string path = node->path();
                logFailure("Schreiben %{public}s: %{public}s", path, [&] {
                    OpenFile open = self->fileFor(*node, true);
                    // The 32000-byte pieces go out together rather than one round trip each; the
                    // reply still waits until the server has answered every one of them.
                    open.client->writePipelined(*open.file, static_cast<std::uint64_t>(offset),
                                                contents.data(), contents.size());
                });
                if (node->growSize(static_cast<std::uint64_t>(offset) + contents.size())) {
                    self->clearListingAbove(path);
                }
                reply(contents.size(), std::nullopt);
            });
}

OpenFile SFTPVolume::fileFor(const Node& node, bool writable) {
    if (auto file = unlinkedFile(node)) return *file;
    return connection_->handle(node.path(), writable);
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
