#include "base/stop_handler.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace veloria {
namespace {

using namespace std::chrono_literals;

// The second signal's immediate exit is seen from outside, by the tests that
// signal the running simulator.

TEST(StopHandlerTest, TheFirstSignalRunsTheStopOnAThreadOfItsOwn) {
  for (int signal : {SIGTERM, SIGINT}) {
    std::promise<std::thread::id> ran;
    std::future<std::thread::id> stopped = ran.get_future();
    StopHandler handler([&] { ran.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(raise(signal), 0);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << signal;
    EXPECT_NE(stopped.get(), std::this_thread::get_id());
  }
}

TEST(StopHandlerTest, GoingAwayWaitsForAStopInProgress) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  {
    StopHandler handler([&] {
      started.set_value();
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace veloria
