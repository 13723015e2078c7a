// Small files of a folder fetched before they are opened, for programs that read a folder's files
// whole one after the other (cp -r, tar c, rsync, grep -r).
//
// SFTP reads only through a handle, so a file read alone costs an OPEN and then a READ, one
// round trip each, and a program that copies a folder pays both for every file in turn. Once two
// files of a folder were read to their end in the order of the folder's listing, the next few
// small regular files of that listing are fetched on the file channels: OPEN, FSTAT and READ of
// the whole file, then CLOSE. A read of such a file is then answered from memory, without any
// request of its own.
//
// The rules that keep this invisible:
//  - content is served only while it is younger than kFreshness (the attribute cache time,
//    counted from when its OPEN went out) and while the item's attributes as the volume knows
//    them (size and modification time) equal those the server gave with it; it is taken once a
//    read reached its end, and dropped after the time;
//  - every change of the item, or of a name at or above it, through the mount drops it
//    (forget()), as does an open for writing; content on its way when that happens is never
//    served;
//  - only reads that begin within the content are served; a read from its end on goes to the
//    server the ordinary way, with a real handle;
//  - only regular files (never a link) of at most kLargestFile bytes, at most kFilesAhead of them
//    ahead of the reader and kMostBytes in all; a file the volume holds open is passed over;
//  - the fetches run on their own few threads and on the file channels, never on the names'
//    channel; a read that finds its file still only queued takes it back and reads it the
//    ordinary way, so that no caller waits on work that has not started. One that finds it on
//    its way waits for it: its requests are bounded by the connection's deadline.
//
// Which files to fetch is decided by pick(), which knows nothing of the server, clocks or locks.
//
// Thread-safe: one lock guards the store for a few steps and is never held across a remote
// request or a wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sftp-module/session/Connection.h"
#include "sftp-module/volume/Node.h"

namespace veldrin::sftp {

class FilesAhead : public std::enable_shared_from_this<FilesAhead> {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kFilesAhead = 8;
    static constexpr std::uint64_t kLargestFile = 256 * 1024;
    static constexpr std::uint64_t kMostBytes = 8 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kFreshness{1000};
    // How far in the listing a file read to its end may lie past the one read before and still
    // follow it: the entries between may be folders, links or large files.
    static constexpr std::size_t kMostSkipped = 64;

    // The connection's current file channel for a fetch, or null (none, or offline: nothing is
    // fetched). Never connects.
    using Channel = std::function<std::shared_ptr<Client>()>;
    // Whether the volume holds the path open (such a file is neither fetched nor served).
    using Busy = std::function<bool(const std::string& path)>;
    // Runs `work` on another thread.
    using Spawn = std::function<void(std::function<void()> work)>;

    // Made with make_shared: each fetch holds the object while it works.
    FilesAhead(Channel channel, Busy busy, Spawn spawn);
    FilesAhead(const FilesAhead&) = delete;
    FilesAhead& operator=(const FilesAhead&) = delete;

    // The entries of `listing` to fetch after the one at `position` was read to its end, in
    // listing order: regular files of 1 to kLargestFile bytes whose name `wanted` accepts (not
    // held, not open), up to `room` of them and `bytes` in all, looking at most kMostSkipped
    // entries further.
    static std::vector<std::size_t> pick(const Node::Listing& listing, std::size_t position,
                                         std::size_t room, std::uint64_t bytes,
                                         const std::function<bool(const std::string&)>& wanted);

    // A read of the file at `path` reached its end; `listing` is its folder's fresh listing (null
    // when there is none). Fetches what follows when the pattern holds. Never waits.
    void readToEnd(const std::string& path, const std::shared_ptr<const Node::Listing>& listing);
    // Serves a read from the content fetched for `path` when the item's `attributes` match it
    // and the read begins within it: true when it did (range.done()). Waits only for a fetch on
    // its way.
    bool serve(const std::string& path, const Attributes& attributes, RangeRead& range);
    // Drops what is held or on its way for `path` and every path below it.
    void forget(const std::string& path);

    // Inspection (tests): bytes held or on their way.
    std::uint64_t bytesHeld() const;

  private:
    struct Fetch {
        std::uint64_t size = 0;  // as the listing gave it
        Clock::time_point asked{};
        enum class State { kQueued, kOnItsWay, kReady, kFailed } state = State::kQueued;
        std::vector<std::uint8_t> content;
        Attributes attributes;  // the server's, from the open file
    };
    using FetchPtr = std::shared_ptr<Fetch>;
    // The folder a reader reads files of, and where it got to.
    struct Reader {
        std::shared_ptr<const Node::Listing> listing;
        std::size_t position = 0;
        Clock::time_point when{};
    };

    void run(const std::string& path, const FetchPtr& fetch);
    // Under mutex_.
    void dropStaleLocked(Clock::time_point now);
    void eraseLocked(std::map<std::string, FetchPtr>::iterator it);

    const Channel channel_;
    const Busy busy_;
    const Spawn spawn_;

    // Guards every field below, for a few steps; never held across a request or a wait.
    mutable std::mutex mutex_;
    std::condition_variable settled_;  // a fetch became ready or failed
    std::map<std::string, FetchPtr> fetches_;
    std::uint64_t bytes_ = 0;  // sizes of fetches_
    // The last folders files were read whole of, by folder path (a few; the oldest goes).
    std::map<std::string, Reader> readers_;
    static constexpr std::size_t kReaders = 16;
};

}  // namespace veldrin::sftp
