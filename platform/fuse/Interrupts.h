// Callers interrupted by a signal: telling a caller that is being killed from one that survives
// the signal, and watching the survivors in case a fatal signal follows.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veldrin::fuse {

// True when the process (thread) `pid` is being killed: SIGKILL is pending for it, which is how
// the kernel marks every thread of a process that a fatal signal ends. A caller that no longer
// exists counts as killed too.
bool callerIsDying(pid_t pid);

// Requests whose caller got a signal that did not kill it: the kernel sends one INTERRUPT per
// request, so a fatal signal that comes later is noticed by looking at the caller again now and
// then. Each check answers its request and returns true when it is done with it.
class CallerWatch {
  public:
    // Adds a check. The first one starts a detached thread that holds `watch` (and so whatever
    // owns it) and ends by itself once nothing is left to watch.
    static void add(const std::shared_ptr<CallerWatch>& watch, std::function<bool()> check);

  private:
    void run();

    std::mutex mutex_;
    std::vector<std::function<bool()>> checks_;  // guarded by mutex_
    bool running_ = false;                       // guarded by mutex_: the thread is there
};

}  // namespace veldrin::fuse
