// Stopping a run with signals, and the stepper when its partner goes away.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"

namespace veloria::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class StopTest : public RunFixture {};

TEST_F(StopTest, FirstSignalEndsTheRunCleanlyAndTheStepperSaysTheBarrierWentAway) {
  // Long enough never to end by itself; 1 ms per step at least.
  WriteConfig(EmptyCityInput() + "control:\n  step: {total: 1000000, interval: 1}\n");
  auto veloria = StartVeloria({"-config", "run.yaml", "-run.min_step_time", "1",
                               "-log.heartbeat_interval", "50"});
  auto stepper = StartStepper({"-config", "run.yaml"});
  ASSERT_TRUE(veloria->WaitForOutput("DAY 0 STEP: 100("));

  veloria->Signal(SIGTERM);
  const Ending ran = veloria->Wait();
  EXPECT_TRUE(ran.exited);
  EXPECT_EQ(ran.status, 0) << veloria->Stderr();
  const std::string log = veloria->Stdout();
  EXPECT_THAT(log, HasSubstr("[veloria] ["));
  EXPECT_THAT(log, HasSubstr("] [INFO] stopping...\n"));
  EXPECT_THAT(log, HasSubstr("] [INFO] engine complete for day 0\n"));
  EXPECT_EQ(ReadFile(RunDir() / "finished.flag"), "ok");

  const Ending stepped = stepper->Wait();
  EXPECT_TRUE(stepped.exited);
  EXPECT_EQ(stepped.status, 1);
  EXPECT_THAT(stepper->Stderr(),
              HasSubstr("veloria-step: the step barrier at " + syncer_ + " went away after "));
}

TEST_F(StopTest, SecondSignalExitsAtOnceWithStatusOne) {
  // Nobody drives the barrier, so after the first signal the run cannot
  // finish its step and keeps waiting.
  WriteConfig(EmptyCityInput() + "control:\n  step: {total: 10, interval: 1}\n");
  auto veloria = StartVeloria({"-config", "run.yaml"});
  ASSERT_TRUE(veloria->WaitForOutput("] [INFO] Person: 0\n"));
  veloria->Signal(SIGINT);
  ASSERT_TRUE(veloria->WaitForOutput("] [INFO] stopping...\n"));
  EXPECT_TRUE(veloria->StillRunningAfter(300ms));

  veloria->Signal(SIGTERM);
  const Ending ending = veloria->Wait(5000ms);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 1);
  EXPECT_FALSE(std::filesystem::exists(RunDir() / "finished.flag"));
}

// A driver that never sends close (here a stepper asked for far more steps
// than the run has) must not keep the finished simulator up: its barrier
// closes as soon as the last verdicts are out.
TEST_F(StopTest, AFinishedRunEndsAlthoughItsPartnerNeverCloses) {
  WriteConfig(EmptyCityInput() + "control:\n  step: {total: 3, interval: 1}\n");
  auto veloria = StartVeloria({"-config", "run.yaml"});
  auto stepper = StartStepper({"-steps", "1000000000"});
  ASSERT_TRUE(veloria->WaitForOutput("] [INFO] engine complete for day 0\n"));
  const auto last_step = std::chrono::steady_clock::now();
  const Ending ran = veloria->Wait();
  // It takes about 100 ms here; waiting for the partner instead took six
  // seconds, or for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - last_step, 1s);
  EXPECT_TRUE(ran.exited);
  EXPECT_EQ(ran.status, 0) << veloria->Stderr();
  EXPECT_EQ(ReadFile(RunDir() / "finished.flag"), "ok");

  const Ending stepped = stepper->Wait();
  EXPECT_EQ(stepped.status, 1);
  EXPECT_THAT(stepper->Stderr(),
              HasSubstr("veloria-step: the step barrier at " + syncer_ + " went away after "));
}

TEST_F(StopTest, StepperWithoutASimulatorGivesUp) {
  Process stepper("veloria-step", {"-syncer", syncer_, "-steps", "3", "-wait", "0.5"}, dir_,
                  "stepper");
  const Ending ending = stepper.Wait(10s);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 1);
  EXPECT_THAT(stepper.Stderr(),
              HasSubstr("veloria-step: no simulator at the step barrier " + syncer_ + " after 0.5 s"));
}

}  // namespace
}  // namespace veloria::testing
