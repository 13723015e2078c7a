// Asynchronous tasks: operations that wait for the server run as tasks on a pool of worker
// threads, so the caller (the FUSE host's thread) returns at once and replies come from the task.
//
// Tasks may block on the network, so the pool grows on demand up to a generous limit and lets
// idle threads go again; tasks beyond the limit wait in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace veldrin::tasks {

class TaskPool {
public:
    explicit TaskPool(std::size_t maxThreads);
    ~TaskPool();  // waits for queued and running tasks
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void run(std::function<void()> task);

    // The pool shared by the process.
    static TaskPool& shared();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<std::function<void()>> queue_;
    std::size_t maxThreads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Starts a task on the shared pool.
inline void detach(std::function<void()> task) { TaskPool::shared().run(std::move(task)); }

}  // namespace veldrin::tasks
