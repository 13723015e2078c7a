#include "sftp-module/volume/ListingAhead.h"

#include <sys/stat.h>

#include <algorithm>

#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/sftp/Errors.h"
#include "shared/Paths.h"

namespace veldrin::sftp {

namespace {

using Clock = std::chrono::steady_clock;

// How long take() waits for a listing on its way at most. The listing's own requests end much
// earlier (the connection's deadline); this only guards against a runner that never reports.
constexpr auto kLongestWait = std::chrono::seconds(120);

std::string childPath(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

}  // namespace

ListingAhead::ListingAhead(List list, Spawn spawn, Known known, Limits limits)
    : list_(std::move(list)), spawn_(std::move(spawn)), known_(std::move(known)), limits_(limits) {}

std::uint64_t ListingAhead::claim(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (slots_.count(path) != 0) return 0;
    Slot slot;
    slot.state = State::Listing;
    slot.serial = nextSerial_++;
    const std::uint64_t serial = slot.serial;
    slots_.emplace(path, std::move(slot));
    return serial;
}

void ListingAhead::release(const std::string& path, std::uint64_t claim) {
    std::lock_guard lock(mutex_);
    if (auto it = slots_.find(path); it != slots_.end() && it->second.serial == claim) {
        eraseLocked(it);
    }
    changed_.notify_all();
}

void ListingAhead::ahead(const std::vector<std::string>& paths, int levels, bool walk) {
    // Folders that got more levels and whose listing is here already: the folders below them
    // get them too, which queues those not here yet. Breadth first, one level at a time, so that
    // known_ is asked outside the lock.
    std::vector<std::pair<std::string, std::shared_ptr<const Node::Listing>>> raised;
    std::vector<std::string> next = paths;
    for (; levels > 0 && !next.empty(); --levels) {
        raised.clear();
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            dropExpiredLocked(Clock::now());
            for (const auto& path : next) {
                if (auto it = slots_.find(path); it != slots_.end()) {
                    Slot& slot = it->second;
                    if (slot.state != State::Failed) {
                        const bool joins = walk && !slot.walk;
                        if (joins) {
                            slot.walk = true;
                            if (slot.state == State::Queued)
                                walkQueue_.emplace_back(path, slot.serial);
                        }
                        if (slot.levels < levels || joins) {
                            slot.levels = std::max(slot.levels, levels);
                            if (slot.state == State::Ready && slot.levels > 1) {
                                raised.emplace_back(path, slot.listing);
                            }
                        }
                        continue;
                    }
                    eraseLocked(it);
                }
                if (slots_.size() >= limits_.queued) break;
                Slot slot;
                slot.levels = levels;
                slot.walk = walk;
                slot.serial = nextSerial_++;
                (walk ? walkQueue_ : queue_).emplace_back(path, slot.serial);
                slots_.emplace(path, std::move(slot));
            }
            startRunnersLocked();
        }
        next.clear();
        for (const auto& [path, listing] : raised) {
            auto below = foldersBelow(path, *listing);
            next.insert(next.end(), std::make_move_iterator(below.begin()),
                        std::make_move_iterator(below.end()));
        }
    }
}

void ListingAhead::deepen(const std::string& path) {
    std::vector<std::string> below;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [slotPath, slot] : slots_) {
            if (slot.state != State::Failed && (!slot.walk || slot.levels < limits_.walkLevels) &&
                paths::isAtOrBelow(slotPath, path)) {
                below.push_back(slotPath);
            }
        }
    }
    ahead(below, limits_.walkLevels, true);
}

std::vector<std::string> ListingAhead::foldersBelow(const std::string& path,
                                                    const Node::Listing& listing) const {
    std::vector<std::string> below;
    for (const auto& entry : listing.entries) {
        // A READDIR entry's attributes are the item's own: a link to a folder is a link, and is
        // not followed (no loops, nothing outside the tree).
        if ((entry.attrs.permissions.value_or(0) & S_IFMT) != S_IFDIR) continue;
        std::string child = childPath(path, entry.filename);
        if (known_ && known_(child)) continue;
        below.push_back(std::move(child));
    }
    return below;
}

void ListingAhead::startRunnersLocked() {
    // A runner that is listing takes no queued folder until it is done: only the others count
    // for the queue (one that queues the subfolders of its listing may start one runner more
    // than needed, which ends at once when it finds the queue empty).
    while (runners_ < limits_.concurrent &&
           runners_ - listing_ < queue_.size() + walkQueue_.size()) {
        ++runners_;
        spawn_([self = shared_from_this()] { self->run(); });
    }
}

void ListingAhead::run() {
    for (;;) {
        std::string path;
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(mutex_);
            // Queue entries whose slot was taken, forgotten or replaced meanwhile are skipped, and
            // so are those of a folder that went to the walk's queue as well. A walk's folders
            // come first.
            while (!stopped_ && (!walkQueue_.empty() || !queue_.empty())) {
                auto& from = walkQueue_.empty() ? queue_ : walkQueue_;
                auto [queuedPath, queuedSerial] = from.front();
                from.pop_front();
                auto it = slots_.find(queuedPath);
                if (it == slots_.end() || it->second.serial != queuedSerial ||
                    it->second.state != State::Queued) {
                    continue;
                }
                it->second.state = State::Listing;
                path = queuedPath;
                serial = queuedSerial;
                ++listing_;
                break;
            }
            if (path.empty()) {
                --runners_;
                changed_.notify_all();
                return;
            }
        }
        listSlot(path, serial);
        std::lock_guard lock(mutex_);
        --listing_;
    }
}

