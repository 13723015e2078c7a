// Relays one reply of shape (code, optional message) to a caller at most once, then runs a
// completion action. Used where two independent paths may answer the same request: whichever
// comes first is delivered, the other is dropped silently.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/errors/Errno.h"

namespace veldrin::agent {

class ReplyOnce {
  public:
    using Reply = std::function<void(err::Code, std::optional<std::string>)>;

    ReplyOnce(Reply reply, std::function<void()> done)
        : reply_(std::move(reply)), done_(std::move(done)) {}

    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;

    // Delivers the answer if none was delivered before, then runs `done`. Both calls happen
    // outside the lock.
    void send(err::Code code, std::optional<std::string> message) {
        Reply taken;
        {
            std::lock_guard guard(lock_);
            if (!reply_) return;
            taken = std::move(*reply_);
            reply_.reset();
        }
        if (taken) taken(code, std::move(message));
        if (done_) done_();
    }

  private:
    std::optional<Reply> reply_;  // cleared when taken
    const std::function<void()> done_;
    std::mutex lock_;  // guards reply_
};

}  // namespace veldrin::agent
