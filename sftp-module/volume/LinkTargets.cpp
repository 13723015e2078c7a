#include "sftp-module/volume/LinkTargets.h"

#include "shared/Paths.h"

namespace veldrin::sftp {

std::uint64_t LinkTargets::mark() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void LinkTargets::put(const std::string& path, Future<std::string> target, Clock::time_point asked,
                      std::uint64_t mark) {
    std::lock_guard lock(mutex_);
    // A name changed after the READLINK was sent, maybe this one: its answer may be older.
    if (mark != changes_) return;
    if (targets_.size() >= capacity_) dropExpiredLocked(Clock::now());
    if (targets_.size() >= capacity_) return;
    targets_.insert_or_assign(path, Entry{std::move(target), asked});
}

std::size_t LinkTargets::room() const {
    std::lock_guard lock(mutex_);
    return targets_.size() >= capacity_ ? 0 : capacity_ - targets_.size();
}

std::optional<Future<std::string>> LinkTargets::take(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(path);
    if (it == targets_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    targets_.erase(it);
    if (Clock::now() - entry.asked >= freshness_) return std::nullopt;
    return std::move(entry.target);
}

void LinkTargets::forget(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++changes_;
    for (auto it = targets_.begin(); it != targets_.end();) {
        if (paths::isAtOrBelow(it->first, path)) {
            it = targets_.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t LinkTargets::size() const {
    std::lock_guard lock(mutex_);
    return targets_.size();
}

void LinkTargets::dropExpiredLocked(Clock::time_point now) {
    for (auto it = targets_.begin(); it != targets_.end();) {
        if (now - it->second.asked >= freshness_) {
            it = targets_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace veldrin::sftp
