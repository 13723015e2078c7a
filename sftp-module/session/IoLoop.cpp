#include "sftp-module/session/IoLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>

#include "sftp-module/session/ModuleLog.h"
#include "sftp-module/session/SshChannelTransport.h"

namespace veldrin::sftp {

namespace {
// A safety net only: every piece of work wakes the loop itself.
constexpr int kIdlePollMs = 1000;
constexpr int kWatchIntervalMs = 500;
}  // namespace

IoLoop& IoLoop::shared() {
    // Never destroyed: sessions may still be handed back while the process exits.
    static IoLoop* loop = new IoLoop();
    return *loop;
}

IoLoop::IoLoop() {
    ssh_init();
    event_ = ssh_event_new();
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!event_ || wakeFd_ < 0 ||
        ssh_event_add_fd(event_, wakeFd_, POLLIN, &IoLoop::onWake, this) != SSH_OK) {
        throw std::runtime_error("cannot set up the SSH I/O loop");
    }
    thread_ = std::thread([this] { run(); });
    threadId_.store(thread_.get_id());
    thread_.detach();
}

int IoLoop::onWake(socket_t fd, int /*revents*/, void* /*userdata*/) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
    return 0;
}

void IoLoop::wake() {
    // Work queued while the flag is still up is seen without another wake: the loop clears the
    // flag before it looks at the queues, and sleeps only when the flag is down. One write per
    // poll is enough; a writer streaming packets would otherwise make a system call for each.
    if (dirty_.exchange(true)) return;
    std::uint64_t one = 1;
    // A full counter (EAGAIN) already means "wake up".
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void IoLoop::add(std::shared_ptr<SshChannelTransport> transport) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(Command{std::move(transport), nullptr, {}});
    }
    wake();
}

void IoLoop::remove(const SshChannelTransport* transport) {
    if (onLoopThread()) throw std::logic_error("IoLoop::remove on the I/O thread");
    std::promise<void> removed;
    auto done = removed.get_future();
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(Command{nullptr, transport, [&removed] { removed.set_value(); }});
    }
    wake();
    done.wait();
}

std::size_t IoLoop::sessionCount() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void IoLoop::run() {
    int timeout = kIdlePollMs;
    auto nextWatch = std::chrono::steady_clock::now();
    for (;;) {
        ssh_event_dopoll(event_, timeout);
        // Anything submitted after this point wakes the next poll at once.
        dirty_.store(false);
        runCommands();
        bool more = pumpAll();
        for (auto& t : sessions_) t->topUpWindow();
        // Keep-alives and dead servers: checked about twice a second (the idle poll wakes the
        // loop at least once a second).
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextWatch) {
            for (auto& t : sessions_) t->watch(now);
            nextWatch = now + std::chrono::milliseconds(kWatchIntervalMs);
        }
        dropEnded();
        timeout = (more || dirty_.load()) ? 0 : kIdlePollMs;
    }
}

void IoLoop::runCommands() {
    std::deque<Command> commands;
    {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
    }
    for (auto& c : commands) {
        if (c.add) {
            // A further channel of a session already polled needs no second registration.
            if (polled(c.add->session()) ||
                ssh_event_add_session(event_, c.add->session()) == SSH_OK) {
                sessions_.push_back(std::move(c.add));
            } else {
                c.add->fail("Sitzung konnte nicht uebernommen werden");
            }
        } else if (c.remove) {
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (it->get() == c.remove) {
                    ssh_session session = (*it)->session();
                    sessions_.erase(it);
                    if (!polled(session)) ssh_event_remove_session(event_, session);
                    break;
                }
            }
        }
        if (c.done) c.done();
    }
    std::lock_guard lock(mutex_);
    count_ = sessions_.size();
}

bool IoLoop::pumpAll() {
    bool more = false;
    // A write may poll the whole event and so run callbacks of any session; they only
    // buffer and complete, and the list is not changed meanwhile.
    for (auto& t : sessions_) more = t->pump() || more;
    return more;
}

bool IoLoop::polled(ssh_session session) const {
    for (const auto& t : sessions_) {
        if (t->session() == session) return true;
    }
    return false;
}

void IoLoop::dropEnded() {
    bool dropped = false;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if ((*it)->alive()) {
            ++it;
            continue;
        }
        auto t = std::move(*it);
        it = sessions_.erase(it);
        if (!polled(t->session())) ssh_event_remove_session(event_, t->session());
        moduleLog().debug("SSH-Sitzung beendet");
        t->fail("Verbindung zum Server verloren");
        dropped = true;
    }
    if (dropped) {
        std::lock_guard lock(mutex_);
        count_ = sessions_.size();
    }
}

}  // namespace veldrin::sftp
