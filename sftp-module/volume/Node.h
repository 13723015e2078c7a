// An item of the volume: one remote path, its last known SFTP attributes and, for directories,
// the last listing fetched.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs/FileSystem.h"
#include "sftp-module/session/sftp/Attributes.h"

namespace veldrin::sftp {

class Node : public fs::Item {
  public:
    // A directory listing as fetched: entries in server order without "." and "..". Immutable
    // once stored, so readers share it instead of copying thousands of entries.
    struct Listing {
        std::vector<DirEntry> entries;
        std::uint64_t generation = 0;
        std::chrono::steady_clock::time_point time;
        // Whether a name missing from the listing is known to be absent while it is fresh. True
        // for a listing fetched because the folder was listed (or searched for a name's other
        // spelling) and for a folder made here; false for one fetched ahead of use, which
        // answers for the names it has, while a missing name is asked for: another client may
        // have made it since, and a name made elsewhere shows here within the kernel's second.
        bool provesAbsence = true;
        // Name -> position of the first entry with exactly that name, and canonical form of a
        // name -> position of the first entry with a name of that form.
        std::unordered_map<std::string, std::size_t> positions;
        std::unordered_map<std::string, std::size_t> canonicalPositions;

        static std::shared_ptr<const Listing> make(std::vector<DirEntry> entries,
                                                   std::uint64_t generation,
                                                   std::chrono::steady_clock::time_point time,
                                                   bool provesAbsence = true);
        // This listing with one name changed through the mount: the entry `name` replaced by
        // one with `attributes` in its place, added at the end when it is missing, or removed
        // when `attributes` is null. Same time (it is trusted no longer than the listing it came
        // from). Same generation when every entry keeps its position, so that an enumeration
        // goes on in it; `removedGeneration` when an entry was taken out.
        // Null for a listing larger than kMostEntriesChanged, whose copy would cost more than
        // listing the folder again: drop it instead.
        static constexpr std::size_t kMostEntriesChanged = 4096;
        std::shared_ptr<const Listing> changed(const std::string& name,
                                               const Attributes* attributes,
                                               std::uint64_t removedGeneration) const;
        // The entry named exactly `name`; when there is none, the first entry whose name is
        // canonically equal to it (the same name typed in another normalisation form). Two
        // names the server lists separately are always two entries.
        const DirEntry* find(std::string_view name) const;
    };

    struct State {
        std::string path;
        Attributes attributes;
        std::shared_ptr<const Listing> listing;  // directories only; null until fetched
    };

    Node(fs::ItemID identifier, State state) : id(identifier), state_(std::move(state)) {}

    const fs::ItemID id;

