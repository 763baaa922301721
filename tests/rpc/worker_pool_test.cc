/*
 * Checks that WorkerPool starts tasks even while others block, finishes queued work before it is
 * destroyed, and reuses idle threads. The tasks report back through promises and atomics that the
 * test bodies own.
 */
#include "rpc/worker_pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace veloria::rpc {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, BlockedTasksNeverDelayANewOne) {
  WorkerPool pool(/*keep_idle=*/1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 8; ++i) {
    // The future is copied, but the counter is shared by reference and dies before the pool does.
    // The wait for a count of 8 below ensures that no task touches it later.
    pool.Post([&, released] {
      ++blocked;
      released.wait();
    });
  }
  std::promise<void> ran;
  pool.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  while (blocked.load() < 8) std::this_thread::sleep_for(1ms);
  // Without this the pool's destructor would wait forever for the eight blocked tasks.
  release.set_value();
}

TEST(WorkerPoolTest, DestructorWaitsForRunningAndQueuedTasks) {
  // Lives outside the inner block, so it outlasts the pool, whose destructor runs at the closing
  // brace.
  std::atomic<int> done{0};
  {
    WorkerPool pool;
    for (int i = 0; i < 20; ++i) {
      pool.Post([&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 20);
}

TEST(WorkerPoolTest, ReusesIdleWorkersForSequentialTasks) {
  WorkerPool pool;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    std::promise<std::thread::id> id;
    pool.Post([&] { id.set_value(std::this_thread::get_id()); });
    threads.insert(id.get_future().get());
    // Let the worker go back to waiting before the next task comes.
    std::this_thread::sleep_for(2ms);
  }
  // The second thread is slack for a worker that is not yet waiting again after 2 ms.
  EXPECT_LE(threads.size(), 2u);
}

}  // namespace
}  // namespace veloria::rpc
