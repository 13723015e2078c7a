#include "sftp-module/volume/FilesAhead.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include "platform/errors/Errno.h"
#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/PosixError.h"
#include "sftp-module/session/sftp/Errors.h"
#include "sftp-module/volume/Table.h"

namespace veldrin::sftp {

namespace {

bool isRegularFile(const Attributes& a) {
    return a.permissions && (*a.permissions & S_IFMT) == S_IFREG;
}

// What the paths below `folder` begin with.
std::string below(const std::string& folder) {
    return folder == "/" ? folder : folder + "/";
}

bool beginsWith(const std::string& path, const std::string& prefix) {
    return path.compare(0, prefix.size(), prefix) == 0;
}

// How long a read waits for a fetch on its way before it reads the ordinary way. The fetch's
// requests end at the connection's deadline long before, unless that was set higher.
constexpr std::chrono::seconds kLongestWait{120};

}  // namespace

FilesAhead::FilesAhead(Channel channel, Busy busy, Spawn spawn)
    : channel_(std::move(channel)), busy_(std::move(busy)), spawn_(std::move(spawn)) {}

std::vector<std::size_t> FilesAhead::pick(const Node::Listing& listing, std::size_t position,
                                          std::size_t room, std::uint64_t bytes,
                                          const std::function<bool(const std::string&)>& wanted) {
    std::vector<std::size_t> picked;
    const std::size_t last = std::min(listing.entries.size(), position + 1 + kMostSkipped);
    for (std::size_t i = position + 1; i < last && picked.size() < room; ++i) {
        const DirEntry& entry = listing.entries[i];
        const Attributes& a = entry.attrs;
        // A listing's attributes are those of the entry itself: a link shows as a link.
        if (!isRegularFile(a) || !a.size || *a.size == 0 || *a.size > kLargestFile) continue;
        if (*a.size > bytes) break;  // the memory bound; what follows waits for room
        if (!wanted(entry.filename)) continue;
        bytes -= *a.size;
        picked.push_back(i);
    }
    return picked;
}

void FilesAhead::readToEnd(const std::string& path,
                           const std::shared_ptr<const Node::Listing>& listing) {
    if (!listing) return;
    const std::string folder = Table::parentPath(path);
    const std::string name = path.substr(path.rfind('/') + 1);
    auto at = listing->positions.find(name);
    if (at == listing->positions.end()) return;
    const std::size_t position = at->second;

    const Clock::time_point now = Clock::now();
    std::size_t room = 0;
    std::uint64_t bytes = 0;
    std::vector<std::string> held;
    {
        std::lock_guard lock(mutex_);
        dropStaleLocked(now);
        Reader& reader = readers_[folder];
        // Files of the folder read whole one after another in the listing's order. The same
        // listing, or a copy of it with names changed in place (same generation).
        const bool follows =
            reader.listing &&
            (reader.listing == listing || reader.listing->generation == listing->generation) &&
            position > reader.position && position - reader.position <= kMostSkipped + 1 &&
            now - reader.when < 5 * kFreshness;
        reader = Reader{listing, position, now};
        if (readers_.size() > kReaders) {
            auto oldest = std::min_element(
                readers_.begin(), readers_.end(),
                [](const auto& a, const auto& b) { return a.second.when < b.second.when; });
            readers_.erase(oldest);
        }
        if (!follows) return;
        std::size_t ahead = 0;
        const std::string prefix = below(folder);
        for (auto it = fetches_.lower_bound(prefix); it != fetches_.end(); ++it) {
            if (!beginsWith(it->first, prefix)) break;
            if (Table::parentPath(it->first) != folder) continue;
            held.push_back(it->first);
            ++ahead;
        }
        if (ahead >= kFilesAhead || bytes_ >= kMostBytes) return;
        room = kFilesAhead - ahead;
        bytes = kMostBytes - bytes_;
    }

    // Outside the lock: whether the volume holds a file open asks its own locks.
    auto wanted = [&](const std::string& entryName) {
        const std::string child = Table::child(folder, entryName);
        if (std::find(held.begin(), held.end(), child) != held.end()) return false;
        return !busy_(child);
    };
    const std::vector<std::size_t> picked = pick(*listing, position, room, bytes, wanted);
    if (picked.empty()) return;

    std::vector<std::pair<std::string, FetchPtr>> started;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i : picked) {
            const DirEntry& entry = listing->entries[i];
            const std::string child = Table::child(folder, entry.filename);
            if (fetches_.count(child) != 0) continue;
            if (bytes_ + *entry.attrs.size > kMostBytes) break;
            auto fetch = std::make_shared<Fetch>();
            fetch->size = *entry.attrs.size;
            fetch->asked = now;
            fetches_.emplace(child, fetch);
            bytes_ += fetch->size;
            started.emplace_back(child, fetch);
        }
    }
    for (auto& [child, fetch] : started) {
        try {
            spawn_([self = shared_from_this(), child = child, fetch = fetch] {
                self->run(child, fetch);
            });
        } catch (...) {
            std::lock_guard lock(mutex_);
            auto it = fetches_.find(child);
            if (it != fetches_.end() && it->second == fetch) eraseLocked(it);
        }
    }
}

