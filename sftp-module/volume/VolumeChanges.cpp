// The volume's changes of names: creating files and folders, removing them, renaming (with the
// replacement of an existing item that SFTP version 3 does not do itself). What happens to the
// files the host has open under a name that goes or moves is OpenFiles' (OpenFiles.h).
#include "sftp-module/volume/SFTPVolume.h"

#include <unistd.h>

#include <algorithm>

#include "platform/errors/Errno.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/volume/VolumeTasks.h"

namespace veldrin::sftp {

using namespace volume;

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
    if (type != fs::ItemType::File && type != fs::ItemType::Directory) {
        reply(nullptr, std::nullopt, posixError(err::kENOTSUP));
        return;
    }
    createNamed(dir, path, name, std::move(reply),
                [self = shared_from_this(), dir, path, type, initial] {
                    if (type == fs::ItemType::File) {
                        // Exclusive create: an existing file is never touched. The handle stays
                        // open for the first writes.
                        return self->openFiles_.create(path, initial);
                    }
                    // The STAT goes out right behind the MKDIR and sees its outcome: one round
                    // trip. A refused MKDIR is the answer, whatever the STAT found.
                    auto channel = self->connection_->channel();
                    auto made = channel->mkdirAsync(path, initial);
                    auto stated = channel->statAsync(path);
                    made.get();
                    return stated.get();
                });
}

template <class Make>
void SFTPVolume::createNamed(
    const NodePtr& dir, const std::string& path, const fs::FileName& name,
    fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply, Make make) {
    runTask(reply, [self = shared_from_this(), dir, path, name, reply, make] {
        Attributes created;
        const auto asked = std::chrono::steady_clock::now();
        try {
            created = make();
        } catch (const StatusError&) {
            // The server refused. SFTP version 3 has no code for an existing name, so whether the
            // name exists decides; it does exist when the LSTAT finds it. Otherwise the refusal
            // is the answer.
            if (!self->exists(path)) throw;
            // The name exists on the server, so a cached listing without it is out of date: drop
            // it, or the next lookup would still answer ENOENT (and open(O_CREAT) without O_EXCL,
            // which looks the name up after EEXIST, would fail).
            dir->clearListing();
            reply(nullptr, std::nullopt, posixError(err::kEEXIST));
            return;
        }
        // Any other failure means no answer from the server (the connection was lost): whether
        // the item was made is unknown, and it is certainly not someone else's. The error says so.
        //
        // The folder's listing takes the new name. A folder made here is known to be empty: its
        // lookups need no request for as long as a listing is trusted, counted from before it
        // was asked for.
        self->nameChanged(*dir, path.substr(path.rfind('/') + 1), &created);
        NodePtr node = self->table_.node(path, created);
        if (Node::isDirectoryMode(created)) {
            node->setListing(Node::Listing::make({}, self->table_.nextGeneration(), asked));
        }
        reply(node, name, std::nullopt);
    });
}

bool SFTPVolume::exists(const std::string& path) {
    try {
        connection_->channel()->lstat(path);
        return true;
    } catch (const StatusError&) {
        // The server's answer: no such item (or none it shows). A lost connection is no answer
        // and goes to the caller.
        return false;
    }
}