    // Each accessor takes the node's lock for a few steps and works on a copy.
    State state() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    std::string path() const {
        std::lock_guard lock(mutex_);
        return state_.path;
    }
    Attributes attributes() const {
        std::lock_guard lock(mutex_);
        return state_.attributes;
    }
    std::shared_ptr<const Listing> listing() const {
        std::lock_guard lock(mutex_);
        return state_.listing;
    }
    void setPath(std::string path) {
        std::lock_guard lock(mutex_);
        state_.path = std::move(path);
    }
    // Attributes from a request that saw every write of this volume made before it (a STAT
    // ordered after them, a SETSTAT's answer).
    void setAttributes(Attributes attributes) {
        std::lock_guard lock(mutex_);
        state_.attributes = std::move(attributes);
        ++ordered_;
    }
    // How many times attributes ordered after this volume's writes were set (setAttributes):
    // taken before a request that does not wait for them goes out, it tells whether such
    // attributes, newer than the request's answer, came in meanwhile.
    std::uint64_t orderedChanges() const {
        std::lock_guard lock(mutex_);
        return ordered_;
    }
    // Attributes the server gave without waiting for this volume's writes (a lookup, a listing,
    // over the names' channel): a size below the end of writes still under way is raised to it,
    // since the server may have carried out the request before them and the file reaches at
    // least that end once they land. `endWhenAsked` is that end as it was when the request
    // went out (writesUnderWay()), for a caller that knows it: writes answered between the
    // request and its answer count too.
    // `orderedWhenAsked` is orderedChanges() as it was then: when attributes ordered after the
    // writes (a truncation's STAT) were set since, this answer is older than they are and is
    // dropped; the end taken then may predate the truncation too.
    void setAttributesFromServer(Attributes attributes,
                                 std::optional<std::uint64_t> endWhenAsked = std::nullopt,
                                 std::optional<std::uint64_t> orderedWhenAsked = std::nullopt) {
        std::optional<std::uint64_t> end = writesUnderWay();
        if (endWhenAsked && (!end || *end < *endWhenAsked)) end = endWhenAsked;
        if (end && attributes.size && *attributes.size < *end) attributes.size = *end;
        // Likewise the mode and times of changes sent behind the writes and not yet
        // answered: the server may have answered before carrying them out.
        std::function<void(Attributes&)> changing;
        {
            std::lock_guard lock(mutex_);
            changing = changing_;
        }
        if (changing) changing(attributes);
        std::lock_guard lock(mutex_);
        if (orderedWhenAsked && *orderedWhenAsked != ordered_) return;
        state_.attributes = std::move(attributes);
    }
    // The end of the file this volume's unanswered writes of it reach; nothing when none are
    // under way.
    std::optional<std::uint64_t> writesUnderWay() const {
        std::function<std::optional<std::uint64_t>()> writing;
        {
            std::lock_guard lock(mutex_);
            writing = writing_;
        }
        // Asked outside the node's lock: the writes keep a lock of their own.
        return writing ? writing() : std::nullopt;
    }
    // Tells the node where to ask for the end of its writes under way (nothing when none are);
    // set when the item's writes are first made. The writes, not the node's state: callable on
    // a const node.
    void watchWrites(std::function<std::optional<std::uint64_t>()> endUnderWay) const {
        std::lock_guard lock(mutex_);
        writing_ = std::move(endUnderWay);
    }
    // Tells the node where to find the changes of attributes sent behind its writes and not yet
    // answered (WriteBehind::overlayChanges); set with watchWrites.
    void watchChanges(std::function<void(Attributes&)> overlay) const {
        std::lock_guard lock(mutex_);
        changing_ = std::move(overlay);
    }
    void setListing(std::shared_ptr<const Listing> listing) {
        std::lock_guard lock(mutex_);
        state_.listing = std::move(listing);
    }
    // The listing is no longer to be trusted (the server has a name it lacks); a listing
    // asked for before now is not stored either.
    void clearListing() {
        std::lock_guard lock(mutex_);
        state_.listing = nullptr;
        clearedAt_ = std::chrono::steady_clock::now();
    }
    // A name in the directory changed through the mount (to `attributes`, or gone when null):
    // the cached listing takes the change, in one locked section so that two changes do not
    // undo each other, and the change is remembered for listings on their way.
    void changeListing(const std::string& name, const Attributes* attributes,
                       std::uint64_t removedGeneration) {
        std::lock_guard lock(mutex_);
        changes_.push_back(NameChange{std::chrono::steady_clock::now(), name,
                                      attributes ? std::optional(*attributes) : std::nullopt});
        if (changes_.size() > kRememberedChanges) changes_.pop_front();
        if (state_.listing) {
            state_.listing = state_.listing->changed(name, attributes, removedGeneration);
        }
    }
    // Stores a listing fetched from the server. Names changed through the mount since it was
    // asked for may or may not be in it (the server read the folder before or after them):
    // they are entered again, which gives the same result either way. A listing asked for
    // before the remembered changes began, or before the listing was last dropped, is not
    // stored. True when it was stored.
    bool storeFetched(std::shared_ptr<const Listing> listing) {
        std::lock_guard lock(mutex_);
        if (listing->time < clearedAt_) return false;
        if (changes_.size() == kRememberedChanges && changes_.front().when >= listing->time) {
            return false;  // changes since may have been forgotten
        }
        for (const auto& change : changes_) {
            if (change.when < listing->time) continue;
            // A listing nobody has enumerated yet: positions may move within its generation.
            listing =
                listing->changed(change.name, change.attributes ? &*change.attributes : nullptr,
                                 listing->generation);
            if (!listing) return false;
        }
        state_.listing = std::move(listing);
        return true;
    }
    // Raises the cached size to `end` when it is absent or smaller; one locked section. True
    // when it did.
    bool growSize(std::uint64_t end) {
        std::lock_guard lock(mutex_);
        if (state_.attributes.size && *state_.attributes.size >= end) return false;
        state_.attributes.size = end;
        return true;
    }