void FilesAhead::run(const std::string& path, const FetchPtr& fetch) {
    {
        std::lock_guard lock(mutex_);
        auto it = fetches_.find(path);
        // Taken back by a reader, or forgotten, before its turn came.
        if (it == fetches_.end() || it->second != fetch || fetch->state != Fetch::State::kQueued)
            return;
        fetch->state = Fetch::State::kOnItsWay;
        // Its age counts from before the OPEN: the content is no older than that.
        fetch->asked = Clock::now();
    }
    std::vector<std::uint8_t> content;
    Attributes attributes;
    bool whole = false;
    try {
        std::shared_ptr<Client> client = channel_();
        if (!client) throw PosixError(err::kEHOSTDOWN);
        std::shared_ptr<RemoteFile> file = client->openAsync(path, kRead, Attributes{}).get();
        // The server carries them out in order: the attributes are those of the content read
        // right after them, and the CLOSE costs no wait. The READs ask one byte beyond the size
        // the listing gave, so that a file that grew since shows.
        auto stated = client->fstatAsync(*file);
        const std::uint64_t want = fetch->size + 1;
        std::vector<std::pair<std::uint64_t, Future<std::vector<std::uint8_t>>>> reads;
        for (std::uint64_t at = 0; at < want; at += Client::kReadPiece) {
            const auto length =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(Client::kReadPiece, want - at));
            reads.emplace_back(at, client->readAsync(*file, at, length));
        }
        (void)client->closeAsync(*file);
        attributes = stated.get();
        whole = true;
        for (auto& [at, read] : reads) {
            // The end of the file is an empty answer.
            std::vector<std::uint8_t> piece = read.get();
            // Each answer must follow on from the one before; a short one before the end, or
            // more than the listing's size, and the content is not the whole file.
            if (at != content.size()) whole = false;
            content.insert(content.end(), piece.begin(), piece.end());
        }
        whole = whole && content.size() == fetch->size && isRegularFile(attributes) &&
                attributes.size == fetch->size;
    } catch (...) {
        moduleLog().debug("vorab lesen %{public}s: %{public}s", path,
                          describeError(std::current_exception()));
        whole = false;
    }
    {
        std::lock_guard lock(mutex_);
        auto it = fetches_.find(path);
        if (it != fetches_.end() && it->second == fetch) {
            if (whole) {
                fetch->content = std::move(content);
                fetch->attributes = std::move(attributes);
                fetch->state = Fetch::State::kReady;
            } else {
                fetch->state = Fetch::State::kFailed;
            }
        } else {
            fetch->state = Fetch::State::kFailed;
        }
    }
    settled_.notify_all();
}

bool FilesAhead::serve(const std::string& path, const Attributes& attributes, RangeRead& range) {
    FetchPtr fetch;
    {
        std::unique_lock lock(mutex_);
        dropStaleLocked(Clock::now());
        auto it = fetches_.find(path);
        if (it == fetches_.end()) return false;
        fetch = it->second;
        if (fetch->state == Fetch::State::kQueued) {
            // Not started: the reader reads it itself rather than wait behind other fetches.
            eraseLocked(it);
            return false;
        }
        const auto until = Clock::now() + kLongestWait;
        while (fetch->state == Fetch::State::kOnItsWay) {
            if (settled_.wait_until(lock, until) == std::cv_status::timeout) return false;
            it = fetches_.find(path);
            if (it == fetches_.end() || it->second != fetch) return false;  // forgotten
        }
        it = fetches_.find(path);
        if (it == fetches_.end() || it->second != fetch) return false;
        const bool fresh = Clock::now() - fetch->asked < kFreshness;
        const auto mtime = [](const Attributes& a) {
            return a.times ? std::optional(a.times->second) : std::nullopt;
        };
        // Content of another state of the file than the one the volume shows is not served.
        const bool current = attributes.size == fetch->content.size() &&
                             mtime(attributes) == mtime(fetch->attributes);
        if (fetch->state != Fetch::State::kReady || !fresh || !current) {
            eraseLocked(it);
            return false;
        }
        const std::uint64_t at = range.position();
        if (at >= fetch->content.size()) return false;
        // Taken once a read reaches its end; a reader through the page cache asks no byte twice.
        const std::uint64_t wanted = range.length - range.received;
        if (at + wanted >= fetch->content.size()) eraseLocked(it);
    }
    // The content no longer changes once ready; the copy is made outside the lock.
    const std::uint64_t at = range.position();
    const std::uint64_t wanted = range.length - range.received;
    const std::uint64_t end = std::min<std::uint64_t>(at + wanted, fetch->content.size());
    const auto asked = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(wanted, std::numeric_limits<std::uint32_t>::max()));
    // Taken as a READ's answer would be: one that stops at the file's size is its end.
    range.take(at, asked,
               std::span<const std::uint8_t>(fetch->content.data() + at,
                                             static_cast<std::size_t>(end - at)));
    return range.done();
}

void FilesAhead::forget(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        auto exact = fetches_.find(path);
        if (exact != fetches_.end()) eraseLocked(exact);
        // Below it: a contiguous run of keys (a sibling such as "a-b" sorts between "a" and
        // "a/...", so the run begins at the prefix, not at the path).
        const std::string prefix = below(path);
        for (auto it = fetches_.lower_bound(prefix); it != fetches_.end();) {
            if (!beginsWith(it->first, prefix)) break;
            auto next = std::next(it);
            eraseLocked(it);
            it = next;
        }
    }
    settled_.notify_all();
}

std::uint64_t FilesAhead::bytesHeld() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void FilesAhead::dropStaleLocked(Clock::time_point now) {
    for (auto it = fetches_.begin(); it != fetches_.end();) {
        auto next = std::next(it);
        const Fetch& f = *it->second;
        const bool settled = f.state == Fetch::State::kReady || f.state == Fetch::State::kFailed;
        if (settled && now - f.asked >= kFreshness) eraseLocked(it);
        it = next;
    }
}

void FilesAhead::eraseLocked(std::map<std::string, FetchPtr>::iterator it) {
    bytes_ -= it->second->size;
    fetches_.erase(it);
}

}  // namespace veldrin::sftp
