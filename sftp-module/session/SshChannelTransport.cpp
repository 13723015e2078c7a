#include "sftp-module/session/SshChannelTransport.h"

#include <algorithm>
#include <limits>

#include "sftp-module/session/IoLoop.h"

namespace veldrin::sftp {

SshChannelTransport::SshChannelTransport(ssh_session session, ssh_channel channel)
    : session_(session), channel_(channel) {
    ssh_callbacks_init(&callbacks_);
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &SshChannelTransport::onData;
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
    ssh_set_blocking(session_, 0);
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

bool SshChannelTransport::alive() const {
    return !ended() && !writeFailed_ && ssh_is_connected(session_) != 0 &&
           ssh_channel_is_closed(channel_) == 0 && ssh_channel_is_eof(channel_) == 0;
}

void SshChannelTransport::fail(const std::string& reason) {
    ended_.store(true, std::memory_order_release);
    if (auto client = client_.lock()) client->closed(reason);
}

void SshChannelTransport::shutdown() {
    if (shutDown_.exchange(true)) return;
    if (started_.load(std::memory_order_acquire)) IoLoop::shared().remove(this);
    // Requests still waiting end now rather than never.
    fail("Verbindung geschlossen");
    release(true);
}

void SshChannelTransport::release(bool mayBlock) {
    if (released_) return;
    released_ = true;
    if (callbacksInstalled_) ssh_remove_channel_callbacks(channel_, &callbacks_);
    if (mayBlock && ssh_is_connected(session_) != 0) {
        // Closing needs the answers of the server: blocking mode, bounded by the session's
        // time-out.
        ssh_set_blocking(session_, 1);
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
