// The task pool: a task that throws is logged and the pool carries on; no more threads than the
// limit run tasks at once, the rest wait in order; free memory is handed back once after a burst.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/Log.h"
#include "platform/tasks/TaskPool.h"

namespace veldrin::tasks {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the condition holds.
template <class F>
bool within(std::chrono::milliseconds limit, F condition) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(TaskPool, ATaskThatThrowsIsLoggedAndTheNextTasksRun) {
    log::Capture capture;
    TaskPool pool(2);
    std::atomic<int> ran{0};
    struct NotAnException {};
    pool.run([] { throw std::runtime_error("boom"); });
    pool.run([] { throw NotAnException{}; });
    for (int i = 0; i < 10; ++i) pool.run([&] { ++ran; });
    ASSERT_TRUE(within(5s, [&] { return ran.load() == 10; }));
    ASSERT_TRUE(within(5s, [&] { return capture.matching("Aufgabe mit").size() == 2; }));
    EXPECT_EQ(capture.matching("Aufgabe mit Ausnahme beendet: boom").size(), 1u);
    EXPECT_EQ(capture.matching("Aufgabe mit unbekannter Ausnahme beendet").size(), 1u);
    for (const auto& line : capture.matching("Aufgabe mit"))
        EXPECT_EQ(line.level, log::Level::Error);
}

TEST(TaskPool, NoMoreThanTheLimitRunAtOnceAndTheRestWaitInOrder) {
    constexpr std::size_t kLimit = 4;
    TaskPool pool(kLimit);
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<int> order;
    for (int i = 0; i < 24; ++i) {
        pool.run([&, i] {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            {
                std::unique_lock lock(mutex);
                order.push_back(i);
                released.wait(lock, [&] { return open; });
            }
            --running;
        });
    }
    // The first kLimit tasks block; the others wait in the queue, with no further thread.
    ASSERT_TRUE(within(5s, [&] { return running.load() == static_cast<int>(kLimit); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(running.load(), static_cast<int>(kLimit));
    EXPECT_EQ(pool.threadCount(), kLimit);
    {
        std::lock_guard lock(mutex);
        open = true;
    }
    released.notify_all();
    ASSERT_TRUE(within(5s, [&] {
        std::lock_guard lock(mutex);
        return order.size() == 24 && running.load() == 0;
    }));
    EXPECT_EQ(most.load(), static_cast<int>(kLimit));
    EXPECT_EQ(pool.peakThreadCount(), kLimit);

    // Queued tasks start in the order they were given. With several threads, two tasks taken
    // one after the other may still record themselves the other way round, so the order is seen
    // through a pool of one thread.
    TaskPool single(1);
    std::vector<int> sequence;
    std::mutex sequenceMutex;
    for (int i = 0; i < 24; ++i) {
        single.run([&, i] {
            std::lock_guard lock(sequenceMutex);
            sequence.push_back(i);
        });
    }
    ASSERT_TRUE(within(5s, [&] {
        std::lock_guard lock(sequenceMutex);
        return sequence.size() == 24;
    }));
    std::lock_guard lock(sequenceMutex);
    for (std::size_t i = 1; i < sequence.size(); ++i) EXPECT_LT(sequence[i - 1], sequence[i]);
}

TEST(TaskPool, FreeMemoryIsHandedBackOnceAfterABurst) {
    TaskPool pool(3);
    EXPECT_EQ(pool.trimCount(), 0u);
    std::atomic<int> done{0};
    for (int i = 0; i < 30; ++i) {
        pool.run([&] {
            std::vector<char> scratch(1 << 20, 'x');
            done += scratch[100] == 'x' ? 1 : 0;
        });
    }
    ASSERT_TRUE(within(5s, [&] { return done.load() == 30; }));
    // Not while the burst goes on, once after the pause, and not again without new work.
    EXPECT_TRUE(within(TaskPool::kTrimDelay + 3s, [&] { return pool.trimCount() == 1; }));
    std::this_thread::sleep_for(TaskPool::kTrimDelay + 500ms);
    EXPECT_EQ(pool.trimCount(), 1u);
    pool.run([&] { ++done; });
    EXPECT_TRUE(within(TaskPool::kTrimDelay + 3s, [&] { return pool.trimCount() == 2; }));
}

}  // namespace
}  // namespace veldrin::tasks
