#include "sync/step_lock.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

namespace veloria::sync {
namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is not blocked to get through, short enough
// to keep the suite fast; only "has not happened" checks depend on it.
constexpr auto kSettle = 100ms;

TEST(StepLockTest, ReadersShareTheLockAndKeepTheWriterOut) {
  StepLock lock;
  std::shared_lock first(lock);
  // A second reader gets in while the first holds the lock.
  auto second = std::async(std::launch::async, [&] { std::shared_lock l(lock); });
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);

  std::atomic<bool> writer_in{false};
  auto writer = std::async(std::launch::async, [&] {
    std::unique_lock l(lock);
    writer_in = true;
  });
  EXPECT_EQ(writer.wait_for(kSettle), std::future_status::timeout);
  EXPECT_FALSE(writer_in);
  first.unlock();
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(writer_in);
}

TEST(StepLockTest, WriterExcludesReaders) {
  StepLock lock;
  std::unique_lock writer(lock);
  auto reader = std::async(std::launch::async, [&] { std::shared_lock l(lock); });
  EXPECT_EQ(reader.wait_for(kSettle), std::future_status::timeout);
  writer.unlock();
  EXPECT_EQ(reader.wait_for(5s), std::future_status::ready);
}

// The property the step depends on: once the writer waits, readers that come
// later queue behind it even though the lock is only held for reading.
TEST(StepLockTest, WaitingWriterKeepsNewReadersOut) {
  StepLock lock;
  std::shared_lock early_reader(lock);

  std::atomic<int> order{0};
  std::atomic<int> writer_rank{0};
  std::atomic<int> late_reader_rank{0};
  std::promise<void> release_writer;
  auto writer = std::async(std::launch::async, [&] {
    std::unique_lock l(lock);
    writer_rank = ++order;
    release_writer.get_future().wait();
  });
  std::this_thread::sleep_for(kSettle);  // let the writer start waiting

  auto late_reader = std::async(std::launch::async, [&] {
    std::shared_lock l(lock);
    late_reader_rank = ++order;
  });
  EXPECT_EQ(late_reader.wait_for(kSettle), std::future_status::timeout)
      << "a reader overtook the waiting writer";

  early_reader.unlock();
  // The writer now runs; the late reader still waits for it.
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(writer_rank, 1);
  EXPECT_EQ(late_reader_rank, 0);
  release_writer.set_value();
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(late_reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late_reader_rank, 2);
}

TEST(StepLockTest, ManyThreadsNeverOverlapAWriter) {
  StepLock lock;
  std::atomic<int> readers{0};
  std::atomic<bool> writer_inside{false};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t < 2) {
          std::unique_lock l(lock);
          if (writer_inside.exchange(true) || readers != 0) overlap = true;
          writer_inside = false;
        } else {
          std::shared_lock l(lock);
          ++readers;
          if (writer_inside) overlap = true;
          --readers;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
}

}  // namespace
}  // namespace veloria::sync
