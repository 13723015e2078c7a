// Reading ahead of a sequential reader of one file.
//
// The kernel asks for a file in pieces of its own readahead size, 128 KiB for a mount made by an
// ordinary user, and waits for each before it asks for much more. Over a link with a round trip
// of tens of milliseconds that alone would hold a reader to a few MB/s. So once the reads of a
// file follow each other, the volume keeps the next part of the file asked for at the server:
// READs of Client::kReadPiece bytes, sent before the kernel wants them, and served from memory
// when it does.
//
// Bounds and rules:
//  - it starts with the second read that follows on from the one before, one piece ahead, and
//    doubles with each further one, up to what the link needs (aheadFor) and never more than
//    kMaxAhead bytes per file; all files together keep at most kMaxAheadTotal bytes asked for;
//  - what the link needs is what carries kAheadRate over its round trip (the client's quickest
//    answer so far), at least kMinAhead: more than that only fills the socket buffers. Over
//    loopback, 8 MiB asked for at once overran the receiving socket while the machine was busy
//    encrypting, and the TCP connection stalled for its retransmission time (200 ms and more)
//    several times per 256 MiB;
//  - a read elsewhere (a seek, further than kStreamSlack ahead of the stream or, once it reads
//    ahead, further than kLateSlack behind it) drops what was asked for. The kernel's requests
//    arrive in any order: it sends its readahead as several requests at once, the next window's
//    before the last ones of the window before are answered, and they are taken up by different
//    threads. Those stay in the stream, and the pieces up to kLateSlack behind its furthest read
//    are kept for them;
//  - the owner drops it before any change of the file's contents made through the volume (write,
//    truncation) and when the file is closed, so no data from before a change is ever served;
//  - what is older than kMaxAge is dropped rather than served: a reader that pauses gets the
//    server's current data, as a reader without read-ahead would;
//  - the answers are taken by RangeRead::take(), the rule every read of the volume follows: a
//    piece that failed or came back short before the end of the file ends what is served (and
//    drops what was asked for), and the caller reads the rest of the range the ordinary way.
//
// The decisions are made by plan(), which knows nothing of the server, clocks or locks; read()
// carries them out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sftp-module/session/Connection.h"

namespace veldrin::sftp {

class ReadAhead {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kPiece = Client::kReadPiece;
    static constexpr std::uint64_t kMaxAhead = 32 * kPiece;  // about 8 MiB
    static constexpr std::uint64_t kMinAhead = 4 * kPiece;   // about 1 MiB
    static constexpr std::uint64_t kMaxAheadTotal = 4 * kMaxAhead;
    // Bytes per second the read-ahead aims to carry: beyond what one SSH channel encrypts.
    static constexpr double kAheadRate = 1e9;
    static constexpr std::chrono::milliseconds kMaxAge{1000};
    // How far ahead of the stream a read may land and still belong to it, and how far behind
    // when nothing is read ahead yet.
    static constexpr std::uint64_t kStreamSlack = 4 * kPiece;
    // How far behind the furthest read of a stream that reads ahead a read may land and still
    // belong to it, and how far behind that read the pieces are kept for the late requests: as
    // much as the kernel keeps in flight at once (64 background requests of 128 KiB). With
    // 128 KiB requests, requests landed 1.7 MiB behind the furthest one at 1 MiB of readahead,
    // and further at 4 MiB. Only the pieces not yet served hold memory (see Piece).
    static constexpr std::uint64_t kLateSlack = 32 * kPiece;  // about 8 MiB

