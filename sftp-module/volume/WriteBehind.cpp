#include "sftp-module/volume/WriteBehind.h"

#include <algorithm>
#include <chrono>

namespace veldrin::sftp {

std::size_t WriteBudget::share() const {
    const std::size_t files = std::max<std::size_t>(writing_.load(), 1);
    return std::clamp(kVolumeInFlight / files, kLeast, WriteBehind::kMaxInFlight);
}

WriteBehind::~WriteBehind() {
    if (counted_ && budget_) budget_->stopped();
}

void WriteBehind::countLocked() {
    if (!budget_ || counted_ == (inFlight_ > 0)) return;
    counted_ = inFlight_ > 0;
    if (counted_) {
        budget_->started();
    } else {
        budget_->stopped();
    }
}

void WriteBehind::write(const OpenFile& file, std::uint64_t offset, const std::uint8_t* data,
                        std::size_t size) {
    write(std::vector<OpenFile>{file}, offset, data, size);
}

void WriteBehind::write(const std::vector<OpenFile>& lanes, std::uint64_t offset,
                        const std::uint8_t* data, std::size_t size) {
    // Answers that are already in cost nothing to take, and show a failure now.
    drainTo(kOnlyAnswered);
    throwFailure(false);
    // Other lanes than before (the file was just spread, or its handles changed): the stripes
    // now go over other channels, so the writes still under way are answered first.
    std::vector<const Client*> channels;
    channels.reserve(lanes.size());
    for (const auto& lane : lanes) channels.push_back(lane.client.get());
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = channels != lanes_;
        if (changed) lanes_ = channels;
    }
    if (changed) {
        drainTo(0);
        throwFailure(false);
    }
    for (std::size_t done = 0; done < size;) {
        const std::uint64_t at = offset + done;
        // A piece never crosses a stripe: all of it goes over the stripe's lane.
        const std::size_t toStripeEnd = kStripe - static_cast<std::size_t>(at % kStripe);
        const std::size_t n = std::min({kPiece, size - done, toStripeEnd});
        const OpenFile& file = lanes[(at / kStripe) % lanes.size()];
        auto answer = file.client->writeAsync(*file.file, at, data + done, n);
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(Sent{std::move(answer), n, file.client.get(), false});
            inFlight_ += n;
            countLocked();
            endUnderWay_ = std::max<std::uint64_t>(endUnderWay_, at + n);
        }
        done += n;
        drainTo(budget_ ? budget_->share() : kMaxInFlight);
    }
}

void WriteBehind::change(const OpenFile& file, const Attributes& change) {
    drainTo(kOnlyAnswered);
    // The server carries out one channel's requests in order: behind writes on the same channel
    // the change needs no wait.
    orderBefore(file.client.get());
    Future<void> answer = file.client->fsetstatAsync(*file.file, change);
    std::lock_guard lock(mutex_);
    sent_.push_back(Sent{std::move(answer), 1, file.client.get(), true});
    inFlight_ += 1;
    countLocked();
    ++changesUnderWay_;
    if (change.permissions) changed_.permissions = change.permissions;
    if (change.times) changed_.times = change.times;
}

void WriteBehind::overlayChanges(Attributes& attributes) {
    std::lock_guard lock(mutex_);
    if (changesUnderWay_ == 0) return;
    putModeAndTimes(attributes, changed_);
}

void WriteBehind::putModeAndTimes(Attributes& attributes, const Attributes& change) {
    if (change.permissions) {
        attributes.permissions =
            (attributes.permissions.value_or(0) & ~07777u) | (*change.permissions & 07777u);
    }
    if (change.times) attributes.times = change.times;
}

void WriteBehind::orderBefore(const Client* channel) {
    {
        std::lock_guard lock(mutex_);
        bool elsewhere = false;
        std::size_t queued = 0;
        for (const auto& s : sent_) {
            elsewhere = elsewhere || s.channel != channel;
            queued += s.bytes;
        }
        // Answers another thread has taken out of sent_ but not yet counted (their channel is
        // not known here any more) are waited for too.
        if (!elsewhere && queued == inFlight_) return;
    }
    drainTo(0);
}

void WriteBehind::settle() {
    drainTo(0);
    throwFailure(false);
}

void WriteBehind::finish() {
    drainTo(0);
    throwFailure(true);
}

void WriteBehind::poll() {
    drainTo(kOnlyAnswered);
}

std::optional<std::uint64_t> WriteBehind::endUnderWay() {
    std::lock_guard lock(mutex_);
    if (inFlight_ == 0 || endUnderWay_ == 0) return std::nullopt;
    return endUnderWay_;
}

void WriteBehind::truncated() {
    std::lock_guard lock(mutex_);
    endUnderWay_ = 0;
}

bool WriteBehind::pending() {
    std::lock_guard lock(mutex_);
    return !sent_.empty() || failure_;
}

void WriteBehind::drainTo(std::size_t keep) {
    for (;;) {
        Sent oldest;
        {
            std::unique_lock lock(mutex_);
            if (keep == kOnlyAnswered) {
                if (sent_.empty() || sent_.front().answer.wait_for(std::chrono::seconds(0)) !=
                                         std::future_status::ready) {
                    return;
                }
            } else {
                // Answers another thread has taken out are waited for too: this returns only
                // when they are in.
                drained_.wait(lock, [&] { return inFlight_ <= keep || !sent_.empty(); });
                if (inFlight_ <= keep) return;
            }
            oldest = std::move(sent_.front());
            sent_.pop_front();
        }
        std::exception_ptr error;
        try {
            oldest.answer.get();
        } catch (...) {
            error = std::current_exception();
        }
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            inFlight_ -= oldest.bytes;
            countLocked();
            if (oldest.change && --changesUnderWay_ == 0) changed_ = Attributes{};
            if (inFlight_ == 0) endUnderWay_ = 0;
            if (error && !failure_) {
                failure_ = error;
                first = true;
            }
        }
        drained_.notify_all();
        if (first && onFailure_) onFailure_();
    }
}

void WriteBehind::throwFailure(bool forget) {
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        failure = failure_;
        if (forget) failure_ = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace veldrin::sftp
