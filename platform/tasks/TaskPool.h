// Asynchronous tasks: operations that wait for the server run as tasks on a pool of worker
// threads, so the caller (the FUSE host's thread) returns at once and replies come from the task.
//
// Tasks may block on the network, so the pool grows on demand up to its limit and lets idle
// threads go again; tasks beyond the limit wait in order. The limit bounds how many threads can
// wait for the network at once, and with them the memory that each thread's stack and malloc
// arena keep.
//
// A task that throws is logged and dropped; the worker carries on with the next one.
//
// After a burst, once the pool has been idle for a moment, one worker hands the heap's free
// memory back to the system (malloc_trim), so a volume that was busy once does not keep the
// peak for the rest of its life.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace veldrin::tasks {

class TaskPool {
  public:
    // How long the pool waits after its last task before it returns free heap memory.
    static constexpr std::chrono::milliseconds kTrimDelay{2000};
    // How long an idle worker thread waits for work before it ends.
    static constexpr std::chrono::seconds kIdleThreadLifetime{30};
    // The shared pool's limit.
    static constexpr std::size_t kSharedMaxThreads = 32;

    explicit TaskPool(std::size_t maxThreads);
    ~TaskPool();  // waits for queued and running tasks
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // Queues the task. Throws (std::system_error) only when no worker exists and none can be
    // started; the task is then dropped unrun.
    void run(std::function<void()> task);

    // Inspection: worker threads that exist, and the most that ever ran at once.
    std::size_t threadCount();
    std::size_t peakThreadCount();
    // Times the pool returned free memory after going idle.
    std::uint64_t trimCount();

    // The pool shared by the process.
    static TaskPool& shared();

  private:
    void work();
    static void runGuarded(std::function<void()>& task);

    // Every field below is read and written only with mutex_ held; worker threads are detached
    // and tracked through threads_ alone.
    std::mutex mutex_;
    std::condition_variable wake_;     // work queued or stopping_; waited on by idle workers
    std::condition_variable drained_;  // threads_ reached 0; waited on by the destructor
    std::deque<std::function<void()>> queue_;
    const std::size_t maxThreads_;
    std::size_t threads_ = 0;  // workers that exist
    std::size_t peakThreads_ = 0;
    std::size_t idle_ = 0;  // workers waiting on wake_
    std::size_t busy_ = 0;  // workers running a task
    // Raised by every finished task; trimmedAt_ is the value at the last trim.
    std::uint64_t activity_ = 0;
    std::uint64_t trimmedAt_ = 0;
    std::uint64_t trims_ = 0;
    bool stopping_ = false;  // set by the destructor
};

// Starts a task on the shared pool.
inline void detach(std::function<void()> task) {
    TaskPool::shared().run(std::move(task));
}

}  // namespace veldrin::tasks