std::shared_ptr<const Node::Listing> ListingAhead::listSlot(const std::string& path,
                                                            std::uint64_t serial) {
    std::shared_ptr<const Node::Listing> listing;
    std::exception_ptr failure;
    try {
        listing = list_(path, limits_.perListing);
    } catch (...) {
        // Too large, gone, refused or the connection lost: nothing is kept. One waiting for it
        // gets the failure; anyone later lists the folder itself.
        failure = std::current_exception();
        moduleLog().debug("Vorausliste %{public}s: %{public}s", path, describeError(failure));
    }
    int levels = 0;
    bool walk = false;
    {
        std::lock_guard lock(mutex_);
        auto it = slots_.find(path);
        const bool current = it != slots_.end() && it->second.serial == serial;
        if (!current) {
            // Forgotten while on its way: what it lists may be from before a change.
            changed_.notify_all();
            return nullptr;
        }
        if (failure) {
            it->second.state = State::Failed;
            it->second.failure = failure;
            changed_.notify_all();
            return nullptr;
        }
        if (kept_ + listing->entries.size() > limits_.kept) {
            slots_.erase(it);
            changed_.notify_all();
            return nullptr;
        }
        it->second.state = State::Ready;
        it->second.listing = listing;
        kept_ += listing->entries.size();
        // The levels as they are now: a walk may have asked for more while it was on its way.
        levels = it->second.levels;
        walk = it->second.walk;
        changed_.notify_all();
    }
    if (levels > 1) ahead(foldersBelow(path, *listing), levels - 1, walk);
    return listing;
}

ListingAhead::Holds ListingAhead::holds(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end()) return Holds::Nothing;
    if (it->second.state == State::Failed ||
        (it->second.state == State::Ready &&
         Clock::now() - it->second.listing->time >= limits_.freshness)) {
        eraseLocked(it);
        return Holds::Nothing;
    }
    switch (it->second.state) {
        case State::Queued:
            return Holds::Queued;
        case State::Listing:
            return Holds::Listing;
        case State::Ready:
            return Holds::Ready;
        case State::Failed:
        default:
            return Holds::Nothing;
    }
}

std::shared_ptr<const Node::Listing> ListingAhead::take(const std::string& path,
                                                        std::exception_ptr* failure) {
    std::uint64_t serial = 0;
    {
        std::unique_lock lock(mutex_);
        const auto deadline = Clock::now() + kLongestWait;
        for (;;) {
            dropExpiredLocked(Clock::now());
            auto it = slots_.find(path);
            if (it == slots_.end()) return nullptr;
            if (it->second.state == State::Failed) {
                if (failure != nullptr) *failure = it->second.failure;
                eraseLocked(it);
                return nullptr;
            }
            if (it->second.state == State::Ready) {
                auto listing = it->second.listing;
                eraseLocked(it);
                return listing;
            }
            if (it->second.state == State::Queued) {
                // Not started: listed here rather than waited for.
                it->second.state = State::Listing;
                serial = it->second.serial;
                break;
            }
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return nullptr;
        }
    }
    auto listing = listSlot(path, serial);
    std::lock_guard lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end() || it->second.serial != serial) return nullptr;
    if (it->second.state == State::Failed && failure != nullptr) *failure = it->second.failure;
    eraseLocked(it);
    return listing;
}

std::shared_ptr<const Node::Listing> ListingAhead::takeReady(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(path);
    if (it == slots_.end() || it->second.state != State::Ready) return nullptr;
    auto listing = it->second.listing;
    eraseLocked(it);
    if (Clock::now() - listing->time >= limits_.freshness) return nullptr;
    return listing;
}

void ListingAhead::forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto it = slots_.begin(); it != slots_.end();) {
        auto next = std::next(it);
        if (paths::isAtOrBelow(it->first, path)) eraseLocked(it);
        it = next;
    }
    changed_.notify_all();
}

void ListingAhead::forgetOne(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = slots_.find(path); it != slots_.end()) eraseLocked(it);
    changed_.notify_all();
}

bool ListingAhead::stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    slots_.clear();
    queue_.clear();
    walkQueue_.clear();
    kept_ = 0;
    changed_.notify_all();
    return changed_.wait_for(lock, timeout, [&] { return runners_ == 0; });
}

void ListingAhead::clear() {
    std::lock_guard lock(mutex_);
    slots_.clear();
    queue_.clear();
    walkQueue_.clear();
    kept_ = 0;
    changed_.notify_all();
}

std::size_t ListingAhead::entriesKept() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

std::size_t ListingAhead::pending() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, slot] : slots_) {
        n += slot.state == State::Queued || slot.state == State::Listing ? 1 : 0;
    }
    return n;
}

void ListingAhead::dropExpiredLocked(Clock::time_point now) {
    for (auto it = slots_.begin(); it != slots_.end();) {
        auto next = std::next(it);
        if (it->second.state == State::Ready &&
            now - it->second.listing->time >= limits_.freshness) {
            eraseLocked(it);
        }
        it = next;
    }
}

void ListingAhead::eraseLocked(std::unordered_map<std::string, Slot>::iterator it) {
    if (it->second.state == State::Ready && it->second.listing) {
        kept_ -= it->second.listing->entries.size();
    }
    slots_.erase(it);
}

}  // namespace veldrin::sftp
