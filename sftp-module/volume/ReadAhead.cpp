#include "sftp-module/volume/ReadAhead.h"

#include <algorithm>
#include <cstring>

namespace veldrin::sftp {

std::atomic<std::uint64_t> ReadAhead::total_{0};

ReadAhead::~ReadAhead() {
    std::lock_guard lock(mutex_);
    dropLocked();
}

std::uint64_t ReadAhead::aheadFor(std::optional<std::chrono::nanoseconds> quickest) {
    if (!quickest) return kMaxAhead;
    const double bytes = std::chrono::duration<double>(*quickest).count() * kAheadRate;
    if (bytes >= static_cast<double>(kMaxAhead)) return kMaxAhead;
    // Whole pieces.
    const auto pieces = static_cast<std::uint64_t>(bytes / static_cast<double>(kPiece)) + 1;
    return std::clamp(pieces * kPiece, kMinAhead, kMaxAhead);
}

void ReadAhead::drop() {
    std::lock_guard lock(mutex_);
    dropLocked();
    ahead_ = 0;
}

void ReadAhead::release(Piece& piece) {
    if (!piece.released.exchange(true)) total_.fetch_sub(kPiece);
}

void ReadAhead::dropLocked() {
    for (const auto& piece : pieces_) release(*piece);
    pieces_.clear();
}

ReadAhead::Stream ReadAhead::streamLocked() const {
    Stream stream{next_, ahead_, 0, 0};
    if (!pieces_.empty()) {
        stream.heldFrom = pieces_.front()->offset;
        stream.heldTo = pieces_.back()->offset + pieces_.back()->length;
    }
    return stream;
}

void ReadAhead::askPieceLocked(const OpenFile& file, std::uint64_t at, Clock::time_point now) {
    auto piece = std::make_shared<Piece>();
    piece->offset = at;
    piece->length = static_cast<std::uint32_t>(kPiece);
    piece->asked = now;
    piece->future = file.client->readAsync(*file.file, at, piece->length);
    pieces_.push_back(std::move(piece));
    total_.fetch_add(kPiece);
}

ReadAhead::Plan ReadAhead::plan(const Stream& before, std::uint64_t offset, std::uint64_t end,
                                std::optional<std::uint64_t> size, std::uint64_t aheadLimit,
                                bool sameFile, bool stale) {
    Plan plan;
    Stream& s = plan.stream;
    s = before;
    auto dropHeld = [&s] { s.heldFrom = s.heldTo = 0; };
    if (!sameFile) {
        // Another open file of the path (reopened for writing, or after a reconnection): what
        // was asked of the old one is not used.
        dropHeld();
        s.ahead = 0;
    }
    // Too old to be served as the file's current contents.
    if (stale) dropHeld();
    // The kernel sends the pieces of one large read, and its own readahead, as several requests
    // at once, and they reach us in any order: a read a little ahead of where the stream stands,
    // or behind it within what the kernel may still have on the way, still belongs to it. Only a
    // read further away is a seek. Without a stream yet, only a read just behind belongs to it,
    // so that random reads do not start one.
    const bool inPieces = s.heldTo > s.heldFrom && offset >= s.heldFrom && offset < s.heldTo;
    const std::uint64_t behind = s.ahead != 0 ? kLateSlack : kStreamSlack;
    const bool near = offset + behind >= s.next && offset <= s.next + kStreamSlack;
    if (!inPieces && !near) {
        dropHeld();
        s.ahead = 0;
        s.next = end;
        plan.verdict = Verdict::kSeek;
        return plan;
    }
    if (!inPieces && offset < s.next && s.ahead != 0) {
        plan.verdict = Verdict::kLate;
        return plan;
    }
    s.next = std::max(s.next, end);
    if (s.ahead == 0) {
        // One read is no stream yet: the next one that follows on starts reading ahead.
        s.ahead = kPiece;
        plan.verdict = Verdict::kStart;
        return plan;
    }
    s.ahead = std::min(2 * s.ahead, aheadLimit);
    // What lies well behind the stream's furthest read is of no further use; the pieces up to
    // kLateSlack behind it are kept for the late requests (counted from the furthest read, not
    // from this one: a read far ahead must not take away what the late ones still need).
    while (s.heldTo > s.heldFrom && s.heldFrom + kPiece + kLateSlack <= s.next)
        s.heldFrom += kPiece;
    if (s.heldTo <= s.heldFrom) {
        if (size && offset >= *size) {
            dropHeld();
            plan.verdict = Verdict::kPastEnd;
            return plan;
        }
        // The first piece starts where this read does.
        s.heldFrom = s.heldTo = offset;
        plan.firstPiece = true;
    }
    if (s.heldFrom > offset) {
        plan.verdict = Verdict::kBehind;
        return plan;
    }
    plan.verdict = Verdict::kServe;
    plan.askUntil = size ? std::min(end + s.ahead, *size) : end + s.ahead;
    return plan;
}

bool ReadAhead::covers(std::uint64_t heldFrom, std::uint64_t heldTo, std::uint64_t offset,
                       std::uint64_t end, std::optional<std::uint64_t> size) {
    if (heldFrom > offset || heldTo <= offset) return false;
    return heldTo >= end || (size && heldTo >= *size);
}

bool ReadAhead::settle(Piece& piece) {
    Future<std::vector<std::uint8_t>> waiting;
    {
        std::lock_guard lock(piece.mutex);
        if (piece.taken) return !piece.failed;
        waiting = piece.future;
    }
    waiting.wait();
    std::lock_guard lock(piece.mutex);
    if (!piece.taken) {
        try {
            piece.data = piece.future.get();
        } catch (...) {
            // The ordinary read that follows meets the same problem and reports it.
            piece.failed = true;
        }
        piece.taken = true;
    }
    return !piece.failed;
}

void ReadAhead::read(const OpenFile& file, RangeRead& range, std::optional<std::uint64_t> size) {
    const std::uint64_t want =
        std::min<std::uint64_t>(range.length - range.received, range.space - range.copied);
    if (want == 0 || range.done()) return;
    const std::uint64_t offset = range.position();
    const std::uint64_t end = offset + want;
    std::vector<PiecePtr> serving;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        // Pieces kept behind the stream for late requests go once they are too old to be
        // served, so that they do not make the pieces ahead count as too old (a slow reader
        // passes them long after they were asked for).
        while (!pieces_.empty() && pieces_.front()->offset + pieces_.front()->length <= next_ &&
               now - pieces_.front()->asked > kMaxAge) {
            release(*pieces_.front());
            pieces_.pop_front();
        }
        const bool stale = !pieces_.empty() && now - pieces_.front()->asked > kMaxAge;
        const Plan p = plan(streamLocked(), offset, end, size,
                            aheadFor(file.client->quickestAnswer()), file_ == file.file, stale);
        file_ = file.file;
        next_ = p.stream.next;
        ahead_ = p.stream.ahead;
        if (p.stream.heldTo <= p.stream.heldFrom) {
            dropLocked();
        } else {
            while (!pieces_.empty() && pieces_.front()->offset < p.stream.heldFrom) {
                release(*pieces_.front());
                pieces_.pop_front();
            }
        }
        if (p.verdict != Verdict::kServe) return;
        if (p.firstPiece) askPieceLocked(file, p.stream.heldFrom, now);
        // total_ also counts the pieces the current read is served from.
        for (std::uint64_t at = pieces_.back()->offset + pieces_.back()->length;
             at < p.askUntil && total_.load() < kMaxAheadTotal; at += kPiece)
            askPieceLocked(file, at, now);
        if (!covers(pieces_.front()->offset, pieces_.back()->offset + pieces_.back()->length,
                    offset, end, size))
            return;
        for (const auto& piece : pieces_) {
            if (piece->offset >= end) break;
            if (piece->offset + piece->length <= offset) continue;  // kept for late requests
            serving.push_back(piece);
        }
    }

    for (const auto& piece : serving) {
        if (!settle(*piece)) {
            // The ordinary read of the rest meets the same problem and reports it.
            drop();
            return;
        }
        bool more = false;
        {
            std::lock_guard lock(piece->mutex);
            // Served whole before: the same bytes are asked again (a reader past the page cache,
            // or pages the kernel let go), and read the ordinary way.
            if (piece->emptied) return;
            const std::uint64_t before = range.received;
            more = range.take(piece->offset, piece->length, piece->data);
            piece->served += static_cast<std::size_t>(range.received - before);
            if (piece->served >= piece->data.size()) {
                std::vector<std::uint8_t>().swap(piece->data);
                piece->emptied = true;
                release(*piece);
            }
        }
        if (!more) {
            // A short answer before the end of the file: the rest is read the ordinary way, and
            // what was asked behind it is of no use.
            if (!range.done()) drop();
            return;
        }
        if (range.position() >= end) return;
    }
}

}  // namespace veldrin::sftp
