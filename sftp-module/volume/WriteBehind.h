// Writes of one file that overlap with the program that makes them.
//
// A write is answered once its WRITE requests are sent, not when the server has answered them:
// a program writing a file in 128 KiB or 1 MiB calls would otherwise wait a full round trip per
// call. What that must not cost, and how it is kept:
//  - the data sent and not yet answered is bounded per file (kMaxInFlight); a write beyond it
//    waits for the oldest answers first;
//  - a WRITE the server refused, or one lost with the connection, fails the file: every later
//    write, every fsync and the close of every descriptor report the failure, until the file's
//    last descriptor is closed (finish()); a close of one descriptor must not take the report
//    away from another that is still open;
//  - settle() returns only when every WRITE sent has been answered.
// The server carries out one channel's requests in order, so a READ, STAT or SETSTAT sent after
// these WRITEs on the same channel already sees them; one sent on another channel does only once
// they are answered (orderBefore()).
//
// A write may go over several handles of the file, each on its own channel (its lanes): the file
// is cut into stripes of kStripe bytes and each stripe always goes to the same lane, so that two
// writes of the same bytes go over one channel and reach the file in the order they were made.
// When the lanes change (a file is spread once it is large), the writes under way are answered
// before the first write over the new lanes is sent.
//
// A change of the file's mode or times while it is open for writing (tar sets them on the open
// file right before closing it) goes the same way: FSETSTAT behind the writes on the file's
// handle, answered at once, a failure failing the file like a failed WRITE. The server then
// sets the times after the last write before them, and a WRITE after them moves mtime again, as
// on a local disk. Until the server has answered, attributes the server gives without waiting
// for it (a lookup, a listing) still show the change (overlayChanges()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sftp-module/session/Connection.h"

namespace veldrin::sftp {

// The writes in flight of all of a volume's files together. Each file with writes in flight gets
// an equal share of kVolumeInFlight, never more than WriteBehind::kMaxInFlight (so a file written
// alone gets all of that) and never less than kLeast. What a file has beyond its share when
// another starts is answered before its next piece goes out; a file only ever waits for its own
// answers. Thread-safe.
class WriteBudget {
  public:
    // Four files at 5 MiB each write as fast as at 8 MiB each at 20 and 50 ms (measured: 266 and
    // 95 MB/s, 16 MiB in all was a few per cent slower at 50 ms), and the module stays within its
    // memory bound: the data in flight is held until answered, part of it twice (queued for the
    // channel and in its window); 4 writers peaked at 56-59 MiB instead of 70.
    static constexpr std::size_t kVolumeInFlight = 20 * 1024 * 1024;
    static constexpr std::size_t kLeast = 256 * 1024;

    // The bytes a file may have unanswered now.
    std::size_t share() const;
    // A file's writes in flight went from none to some, and back.
    void started() { writing_.fetch_add(1); }
    void stopped() { writing_.fetch_sub(1); }
    std::size_t writing() const { return writing_.load(); }

  private:
    std::atomic<std::size_t> writing_{0};
};

class WriteBehind {
  public:
    // Without a budget, each file may have kMaxInFlight unanswered whatever the others do.
    explicit WriteBehind(std::shared_ptr<WriteBudget> budget = nullptr)
        : budget_(std::move(budget)) {}
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;
    ~WriteBehind();

    // Per file, over all its lanes: at 20 ms round trip 8 MiB in flight carries 400 MB/s, above
    // what the server's window of 2 MiB per channel lets three channels carry (measured: 8 MiB
    // spread over three channels wrote as fast as 12 MiB did, 250 MB/s at 20 ms), and a few files
    // written at once stay far below the module's memory bound.
    static constexpr std::size_t kMaxInFlight = 8 * 1024 * 1024;
    // One WRITE's data. OpenSSH takes packets of up to 256 KiB.
    static constexpr std::size_t kPiece = 64 * 1024;
    // The bytes of the file that always go over the same lane.
    static constexpr std::size_t kStripe = 1024 * 1024;

