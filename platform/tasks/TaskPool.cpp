#include "platform/tasks/TaskPool.h"

#include <chrono>
#include <thread>

namespace veldrin::tasks {

TaskPool::TaskPool(std::size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

TaskPool::~TaskPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    drained_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::run(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
        wake_.notify_one();
    } else if (threads_ < maxThreads_) {
        ++threads_;
        std::thread([this] { work(); }).detach();
    }
}

void TaskPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = wake_.wait_for(lock, std::chrono::seconds(30),
                                       [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;  // idle for long: let the thread go
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
    --threads_;
    if (threads_ == 0) drained_.notify_all();
}

TaskPool& TaskPool::shared() {
    // Lives for the whole process: worker threads may still be finishing at exit.
    static TaskPool* pool = new TaskPool(128);
    return *pool;
}

}  // namespace veldrin::tasks
