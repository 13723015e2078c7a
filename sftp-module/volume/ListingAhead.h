// Folders listed before anyone asks: when a folder's listing is used, its subfolders are listed in
// the background, so that a tree walk (find, du, ls -R, git status) finds their listings ready
// instead of paying a listing's round trips at each step.
//
// Bounded in every direction: a few listings at once, a queue of limited length, a number of
// levels below the folder that was used (to the bottom of the tree once a walk takes listings
// made ahead: it goes there anyway), a cap of entries per listing (a larger folder is not
// listed ahead at all) and a cap of entries kept in listings nobody has taken yet. A listing kept
// here is trusted as long as any listing of the volume (SFTPVolume::kListingFreshness, counted
// from when it was asked for), then dropped unseen.
//
// A listing is taken once: whoever takes it stores it in the folder's node, where lookups and
// enumerations find it. Taking a listing that is on its way waits for it (its requests are
// bounded by the connection's deadline); taking one that is only queued lists it on the caller's
// thread, so that no caller waits on work that has not started.
//
// Thread-safe: one lock guards the store and the queue for a few steps and is never held across
// a remote request or a call of the listing function.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sftp-module/volume/Node.h"

namespace veldrin::sftp {

class ListingAhead : public std::enable_shared_from_this<ListingAhead> {
  public:
    struct Limits {
        std::size_t concurrent = 4;      // listings on their way at once
        std::size_t queued = 1024;       // folders here at once (waiting, on their way, ready)
        std::size_t perListing = 10000;  // entries; a larger folder is not listed ahead
        // Entries in listings not taken yet. An entry costs a few hundred bytes with its name and
        // its places in the listing's two indexes: this bounds what is kept ahead to about 20 MiB.
        std::size_t kept = 50000;
        int levels = 3;  // below the folder whose listing was used
        // Below a folder whose listing made ahead a walk took: a walk (find, du, ls -R) goes on
        // to the bottom of the tree, so the listings ahead of it do too, within the bounds above.
        int walkLevels = 64;
        std::chrono::milliseconds freshness{5000};
    };
    // Lists the folder at `path`, at most `maxEntries` entries (throws beyond, like any failure).
    using List = std::function<std::shared_ptr<const Node::Listing>(const std::string& path,
                                                                    std::size_t maxEntries)>;
    // Runs `work` on another thread.
    using Spawn = std::function<void(std::function<void()> work)>;
    // Whether the folder at `path` has a fresh listing elsewhere already (it is not listed
    // ahead then).
    using Known = std::function<bool(const std::string& path)>;

    // Made with make_shared: each runner holds the object while it works.
    ListingAhead(List list, Spawn spawn, Known known, Limits limits);
    ListingAhead(const ListingAhead&) = delete;
    ListingAhead& operator=(const ListingAhead&) = delete;

    // Lists these folders ahead, each with `levels` further levels below it. A folder already
    // here (queued, on their way or ready) keeps its listing; when it had fewer levels it gets
    // these, and so do the folders below it: those its listing holds that are not here yet are
    // queued then. With `walk`, they are a walk's, and so are the folders below them: listed
    // before any other queued folder.
    void ahead(const std::vector<std::string>& paths, int levels, bool walk = false);
    // The full number of levels, for the subfolders of a listing someone used.
    int levels() const { return limits_.levels; }
    // The levels for the subfolders of a listing made ahead that a walk took.
    int walkLevels() const { return limits_.walkLevels; }
    // A walk took the listing of `path` made ahead: every folder here below it gets the walk's
    // levels, within the bounds, and is listed before other queued folders.
    void deepen(const std::string& path);

    // What take() may find for a path, without waiting.
    enum class Holds { Nothing, Queued, Listing, Ready };
    Holds holds(const std::string& path);
    // The fresh listing of `path` kept here, waiting for one on its way and listing one that is
    // only queued. Null when there is none (or it failed, or was dropped while on its way); a
    // failure of the listing it waited for or made is left in `failure` when given, so that
    // the caller can answer with it rather than wait for the same server again. A listing this
    // returns is removed from the store.
    std::shared_ptr<const Node::Listing> take(const std::string& path,
                                              std::exception_ptr* failure = nullptr);
    // The fresh listing of `path` when it is ready, else null; never waits or lists.
    std::shared_ptr<const Node::Listing> takeReady(const std::string& path);
    // Someone else lists the folder now (an enumeration): until release(), it is not listed
    // ahead, and take() waits for the release (then finds nothing). Zero when the folder is
    // here already: take() it instead.
    std::uint64_t claim(const std::string& path);
    void release(const std::string& path, std::uint64_t claim);
    // Drops what is kept or on its way for `path` and every path below it: the folder changed
    // through the mount, and a listing asked for before the change must not be served.
    void forget(const std::string& path);
    // Drops what is kept or on its way for `path` alone (a name in it changed; its subfolders
    // did not).
    void forgetOne(const std::string& path);
    // Drops everything (the connection was lost, the volume ends).
    void clear();
    // The volume ends: drops everything, lists nothing more from now on, and waits up to
    // `timeout` for the listings on their way (their requests end with the connection). False
    // when some were still on their way then.
    bool stop(std::chrono::milliseconds timeout);

    // For tests and the log: entries kept in listings not taken, folders queued or on their way.
    std::size_t entriesKept() const;
    std::size_t pending() const;

  private:
    // Failed: the listing failed while someone may wait for it; the first take() gets the
    // failure, everything else treats the slot as absent.
    enum class State { Queued, Listing, Ready, Failed };
    struct Slot {
        State state = State::Queued;
        int levels = 0;
        bool walk = false;         // a walk's: listed before the others
        std::uint64_t serial = 0;  // tells a slot from a newer one of the same path
        std::shared_ptr<const Node::Listing> listing;
        std::exception_ptr failure;
    };
    // Starts runners while there is queued work and room; called with the lock held.
    void startRunnersLocked();
    void run();
    // Lists the slot's folder (not under the lock) and stores the outcome, queueing its
    // subfolders when it has levels left (as many as the slot has when the listing is there).
    // Returns the listing when the slot was still current.
    std::shared_ptr<const Node::Listing> listSlot(const std::string& path, std::uint64_t serial);
    // The subfolders of `listing` (of the folder at `path`) that have no fresh listing elsewhere;
    // not under the lock (it asks known_).
    std::vector<std::string> foldersBelow(const std::string& path,
                                          const Node::Listing& listing) const;
    void dropExpiredLocked(std::chrono::steady_clock::time_point now);
    void eraseLocked(std::unordered_map<std::string, Slot>::iterator it);

    const List list_;
    const Spawn spawn_;
    const Known known_;
    const Limits limits_;

    // Guards every field below, for a few steps; never held across list_ or spawn_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<std::string, Slot> slots_;
    std::deque<std::pair<std::string, std::uint64_t>> queue_;      // (path, serial) in order
    std::deque<std::pair<std::string, std::uint64_t>> walkQueue_;  // a walk's, first
    std::size_t kept_ = 0;                                         // entries in Ready slots
    std::size_t runners_ = 0;
    bool stopped_ = false;     // stop() was called
    std::size_t listing_ = 0;  // runners listing a folder now
    std::uint64_t nextSerial_ = 1;
};

}  // namespace veldrin::sftp