    // What the decisions know of one file's stream.
    struct Stream {
        std::uint64_t next = 0;   // where the next read of a sequential reader begins
        std::uint64_t ahead = 0;  // how far ahead to ask now (0: not reading ahead)
        // The pieces asked for and still held: [heldFrom, heldTo), consecutive (empty if equal).
        std::uint64_t heldFrom = 0;
        std::uint64_t heldTo = 0;
        bool operator==(const Stream&) const = default;
    };
    enum class Verdict {
        kSeek,     // a read away from the stream: everything dropped, the next one starts anew
        kLate,     // a late part of what the stream passed: read the ordinary way, stream kept
        kStart,    // the first read of a stream: the next one that follows on reads ahead
        kPastEnd,  // nothing held and the read begins at or after the end of the file
        kBehind,   // the pieces held begin after the read
        kServe,    // ask up to askUntil, then serve the read from the pieces if they cover it
    };
    struct Plan {
        Verdict verdict = Verdict::kSeek;
        // The stream afterwards: the pieces outside [heldFrom, heldTo) are dropped (all of them
        // when the range is empty); with kServe and firstPiece, the first piece is asked at
        // heldFrom (== the read's offset) whatever the total bound.
        Stream stream;
        bool firstPiece = false;
        std::uint64_t askUntil = 0;  // kServe: ask pieces from stream.heldTo up to here
        bool operator==(const Plan&) const = default;
    };
    // The decisions for a read of [offset, end) of a file whose size the volume knows as `size`.
    // `sameFile`: the pieces were asked of the file the read uses; `stale`: the oldest piece held
    // is older than kMaxAge; `aheadLimit`: aheadFor() of the link.
    static Plan plan(const Stream& stream, std::uint64_t offset, std::uint64_t end,
                     std::optional<std::uint64_t> size, std::uint64_t aheadLimit, bool sameFile,
                     bool stale);
    // Whether the pieces held, [heldFrom, heldTo), cover a read of [offset, end): to its end, or
    // to the end of the file.
    static bool covers(std::uint64_t heldFrom, std::uint64_t heldTo, std::uint64_t offset,
                       std::uint64_t end, std::optional<std::uint64_t> size);

    ReadAhead() = default;
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // A read of `range` (of at most its space) of the file `file` is about to be made; `size` is
    // the file's size as the volume knows it. Asks for what should be read ahead of it, then
    // serves the read from what was asked for earlier when that covers it, moving the range's
    // progress on. The caller reads what is left (!range.done()) the ordinary way. Waits for the
    // server outside any lock.
    void read(const OpenFile& file, RangeRead& range, std::optional<std::uint64_t> size);
    // Forgets everything asked for (the answers still on their way are dropped on arrival).
    void drop();

    // How far ahead to ask at most over a link whose requests were answered in `quickest` at
    // best (absent: not known yet).
    static std::uint64_t aheadFor(std::optional<std::chrono::nanoseconds> quickest);

    // Bytes asked for ahead by every file of the process, neither served whole nor dropped
    // (tests).
    static std::uint64_t aheadTotal() { return total_.load(); }

  private:
    struct Piece {
        std::uint64_t offset = 0;
        std::uint32_t length = 0;
        Clock::time_point asked;
        // Guards future and the result fields; held only to copy or take, never while waiting.
        std::mutex mutex;
        Future<std::vector<std::uint8_t>> future;
        bool taken = false;
        bool failed = false;
        std::vector<std::uint8_t> data;
        // Bytes of data served so far. Once every byte was, the data goes (a reader through the
        // page cache asks for no byte twice) and the piece stays in the stream, empty: a read
        // of it is read the ordinary way.
        std::size_t served = 0;
        bool emptied = false;
        // The piece no longer counts in total_ (emptied or dropped); set once.
        std::atomic<bool> released{false};
    };
    using PiecePtr = std::shared_ptr<Piece>;

    // Under mutex_.
    Stream streamLocked() const;
    void dropLocked();
    void askPieceLocked(const OpenFile& file, std::uint64_t at, Clock::time_point now);
    // Waits for a piece and takes its answer once; false when it failed.
    static bool settle(Piece& piece);
    // Takes the piece out of total_, once.
    static void release(Piece& piece);

    // Guards the fields below; held for bookkeeping and for sending READs (which only queue),
    // never while an answer is awaited.
    std::mutex mutex_;
    std::shared_ptr<RemoteFile> file_;  // what the pieces were asked of
    std::deque<PiecePtr> pieces_;       // consecutive, in offset order
    std::uint64_t next_ = 0;            // where the next read of a sequential reader begins
    std::uint64_t ahead_ = 0;           // how far ahead to ask now (0: not reading ahead)
    Clock::time_point lastRead_{};

    static std::atomic<std::uint64_t> total_;
};

}  // namespace veldrin::sftp