void SFTPVolume::removeItem(const fs::ItemPtr& item, const fs::FileName&,
                            const fs::ItemPtr& directory, fs::Reply<fs::OptionalError> reply) {
    NodePtr node = asNode(item);
    NodePtr dir = asNode(directory);
    if (!node || !dir) {
        reply(posixError(err::kENOENT));
        return;
    }
    runTask(reply, [self = shared_from_this(), node, dir, reply] {
        std::string path = node->path();
        auto channel = self->connection_->channel();
        if (node->isDirectory()) {
            self->removeDirectory(*channel, path);
        } else {
            self->openFiles_.keepBeforeNameGoes(*node);
            self->openFiles_.nameGone(path);
            channel->remove(path);
        }
        self->nameChanged(*dir, path.substr(path.rfind('/') + 1), nullptr);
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
    runTask(reply, [self = shared_from_this(), node, source, destination, from, to, over,
                    destinationName, reply] {
        std::shared_ptr<Client> channel;
        try {
            channel = self->connection_->channel();
            // A file replaced while open keeps its data for those who have it open.
            if (over && !over->isDirectory()) self->openFiles_.keepBeforeNameGoes(*over);
            if (over && channel->offersPosixRename()) {
                // One step, as rename(2) is: another client sees the old item or the new one
                // under the name, never no item, and a failure leaves the old one in place.
                try {
                    channel->posixRenameAsync(from, to).get();
                } catch (const StatusError& e) {
                    // OpenSSH answers a plain failure for a folder that still has entries.
                    if (e.code() == status::kFailure && over->isDirectory() &&
                        hasEntries(*channel, over->path())) {
                        throw PosixError(err::kENOTEMPTY);
                    }
                    throw;
                }
            } else {
                channel->rename(from, to);
            }
        } catch (const StatusError& e) {
            if (!over || !channel || channel->offersPosixRename()) throw;
            // A refusal of the name, not a lost connection, starts the replacement.
            if (e.code() == status::kNoConnection || e.code() == status::kConnectionLost) throw;
            // The server does not replace an existing name (SFTP v3 RENAME): take the old item
            // out of the way and rename again.
            self->replaceBy(*channel, *over, from, to);
        }
        if (over && channel->offersPosixRename()) {
            // The replaced item is gone; its handle, if any was left, is of a file without a name.
            self->openFiles_.nameGone(to);
            self->table_.forget(over->path());
        }
        self->openFiles_.nameMoved(from, to);
        self->table_.move(from, to);
        self->nameChanged(*source, from.substr(from.rfind('/') + 1), nullptr);
        const Attributes moved = node->attributes();
        self->nameChanged(*destination, to.substr(to.rfind('/') + 1), &moved);
        reply(destinationName, std::nullopt);
    });
}

void SFTPVolume::replaceBy(Client& channel, const Node& over, const std::string& from,
                           const std::string& to) {
    const std::string replaced = over.path();
    openFiles_.nameGone(replaced);
    if (over.isDirectory()) {
        // RMDIR only removes an empty directory, so no content can be lost here; should the
        // second RENAME fail as well, the empty directory is made again with its permissions.
        removeDirectory(channel, replaced);
        try {
            channel.rename(from, to);
        } catch (...) {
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
            throw;  // the second RENAME's failure
        }
        table_.forget(replaced);
        return;
    }
    // A file is moved aside rather than removed, so that it can be put back when the second
    // RENAME fails too: a failed rename never costs the user the file it would have replaced.
    std::string aside =
        Table::child(Table::parentPath(replaced), ".veldrin-replaced-" + std::to_string(over.id) +
                                                      "-" + std::to_string(::getpid()));
    channel.rename(replaced, aside);
    try {
        channel.rename(from, to);
    } catch (...) {
        try {
            channel.rename(aside, replaced);
        } catch (...) {
            moduleLog().error("Umbenennen %{public}s: ersetzte Datei liegt unter %{public}s", to,
                              aside);
        }
        throw;  // the second RENAME's failure
    }
    table_.forget(replaced);
    try {
        channel.remove(aside);
    } catch (...) {
        moduleLog().error("Umbenennen %{public}s: %{public}s bleibt liegen: %{public}s", to, aside,
                          describeError(std::current_exception()));
    }
}

void SFTPVolume::createSymbolicLink(
    const fs::FileName& name, const fs::ItemPtr& directory, fs::SetAttributesRequest&,
    const fs::FileName& contents,
    fs::Reply<fs::ItemPtr, std::optional<fs::FileName>, fs::OptionalError> reply) {
    auto child = childName(name, directory);
    if (!child || contents.bytes().empty()) {
        reply(nullptr, std::nullopt, posixError(child ? err::kENOENT : err::kEINVAL));
        return;
    }
    createNamed(child->directory, child->path, name, std::move(reply),
                [self = shared_from_this(), dir = child->directory, path = child->path,
                 target = contents.bytes()] {
                    auto channel = self->connection_->channel();
                    // The target is stored as given, as a local link keeps it.
                    auto made = channel->symlinkAsync(target, path);
                    auto attributes = channel->lstatAsync(path);
                    made.get();
                    return attributes.get();
                });
}

void SFTPVolume::createLink(const fs::ItemPtr&, const fs::FileName&, const fs::ItemPtr&,
                            fs::Reply<std::optional<fs::FileName>, fs::OptionalError> reply) {
    reply(std::nullopt, posixError(err::kENOTSUP));
}

}  // namespace veldrin::sftp
