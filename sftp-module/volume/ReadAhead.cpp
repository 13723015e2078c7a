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

void ReadAhead::dropLocked() {
    total_.fetch_sub(held_);
    held_ = 0;
    pieces_.clear();
}

void ReadAhead::askLocked(const OpenFile& file, std::uint64_t until,
                          std::optional<std::uint64_t> size) {
    if (size) until = std::min(until, *size);
    std::uint64_t at = pieces_.back()->offset + pieces_.back()->length;
    // held_ also counts the pieces the current read is served from.
    while (at < until && total_.load() < kMaxAheadTotal) {
        auto piece = std::make_shared<Piece>();
        piece->offset = at;
        piece->length = static_cast<std::uint32_t>(kPiece);
        piece->asked = Clock::now();
        piece->future = file.client->readAsync(*file.file, at, piece->length);
        pieces_.push_back(std::move(piece));
        held_ += kPiece;
        total_.fetch_add(kPiece);
        at += kPiece;
    }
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

std::optional<std::size_t> ReadAhead::read(const OpenFile& file, std::uint64_t offset,
                                           std::uint8_t* out, std::size_t space,
                                           std::optional<std::uint64_t> size) {
    if (space == 0) return std::nullopt;
    const std::uint64_t end = offset + space;
    std::vector<PiecePtr> serving;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        if (file_ != file.file) {
            // Another open file of the path (reopened for writing, or after a reconnection):
            // what was asked of the old one is not used.
            dropLocked();
            ahead_ = 0;
            file_ = file.file;
        }
        // Too old to be served as the file's current contents.
        if (!pieces_.empty() && now - pieces_.front()->asked > kMaxAge) dropLocked();
        // The kernel sends the pieces of one large read, and its own readahead, as several
        // requests at once, and they reach us in any order: a read a little behind or ahead of
        // where the stream stands still belongs to it. Only a read further away is a seek.
        const bool inPieces = !pieces_.empty() && offset >= pieces_.front()->offset &&
                              offset < pieces_.back()->offset + pieces_.back()->length;
        const bool near = offset + kStreamSlack >= next_ && offset <= next_ + kStreamSlack;
        if (!inPieces && !near) {
            dropLocked();
            ahead_ = 0;
            next_ = end;
            return std::nullopt;
        }
        if (!inPieces && offset < next_ && ahead_ != 0) {
            // A late part of what the stream already passed: read the ordinary way, the stream
            // stays as it is.
            return std::nullopt;
        }
        next_ = std::max(next_, end);
        if (ahead_ == 0) {
            // One read is no stream yet: the next one that follows on starts reading ahead.
            ahead_ = kPiece;
            return std::nullopt;
        }
        ahead_ = std::min(2 * ahead_, aheadFor(file.client->quickestAnswer()));
        // What lies well before this read is of no further use; the pieces just behind it are
        // kept for the late requests of the same burst.
        while (!pieces_.empty() &&
               pieces_.front()->offset + pieces_.front()->length + kStreamSlack <= offset) {
            held_ -= kPiece;
            total_.fetch_sub(kPiece);
            pieces_.pop_front();
        }
        if (pieces_.empty()) {
            if (size && offset >= *size) return std::nullopt;
            // The first piece starts where this read does.
            auto first = std::make_shared<Piece>();
            first->offset = offset;
            first->length = static_cast<std::uint32_t>(kPiece);
            first->asked = now;
            first->future = file.client->readAsync(*file.file, offset, first->length);
            pieces_.push_back(std::move(first));
            held_ += kPiece;
            total_.fetch_add(kPiece);
        }
        if (pieces_.front()->offset > offset) return std::nullopt;
        askLocked(file, end + ahead_, size);
        for (const auto& piece : pieces_) {
            if (piece->offset >= end) break;
            if (piece->offset + piece->length <= offset) continue;  // kept for late requests
            serving.push_back(piece);
        }
        if (serving.empty() || serving.front()->offset > offset) return std::nullopt;
        const std::uint64_t covered = serving.back()->offset + serving.back()->length;
        if (covered < end && !(size && covered >= *size)) return std::nullopt;
    }

    std::uint64_t at = offset;
    for (const auto& piece : serving) {
        if (!settle(*piece)) {
            drop();
            return std::nullopt;
        }
        const std::uint64_t pieceEnd = piece->offset + piece->data.size();
        if (pieceEnd > at) {
            const std::size_t n = static_cast<std::size_t>(std::min(pieceEnd, end) - at);
            std::memcpy(out + (at - offset), piece->data.data() + (at - piece->offset), n);
            at += n;
        }
        if (at >= end) break;
        if (piece->data.size() < piece->length) {
            // A short answer is the end of the file only where the volume expects the end;
            // anything else is read again the ordinary way.
            if (size && pieceEnd >= *size) break;
            drop();
            return std::nullopt;
        }
    }
    return static_cast<std::size_t>(at - offset);
}

}  // namespace veldrin::sftp