    // Handles the host holds open on the item (opens minus closes). Counted through OpenFiles
    // (OpenFiles.h), whose rules this count decides.
    void addOpen() { opens_.fetch_add(1); }
    // One handle closed; the number still open.
    int removeOpen() {
        int now = opens_.load();
        while (now > 0 && !opens_.compare_exchange_weak(now, now - 1)) {
        }
        return now > 0 ? now - 1 : 0;
    }
    bool isOpen() const { return opens_.load() > 0; }
    // Counts a lookup the server has to answer for a name in this folder; the number of
    // different names asked for so within the last `window`, this one included (the same name
    // again, as the kernel asks once its entry expired, counts once).
    int missedLookup(const std::string& name, std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::duration window) {
        std::lock_guard lock(mutex_);
        if (now - missStart_ > window) {
            missStart_ = now;
            misses_ = 0;
            lastMissed_.clear();
        }
        if (misses_ == 0 || name != lastMissed_) {
            ++misses_;
            lastMissed_ = name;
        }
        return misses_;
    }
    // The generation of the listing an enumeration from its start last served. Such a listing
    // is not served from the start again: listing a folder anew shows what changed meanwhile.
    void markEnumerated(std::uint64_t generation) { enumerated_.store(generation); }
    bool wasEnumerated(std::uint64_t generation) const { return enumerated_.load() == generation; }
    // Writes were lost with their answers: the cached size may count bytes the server never got,
    // so the next attributes asked for come from the server.
    void doubtSize() { sizeInDoubt_.store(true); }
    bool sizeInDoubt() const { return sizeInDoubt_.load(); }
    void trustSize() { sizeInDoubt_.store(false); }

    // By the cached attributes only; absent permissions count as not a directory.
    bool isDirectory() const {
        std::lock_guard lock(mutex_);
        return isDirectoryMode(state_.attributes);
    }
    static bool isDirectoryMode(const Attributes& a) {
        return (a.permissions.value_or(0) & S_IFMT) == S_IFDIR;
    }
    static bool isSymbolicLinkMode(const Attributes& a) {
        return (a.permissions.value_or(0) & S_IFMT) == S_IFLNK;
    }

  private:
    // Guards state_, for one accessor's copy or assignment; never held across anything else.
    // Taken after the table's lock when both are held (see Table.h), never before it.
    mutable std::mutex mutex_;
    State state_;
    // Where the end of the item's writes under way is known (WriteBehind::endUnderWay), or
    // nothing; guarded by mutex_, called without it.
    mutable std::function<std::optional<std::uint64_t>()> writing_;
    // Where the changes of attributes under way are (WriteBehind::overlayChanges), or nothing;
    // guarded by mutex_, called without it.
    mutable std::function<void(Attributes&)> changing_;
    struct NameChange {
        std::chrono::steady_clock::time_point when;
        std::string name;
        std::optional<Attributes> attributes;  // none: the name went
    };
    static constexpr std::size_t kRememberedChanges = 64;
    std::deque<NameChange> changes_;
    std::chrono::steady_clock::time_point clearedAt_{};
    std::chrono::steady_clock::time_point missStart_{};
    int misses_ = 0;
    std::string lastMissed_;
    // Counts setAttributes; guarded by mutex_.
    std::uint64_t ordered_ = 0;
    // Counted by the host's open and close calls from any thread; needs no lock.
    std::atomic<int> opens_{0};
    std::atomic<bool> sizeInDoubt_{false};
    std::atomic<std::uint64_t> enumerated_{0};
};

using NodePtr = std::shared_ptr<Node>;

}  // namespace veldrin::sftp
