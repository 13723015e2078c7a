#include "sftp-module/session/SshChannelTransport.h"

#include <libssh/server.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "sftp-module/session/IoLoop.h"
#include "sftp-module/session/ModuleLog.h"

namespace veldrin::sftp {

SshChannelTransport::SshChannelTransport(ssh_session session, ssh_channel channel)
    : session_(session), channel_(channel) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &SshChannelTransport::onData;
}

SshChannelTransport::SshChannelTransport(CompanionTag, SshChannelTransport& owner,
                                         ssh_channel channel)
    : SshChannelTransport(owner.session_, channel) {
    const_cast<SshChannelTransport*&>(owner_) = &owner;
    counter_ = &owner.received_;
}

std::shared_ptr<SshChannelTransport> SshChannelTransport::addChannel(ssh_channel channel) {
    auto companion = std::make_shared<SshChannelTransport>(CompanionTag{}, *this, channel);
    companions_.push_back(companion);
    return companion;
}

SshChannelTransport::~SshChannelTransport() {
    // The loop holds a reference while the session is registered, so it is not any more. When
    // the last reference goes on the I/O thread (a lost session nobody holds), nothing may block.
    release(!IoLoop::shared().onLoopThread());
}

void SshChannelTransport::attach(const std::shared_ptr<Client>& client) {
    client_ = client;
    if (!callbacksInstalled_) {
        ssh_set_channel_callbacks(channel_, &callbacks_);
        callbacksInstalled_ = true;
    }
}

int SshChannelTransport::onData(ssh_session /*session*/, ssh_channel /*channel*/, void* data,
                                uint32_t len, int isStderr, void* userdata) {
    auto* self = static_cast<SshChannelTransport*>(userdata);
    // Standard error of the subsystem carries nothing for us.
    // Everything is taken, always: bytes left here would stay in libssh's buffer, and its read
    // call in topUpWindow() would then hand them out there instead.
    self->takenSinceGrant_ += len;
    if (!isStderr) {
        if (auto client = self->client_.lock()) {
            client->receive(static_cast<const uint8_t*>(data), len);
        }
    }
    return static_cast<int>(len);
}

void SshChannelTransport::send(std::vector<uint8_t> packet) {
    {
        std::lock_guard lock(sendMutex_);
        queued_.push_back(std::move(packet));
    }
    if (started_.load(std::memory_order_acquire)) IoLoop::shared().wake();
}

void SshChannelTransport::start() {
    lastHeard_ = Clock::now();
    if (!owner_) {
        ssh_set_counters(session_, &received_, nullptr);
        ssh_set_blocking(session_, 0);
    }
    started_.store(true, std::memory_order_release);
    IoLoop::shared().add(shared_from_this());
}

bool SshChannelTransport::pump() {
    if (ended() || writeFailed_) return false;
    {
        std::lock_guard lock(sendMutex_);
        while (!queued_.empty()) {
            unsent_.push_back(std::move(queued_.front()));
            queued_.pop_front();
        }
    }
    while (!unsent_.empty()) {
        auto& front = unsent_.front();
        std::size_t left = front.size() - unsentOffset_;
        auto chunk =
            static_cast<uint32_t>(std::min<std::size_t>(left, std::numeric_limits<int32_t>::max()));
        // May poll the shared event: callbacks of any session run inside, and they only touch
        // queued_, never unsent_.
        int n = ssh_channel_write(channel_, front.data() + unsentOffset_, chunk);
        if (n == SSH_ERROR) {
            writeFailed_ = true;
            return false;
        }
        if (n <= 0) break;  // the server's window is used up; retry after the next poll
        unsentOffset_ += static_cast<std::size_t>(n);
        if (unsentOffset_ < front.size()) break;
        unsent_.pop_front();
        unsentOffset_ = 0;
    }
    return !unsent_.empty() && ssh_channel_window_size(channel_) > 0;
}

void SshChannelTransport::topUpWindow() {
    if (ended() || writeFailed_) return;
    if (granted_ && takenSinceGrant_ < kReceiveWindow / 4) return;
    // After EOF or close the read call would only report the end (0) or fail.
    if (ssh_channel_is_open(channel_) == 0 || ssh_channel_is_eof(channel_) != 0) return;
    if (!windowScratch_) windowScratch_ = std::make_unique_for_overwrite<uint8_t[]>(kReceiveWindow);
    // libssh's only public way to enlarge the window: a read of the window's size first grows
    // the window to that size minus what is buffered, and with time-out 0 it does not wait. The
    // data callback has taken everything so far; should the call find bytes anyway (it may poll,
    // and the poll may deliver), they are passed on as if they had come through the callback.
    int n = ssh_channel_read_timeout(channel_, windowScratch_.get(), kReceiveWindow, 0, 0);
    if (n == SSH_ERROR) return;  // alive() finds out what happened to the channel
    granted_ = true;
    takenSinceGrant_ = 0;
    if (n > 0) {
        if (auto client = client_.lock())
            client->receive(windowScratch_.get(), static_cast<size_t>(n));
    }
}

