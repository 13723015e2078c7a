// The remote files open on a connection: the per-path table of handles, each tied to the session
// it was opened on, and the opening, taking out, moving and closing of them. When a path's handle
// is opened or closed is decided by the volume (sftp-module/volume/OpenFiles.h); the session
// itself, its set-up and its loss are in Connection.cpp.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors/Errno.h"
#include "sftp-module/session/Connection.h"
#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/PosixError.h"
#include "shared/Paths.h"

namespace veldrin::sftp {

void Connection::closeFile(const Entry& entry) {
    // Sent, not waited for: nothing depends on the answer (the server carries out the channel's
    // requests in order, so whatever comes next on the path sees the file closed), and a refused
    // CLOSE leaves nothing a caller could do. This saves a round trip per file closed.
    (void)entry.client->closeAsync(*entry.file);
    for (const auto& lane : entry.lanes) (void)lane.client->closeAsync(*lane.file);
}

// A file stays "active" when its channel dies; such a file is never handed out, so the next step
// reconnects instead of failing on the dead channel.
bool Connection::usableLocked(const Entry& entry, bool writable) const {
    return (entry.writable || !writable) && entry.file->isActive() && entry.session == ssh_ &&
           entry.client->isActive();
}

std::shared_ptr<Connection::Session> Connection::sessionToOpenOn() {
    auto client = channel();
    {
        std::lock_guard lock(mutex_);
        if (ssh_ && ssh_->client == client) return ssh_;
    }
    // Reconnected in between: open on the channel that is current now.
    client = channel();
    std::lock_guard lock(mutex_);
    if (!ssh_ || ssh_->client != client) throw PosixError(err::kENOTCONN);
    return ssh_;
}

OpenFile Connection::handle(const std::string& path, bool writable) {
    std::optional<Entry> stale;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(path);
        if (it != handles_.end()) {
            if (usableLocked(it->second, writable)) {
                return OpenFile{it->second.client, it->second.file};
            }
            stale = std::move(it->second);
            handles_.erase(it);
        }
    }
    if (stale) closeFile(*stale);

    const uint32_t flags = writable ? (kRead | kWrite) : kRead;
    std::shared_ptr<Session> session = sessionToOpenOn();
    auto client = session->forFile();
    Entry fresh{client->open(path, flags, Attributes{}), writable, session, client, {}, false};
    return install(path, std::move(fresh), writable, false);
}

OpenFile Connection::appendHandle(const std::string& path) {
    const std::string key = appendKey(path);
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(key);
        if (it != handles_.end() && usableLocked(it->second, true)) {
            return OpenFile{it->second.client, it->second.file};
        }
    }
    std::shared_ptr<Session> session = sessionToOpenOn();
    auto client = session->forFile();
    Entry fresh{
        client->open(path, kWrite | kAppend, Attributes{}), true, session, client, {}, false};
    return install(key, std::move(fresh), true, false);
}

OpenFile Connection::install(const std::string& key, Entry fresh, bool writable, bool replace) {
    // Another task may have opened the path meanwhile: exactly one file stays in the table, and
    // the other one is closed rather than left open on the server.
    std::optional<Entry> loser;
    OpenFile result{fresh.client, fresh.file};
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(key);
        if (it == handles_.end()) {
            handles_.emplace(key, fresh);
        } else if (!replace && usableLocked(it->second, writable)) {
            result = OpenFile{it->second.client, it->second.file};
            loser = std::move(fresh);
        } else {
            loser = std::exchange(it->second, fresh);
        }
    }
    if (loser) closeFile(*loser);
    return result;
}

Attributes Connection::createFile(const std::string& path, const Attributes& initial) {
    std::shared_ptr<Session> session = sessionToOpenOn();
    const std::shared_ptr<Client> client = session->forFile();
    // The server handles requests in order: the STAT sees the new file and both cost one round
    // trip.
    auto opened = client->openAsync(path, kRead | kWrite | kCreate | kExclusive, initial);
    auto stated = client->statAsync(path);
    auto file = opened.get();
    Attributes created;
    try {
        created = stated.get();
    } catch (const StatusError&) {
        // The file was just made empty with these permissions.
        created.size = 0;
        created.permissions = S_IFREG | (initial.permissions.value_or(0644) & 07777);
    }
    // A file still in the table under this name is an older file of the name (removed or
    // renamed behind our back): the new one replaces it.
    Entry fresh{std::move(file), true, session, client, {}, false};
    install(path, std::move(fresh), true, true);
    return created;
}

void Connection::readRange(OpenFile file, Client::RangeRead& range,
                           const std::function<OpenFile()>& current) {
    for (int reopened = 0;;) {
        try {
            file.client->readRange(*file.file, range);
            return;
        } catch (...) {
            // A write that needs the path open for writing closes the read-only file this read
            // was using (one file per path). The file on the server is fine: go on with the one
            // that serves the path now.
            if (file.file->isActive() || ++reopened > kReadReopens) throw;
        }
        file = current();
    }
}

