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
// Further channels on the same session (a connection's pool of SFTP channels) are transports
// made by addChannel() on the session's first transport, their owner, which keeps them: they
// share its session and never free it. Each is opened, attached and given its subsystem in
// blocking mode before the owner's start(), and started after it. shutdown() of such a channel
// takes it out of the loop and ends its client; its channel is closed and freed by the owner's
// shutdown (or destruction), together with the session, on the thread that has the session then:
// libssh may run a channel's callbacks whenever its session is polled, so the channel stays
// until the session is no longer polled.
//
// send() only enqueues and wakes the I/O thread: callable from any thread, including from inside
// the client's receive().
//
// A dead server is found by keep-alives: while the client waits for answers and nothing has come
// from the server for kKeepAliveInterval, the I/O thread sends the global request
// "keepalive@openssh.com" with want-reply, which the server must answer (OpenSSH answers
// REQUEST_FAILURE). Any byte from the server counts as a sign of life, so a slow server that
// still answers keep-alives keeps its connection however long its requests take. When nothing at
// all has come for kDeadAfter while answers are awaited, the connection is given up like a lost
// one: every waiting request fails with ConnectionClosed, and the next remote step reconnects.
//
// A server that answers keep-alives but leaves a request unanswered (its SFTP server stuck on a
// hung disk) is caught by the request deadline: once the oldest waiting request is older than
// the deadline, every waiting request fails with TimeoutError and the channel is given up; the
// server answers in order, so nothing queued behind that request could come either.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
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
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kKeepAliveInterval{5};
    static constexpr std::chrono::seconds kDeadAfter{30};
    static constexpr std::chrono::seconds kDefaultRequestDeadline{60};
    // How long closing may wait for the server (blocking close of channel and session).
    static constexpr long kCloseTimeoutSeconds = 2;
    // Our receive window: how many bytes the server may send ahead of what we have taken in.
    // libssh keeps it near 1.28 MB on its own, which at 20 ms round trip holds reads to about
    // 30 MB/s whatever number of READs is outstanding. 8 MiB lets one channel carry about
    // 300 MB/s at 20 ms; more gained little when measured (16 MiB: +10 %), and the window is also
    // what a stalled reader of ours could have to buffer, so it stays at 8.
    static constexpr uint32_t kReceiveWindow = 8 * 1024 * 1024;

    SshChannelTransport(ssh_session session, ssh_channel channel);
    // A further channel on this transport's session (see above), kept by this transport; before
    // start() only, on the connecting thread. Takes ownership of the channel.
    std::shared_ptr<SshChannelTransport> addChannel(ssh_channel channel);
    ~SshChannelTransport() override;
    SshChannelTransport(const SshChannelTransport&) = delete;
    SshChannelTransport& operator=(const SshChannelTransport&) = delete;

    void attach(const std::shared_ptr<Client>& client);
    void send(std::vector<uint8_t> packet) override;
    void start();
    // Idempotent; blocking; never on the I/O thread. `graceful`: closes channel and session with
    // the server (bounded by the session's time-out); otherwise only drops them, for a server
    // known not to answer.
    void shutdown(bool graceful = true);

    // The I/O thread found the connection or channel gone (or shutdown() ran).
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    // The server fell silent (keep-alives unanswered for kDeadAfter): it is gone, not just slow.
    bool foundSilent() const { return silent_.load(std::memory_order_acquire); }
    // How long a request may wait for its answer; any thread, any time.
    void setRequestDeadline(std::chrono::milliseconds deadline) {
        requestDeadlineMs_.store(deadline.count(), std::memory_order_relaxed);
    }

    // --- I/O thread only ---------------------------------------------------------------------
    ssh_session session() const { return session_; }
    // Moves queued packets behind the unsent bytes and writes as much as the channel takes.
    // True when unsent bytes remain and the channel's window would take some of them now.
    bool pump();
    // False once the connection is lost, the channel closed or ended, or a write failed.
    bool alive() const;
    // Ends the client with ConnectionClosed(reason); marks the transport ended.
    void fail(const std::string& reason);
    // Keeps the receive window at kReceiveWindow: called after every poll, outside any callback.
    // It grants the server a full window again once a quarter of it was taken in since the last
    // grant (each grant is one WINDOW_ADJUST).
    void topUpWindow();
    // Keep-alive bookkeeping, called regularly: sends a keep-alive when one is due and marks the
    // transport not alive when the server has been silent for kDeadAfter while answers were
    // awaited.
    void watch(Clock::time_point now);

  private:
    struct CompanionTag {};

  public:
    SshChannelTransport(CompanionTag, SshChannelTransport& owner, ssh_channel channel);

  private:
    static int onData(ssh_session session, ssh_channel channel, void* data, uint32_t len,
                      int isStderr, void* userdata);
    void release(bool mayBlock);

    // Set for a further channel: its owner, which outlives it on the session (it frees this
    // channel before the session).
    SshChannelTransport* const owner_ = nullptr;
    // An owner's further channels; set before start(), released by release().
    std::vector<std::shared_ptr<SshChannelTransport>> companions_;
    // Who may touch the session and the channel follows the life above: the connecting thread
    // until start(), then only the I/O thread, then the thread in shutdown() once the loop has
    // given the transport back (IoLoop::remove waits for that).
    ssh_session session_;
    ssh_channel channel_;
    // Set up by attach() on the connecting thread before start(); released by the thread in
    // shutdown(), after the loop let go. callbacksInstalled_ and released_ follow the same rule.
    ssh_channel_callbacks_struct callbacks_{};
    bool callbacksInstalled_ = false;
    // Set by attach() before start(); read by the I/O thread and by shutdown() afterwards.
    std::weak_ptr<Client> client_;

    // Bytes received on the socket, counted by libssh (the session's socket counter; a further
    // channel reads its owner's). Written by libssh on the I/O thread; read there by watch().
    ssh_counter_struct received_{};
    const ssh_counter_struct* counter_ = &received_;
    // I/O thread only: sign-of-life bookkeeping (lastHeard_ is set by start() before the loop
    // sees the transport).
    uint64_t lastInBytes_ = 0;
    Clock::time_point lastHeard_{};
    Clock::time_point lastKeepAlive_{};
    // I/O thread only: the receive window. Bytes taken in since the last grant (counted by
    // onData), whether a grant was made yet, and the buffer libssh's read call insists on (it
    // stays empty: onData takes every byte before the call could return any).
    uint64_t takenSinceGrant_ = 0;
    bool granted_ = false;
    std::unique_ptr<uint8_t[]> windowScratch_;

    // Set by the I/O thread, read by shutdown() on another thread.
    std::atomic<bool> unresponsive_{false};
    // Set by the I/O thread when the server fell silent; read by any thread.
    std::atomic<bool> silent_{false};
    std::atomic<std::int64_t> requestDeadlineMs_{
        std::chrono::milliseconds(kDefaultRequestDeadline).count()};

    // Life-cycle flags, read and set from any thread.
    std::atomic<bool> started_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> shutDown_{false};  // the first shutdown() wins; later ones return
    bool released_ = false;  // only the thread in shutdown() or the owner's release (see above)

    // Guards queued_, for a push or for taking all of it; never held while writing to the
    // channel.
    std::mutex sendMutex_;
    std::deque<std::vector<uint8_t>> queued_;  // from send(), any thread

    // I/O thread only: packets taken from queued_, the first possibly partly written.
    std::deque<std::vector<uint8_t>> unsent_;
    std::size_t unsentOffset_ = 0;
    bool writeFailed_ = false;
};

}  // namespace veldrin::sftp