void SshChannelTransport::watch(Clock::time_point now) {
    if (ended() || unresponsive_.load(std::memory_order_relaxed)) return;
    if (counter_->in_bytes != lastInBytes_) {
        lastInBytes_ = counter_->in_bytes;
        lastHeard_ = now;
    }
    auto client = client_.lock();
    if (!client || !client->hasOutstandingRequests()) {
        // Nothing is awaited, so silence means nothing: the clock starts with the next request.
        lastHeard_ = now;
        return;
    }
    const auto silent = now - lastHeard_;
    if (silent >= kDeadAfter) {
        moduleLog().error(
            "Server antwortet seit %ld s nicht; Verbindung wird aufgegeben",
            static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(silent).count()));
        silent_.store(true, std::memory_order_release);
        unresponsive_.store(true, std::memory_order_release);
        return;
    }
    const std::chrono::milliseconds deadline(requestDeadlineMs_.load(std::memory_order_relaxed));
    if (auto oldest = client->oldestOutstanding(); oldest && now - *oldest >= deadline) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *oldest);
        moduleLog().error("Anfrage seit %ld s ohne Antwort; Kanal wird aufgegeben",
                          static_cast<int64_t>(waited.count()));
        client->timedOut("keine Antwort nach " + std::to_string(waited.count()) + " s");
        unresponsive_.store(true, std::memory_order_release);
        return;
    }
    if (silent >= kKeepAliveInterval && now - lastKeepAlive_ >= kKeepAliveInterval) {
        lastKeepAlive_ = now;
        // Non-blocking: the first call may only settle the answer to the previous keep-alive (it
        // leaves the request state pending until then); the second then sends a new one. While
        // one is still unanswered neither call sends another.
        ssh_send_keepalive(session_);
        ssh_send_keepalive(session_);
    }
}

bool SshChannelTransport::alive() const {
    return !ended() && !writeFailed_ && !unresponsive_.load(std::memory_order_acquire) &&
           ssh_is_connected(session_) != 0 && ssh_channel_is_closed(channel_) == 0 &&
           ssh_channel_is_eof(channel_) == 0;
}

void SshChannelTransport::fail(const std::string& reason) {
    ended_.store(true, std::memory_order_release);
    if (auto client = client_.lock()) client->closed(reason);
}

void SshChannelTransport::shutdown(bool graceful) {
    if (shutDown_.exchange(true)) return;
    if (started_.load(std::memory_order_acquire)) IoLoop::shared().remove(this);
    // Requests still waiting end now rather than never.
    fail("Verbindung geschlossen");
    // A further channel is freed by its owner, with the session.
    if (owner_) return;
    for (auto& companion : companions_) {
        if (companion->started_.load(std::memory_order_acquire)) {
            IoLoop::shared().remove(companion.get());
        }
        companion->fail("Verbindung geschlossen");
    }
    // A server found dead gets no closing handshake: it would only be waited for again.
    release(graceful && !unresponsive_.load(std::memory_order_acquire));
}

void SshChannelTransport::release(bool mayBlock) {
    if (released_) return;
    released_ = true;
    // A further channel is released by its owner only (it holds this one until then).
    if (owner_) return;
    if (mayBlock && ssh_is_connected(session_) != 0) {
        // Closing writes to the server in blocking mode, bounded by a short time-out: a server
        // that takes nothing more must not hold the closing thread.
        const long timeout = kCloseTimeoutSeconds;
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
        ssh_set_blocking(session_, 1);
    }
    for (auto& companion : companions_) {
        if (companion->callbacksInstalled_) {
            ssh_remove_channel_callbacks(companion->channel_, &companion->callbacks_);
        }
        if (mayBlock && ssh_is_connected(session_) != 0 &&
            ssh_channel_is_closed(companion->channel_) == 0) {
            ssh_channel_close(companion->channel_);
        }
        ssh_channel_free(companion->channel_);
        companion->channel_ = nullptr;
        companion->session_ = nullptr;
        companion->released_ = true;
    }
    companions_.clear();
    if (callbacksInstalled_) ssh_remove_channel_callbacks(channel_, &callbacks_);
    if (mayBlock && ssh_is_connected(session_) != 0) {
        if (ssh_channel_is_closed(channel_) == 0) ssh_channel_close(channel_);
    }
    // Before disconnecting: ssh_disconnect() frees every channel of the session itself, so a
    // channel freed after it would be freed twice.
    ssh_channel_free(channel_);
    if (mayBlock && ssh_is_connected(session_) != 0) ssh_disconnect(session_);
    ssh_free(session_);
    channel_ = nullptr;
    session_ = nullptr;
}

}  // namespace veldrin::sftp
