// One SSH session with one open session channel that carries SFTP: the Transport of an
// sftp::Client.
//
// Life of a transport:
//  1. made from a connected, authenticated session and an open channel (blocking mode, owned by
//     the connecting thread);
//  2. attach(client) installs the channel callbacks, before the subsystem is requested, so that
//     no data lands unseen; data goes to the client's receive();
//  3. start() switches the session to non-blocking mode and hands it to the shared IoLoop; from
//     now on only the I/O thread touches the session;
//  4. shutdown() takes it back, ends the client (closed()), and closes channel and session in
//     blocking mode on the calling thread.
// When the I/O thread finds the connection lost or the channel ended, it ends the client and drops
// the session from the loop; shutdown() then only frees it.
//
// send() only enqueues and wakes the I/O thread: callable from any thread, including from inside
// the client's receive().
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sftp-module/session/sftp/Client.h"

namespace veldrin::sftp {

class SshChannelTransport final : public Transport,
                                  public std::enable_shared_from_this<SshChannelTransport> {
  public:
    // Takes ownership of both.
    SshChannelTransport(ssh_session session, ssh_channel channel);
    ~SshChannelTransport() override;
    SshChannelTransport(const SshChannelTransport&) = delete;
    SshChannelTransport& operator=(const SshChannelTransport&) = delete;

    void attach(const std::shared_ptr<Client>& client);
    void send(std::vector<uint8_t> packet) override;
    void start();
    // Idempotent; blocking; never on the I/O thread.
    void shutdown();

    // The I/O thread found the connection or channel gone (or shutdown() ran).
    bool ended() const { return ended_.load(std::memory_order_acquire); }

    // --- I/O thread only ---------------------------------------------------------------------
    ssh_session session() const { return session_; }
    // Moves queued packets behind the unsent bytes and writes as much as the channel takes.
    // True when unsent bytes remain and the channel's window would take some of them now.
    bool pump();
    // False once the connection is lost, the channel closed or ended, or a write failed.
    bool alive() const;
    // Ends the client with ConnectionClosed(reason); marks the transport ended.
    void fail(const std::string& reason);

  private:
    static int onData(ssh_session session, ssh_channel channel, void* data, uint32_t len,
                      int isStderr, void* userdata);
    void release(bool mayBlock);

    ssh_session session_;
    ssh_channel channel_;
    ssh_channel_callbacks_struct callbacks_{};
    bool callbacksInstalled_ = false;
    std::weak_ptr<Client> client_;

    std::atomic<bool> started_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> shutDown_{false};
    bool released_ = false;

    std::mutex sendMutex_;
    std::deque<std::vector<uint8_t>> queued_;  // from send(), any thread

    // I/O thread: packets taken from queued_, the first possibly partly written.
    std::deque<std::vector<uint8_t>> unsent_;
    std::size_t unsentOffset_ = 0;
    bool writeFailed_ = false;
};

}  // namespace veldrin::sftp