std::optional<OpenFile> Connection::takeHandle(const std::string& path) {
    std::optional<OpenFile> file;
    std::optional<Entry> appending;
    std::vector<OpenFile> lanes;
    {
        std::lock_guard lock(mutex_);
        if (auto it = handles_.find(appendKey(path)); it != handles_.end()) {
            appending = std::move(it->second);
            handles_.erase(it);
        }
        if (auto it = handles_.find(path); it != handles_.end()) {
            file = OpenFile{it->second.client, it->second.file};
            // The file's other handles are closed: the caller keeps writing through the one.
            // The server carries out what was sent on them before the CLOSE.
            lanes = std::move(it->second.lanes);
            handles_.erase(it);
        }
    }
    if (appending) closeFileAsync(*appending);
    for (auto& lane : lanes) {
        try {
            (void)lane.client->closeAsync(*lane.file);
        } catch (...) {
        }
    }
    return file;
}

void Connection::closeHandle(const std::string& path) {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& key : {path, appendKey(path)}) {
            auto it = handles_.find(key);
            if (it == handles_.end()) continue;
            entries.push_back(std::move(it->second));
            handles_.erase(it);
        }
    }
    for (const auto& entry : entries) closeFile(entry);
}

void Connection::renameHandle(const std::string& from, const std::string& to) {
    const std::string& oldKey = from;
    const std::string& newKey = to;
    if (oldKey == newKey) return;
    std::vector<Entry> displaced;
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> keys;
        for (auto it = handles_.begin(); it != handles_.end();) {
            if (paths::isAtOrBelow(it->first, oldKey)) {
                keys.push_back(it->first);
                ++it;
            } else if (paths::isAtOrBelow(it->first, newKey)) {
                // Files of what the new name named before: the name is another file's now, and a
                // request for it must not reach the old one.
                displaced.push_back(std::move(it->second));
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto& k : keys) {
            auto node = handles_.extract(k);
            std::string target = newKey + k.substr(oldKey.size());
            auto it = handles_.find(target);
            if (it != handles_.end()) {
                displaced.push_back(std::move(it->second));
                handles_.erase(it);
            }
            handles_.emplace(std::move(target), std::move(node.mapped()));
        }
    }
    // A file that was under the new name is no longer reachable through the table: close it
    // without waiting, so that it does not stay open on the server.
    for (auto& e : displaced) closeFileAsync(e);
}

void Connection::closeFileAsync(const Entry& entry) {
    try {
        closeFile(entry);
    } catch (...) {
    }
}

std::vector<OpenFile> Connection::writeLanes(const std::string& path) {
    OpenFile first = handle(path, true);
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(path);
        if (it == handles_.end() || it->second.file != first.file) return {first};
        if (it->second.lanesOpened) {
            std::vector<OpenFile> lanes{first};
            lanes.insert(lanes.end(), it->second.lanes.begin(), it->second.lanes.end());
            return lanes;
        }
        // Only one caller opens them; the others write through the first until they are there.
        it->second.lanesOpened = true;
        session = it->second.session;
    }
    // One OPEN on each other file channel, all at once: one round trip.
    std::vector<std::pair<std::shared_ptr<Client>, Future<std::shared_ptr<RemoteFile>>>> opening;
    for (const auto& client : session->files) {
        if (client == first.client || !client->isActive()) continue;
        opening.emplace_back(client, client->openAsync(path, kWrite, Attributes{}));
    }
    std::vector<OpenFile> opened;
    for (auto& [client, future] : opening) {
        try {
            opened.push_back(OpenFile{client, future.get()});
        } catch (...) {
            moduleLog().debug("zweiter Zugriff auf %{public}s nicht geoeffnet: %{public}s", path,
                              describeError(std::current_exception()));
        }
    }
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        auto it = handles_.find(path);
        if (it != handles_.end() && it->second.file == first.file) {
            it->second.lanes = opened;
            kept = true;
        }
    }
    if (!kept) {
        // The path's file was closed or replaced meanwhile: these belong to nobody.
        for (auto& lane : opened) (void)lane.client->closeAsync(*lane.file);
        return {first};
    }
    std::vector<OpenFile> lanes{first};
    lanes.insert(lanes.end(), opened.begin(), opened.end());
    return lanes;
}

std::vector<OpenFile> Connection::openLanes(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(path);
    if (it == handles_.end()) return {};
    std::vector<OpenFile> lanes{OpenFile{it->second.client, it->second.file}};
    lanes.insert(lanes.end(), it->second.lanes.begin(), it->second.lanes.end());
    return lanes;
}

std::size_t Connection::handleCount() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

std::optional<bool> Connection::handleWritable(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(path);
    if (it == handles_.end()) return std::nullopt;
    return it->second.writable;
}

}  // namespace veldrin::sftp
