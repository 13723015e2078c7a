// The targets of the links a listing holds, asked for as soon as the listing is there: a READLINK
// for each link goes out at once, so that `ls -l` and `ls -lR`, which read each link's target one
// after another, find them answered (or on their way) instead of paying a round trip per link.
//
// A target is kept as long as the link's attributes are trusted (a link's size is its target's
// length), counted from when it was asked for, and handed out once. Any change of a name through
// the mount drops what is kept for it and below it; a target asked for before such a change is
// not kept at all. Bounded in entries; what does not fit is simply not kept.
//
// Thread-safe: one lock guards the store for a few steps, never across a request or a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "sftp-module/session/sftp/Future.h"

namespace veldrin::sftp {

class LinkTargets {
  public:
    using Clock = std::chrono::steady_clock;

    LinkTargets(std::size_t capacity, std::chrono::milliseconds freshness)
        : capacity_(capacity), freshness_(freshness) {}
    LinkTargets(const LinkTargets&) = delete;
    LinkTargets& operator=(const LinkTargets&) = delete;

    // Taken before the READLINKs are sent: put() keeps nothing when a name changed since.
    std::uint64_t mark() const;
    // Keeps the answer on its way for the link at `path`, asked for at `asked`.
    void put(const std::string& path, Future<std::string> target, Clock::time_point asked,
             std::uint64_t mark);
    // Room for this many more (a listing with more links asks for none of them).
    std::size_t room() const;
    // The fresh answer kept for `path`, removed from the store; nothing when there is none.
    std::optional<Future<std::string>> take(const std::string& path);
    // A name changed through the mount: drops what is kept for `path` and below it.
    void forget(const std::string& path);
    std::size_t size() const;

  private:
    struct Entry {
        Future<std::string> target;
        Clock::time_point asked;
    };
    void dropExpiredLocked(Clock::time_point now);

    const std::size_t capacity_;
    const std::chrono::milliseconds freshness_;
    mutable std::mutex mutex_;  // guards the fields below, for a few steps
    std::unordered_map<std::string, Entry> targets_;
    std::uint64_t changes_ = 0;  // forget() calls so far
};

}  // namespace veldrin::sftp
