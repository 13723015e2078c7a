// The shared I/O thread: one thread per process that drives the libssh sessions of every volume.
//
// A session is set up in blocking mode on the thread that connects (key exchange, host-key check,
// authentication, channel and subsystem request); then its SshChannelTransport switches it to
// non-blocking mode and hands it here. From then on only this thread touches the session until
// remove() gives it back: it polls all sessions in one ssh_event, feeds arriving channel data to
// the SFTP clients, writes their queued packets, and fails a client whose connection or channel
// is gone (the others carry on).
//
// Other threads only enqueue packets and wake the thread through an eventfd.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

namespace veldrin::sftp {

class SshChannelTransport;

class IoLoop {
  public:
    // The process-wide loop, started on first use and kept for the life of the process.
    static IoLoop& shared();

    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // Takes over a non-blocking session. Returns at once; the loop keeps a reference until the
    // session ends or is removed.
    void add(std::shared_ptr<SshChannelTransport> transport);
    // Gives a session back: when this returns, the I/O thread no longer touches it (nothing
    // happens when it is not registered any more). Not callable on the I/O thread.
    void remove(const SshChannelTransport* transport);
    // Makes the thread look at the queues again.
    void wake();

    bool onLoopThread() const { return std::this_thread::get_id() == threadId_.load(); }
    // Channels currently driven by the loop (several may share one session).
    std::size_t sessionCount() const;

  private:
    IoLoop();
    ~IoLoop() = delete;  // lives as long as the process

    struct Command {
        std::shared_ptr<SshChannelTransport> add;
        const SshChannelTransport* remove = nullptr;
        std::function<void()> done;
    };

    void run();
    void runCommands();
    // Writes what can be written; true when a session still has something that could go out
    // without waiting for the network.
    bool pumpAll();
    void dropEnded();
    // Whether a registered transport has this session (the channels of one session share it).
    bool polled(ssh_session session) const;
    static int onWake(socket_t fd, int revents, void* userdata);

    // Made by the constructor before the thread starts, then the I/O thread's alone (wake()
    // writes to the eventfd from any thread, which needs no lock).
    ssh_event event_ = nullptr;
    int wakeFd_ = -1;
    // Set by wake() on any thread, cleared by the I/O thread after each poll: the queues may
    // hold something, so the next poll does not sleep.
    std::atomic<bool> dirty_{false};
    // Set once by the constructor; read from any thread (onLoopThread()).
    std::atomic<std::thread::id> threadId_;

    // Guards commands_ and count_, each use a push, a swap or a read; never held while a
    // command runs or a session is driven.
    mutable std::mutex mutex_;
    std::deque<Command> commands_;
    std::size_t count_ = 0;  // mirror of sessions_.size() for other threads

    // I/O thread only.
    std::vector<std::shared_ptr<SshChannelTransport>> sessions_;
    // Set by the constructor; the thread runs for the life of the process.
    std::thread thread_;
};

}  // namespace veldrin::sftp