    // Throws the file's failure, if any; else sends the data and waits until no more than
    // kMaxInFlight bytes of the file, or its share of the volume's budget, are unanswered.
    void write(const OpenFile& file, std::uint64_t offset, const std::uint8_t* data,
               std::size_t size);
    // The same over the file's lanes (at least one), the bytes at each offset always over the
    // same lane for the same lanes.
    void write(const std::vector<OpenFile>& lanes, std::uint64_t offset, const std::uint8_t* data,
               std::size_t size);
    // Sends a change of the file's mode or times (no size, no owner) over `file` behind the
    // writes made so far; writes under way on another channel are answered first. Does not wait
    // for the server: a failure is the file's failure from then on (reported by the next write,
    // fsync and close).
    void change(const OpenFile& file, const Attributes& change);
    // Puts the mode and times of changes sent and not yet answered into `attributes` (given by
    // the server without waiting for them).
    void overlayChanges(Attributes& attributes);
    // Puts the mode and times of `change` into `attributes`, keeping the file-type bits.
    static void putModeAndTimes(Attributes& attributes, const Attributes& change);
    // Before a request on `channel` that must see every write made so far (a READ, a STAT, a
    // SETSTAT): waits for the answers when some WRITE went over another channel. A failure
    // stays for the file's write, fsync and close; nothing is thrown.
    void orderBefore(const Client* channel);
    // Waits for every answer; throws the file's failure, which stays.
    void settle();
    // The same at the file's last close: the failure is then forgotten.
    void finish();
    // The end of the file the unanswered WRITEs reach, at least (the largest end sent since all
    // were last answered or since the last truncated()); nothing when every WRITE is answered.
    std::optional<std::uint64_t> endUnderWay();
    // A truncation of the file was sent after the writes so far: their end no longer says
    // anything of the file's size.
    void truncated();
    // True while WRITEs are unanswered or a failure waits to be reported.
    bool pending();
    // Takes the answers already in, without waiting or throwing: a failure among them is then
    // known (and onFailure has run) before the caller goes on.
    void poll();
    // Runs once per failure, when it is first found, on the thread that found it, outside the
    // lock. Set before the first write.
    void setOnFailure(std::function<void()> onFailure) { onFailure_ = std::move(onFailure); }

  private:
    struct Sent {
        Future<void> answer;
        // Bytes of a WRITE; a change of attributes counts as one, so that settle() waits for it.
        std::size_t bytes = 0;
        const Client* channel = nullptr;
        bool change = false;  // a change of attributes
    };
    // Takes answers in order until `keep` bytes or fewer are unanswered (each taken by one
    // thread, outside the lock); kOnlyAnswered: only those already in, without waiting.
    static constexpr std::size_t kOnlyAnswered = static_cast<std::size_t>(-1);
    void drainTo(std::size_t keep);
    void throwFailure(bool forget);
    // Tells the budget when inFlight_ leaves or reaches zero; called with mutex_ held.
    void countLocked();

    const std::shared_ptr<WriteBudget> budget_;

    // Guards the fields below; never held while an answer is awaited.
    std::mutex mutex_;
    std::deque<Sent> sent_;
    std::size_t inFlight_ = 0;
    // Whether this file is counted among the budget's files writing.
    bool counted_ = false;
    // The largest end of a WRITE sent while inFlight_ stayed above zero (see endUnderWay()).
    std::uint64_t endUnderWay_ = 0;
    std::exception_ptr failure_;
    // Signalled whenever inFlight_ drops.
    std::condition_variable drained_;
    std::function<void()> onFailure_;
    // Changes sent and not yet answered, and what they set (the latest of each field).
    std::size_t changesUnderWay_ = 0;
    Attributes changed_;
    // The channels of the lanes of the last write, in order: which channel each stripe went to.
    std::vector<const Client*> lanes_;
};

}  // namespace veldrin::sftp
