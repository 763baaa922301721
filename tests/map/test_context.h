#ifndef VELORIA_TESTS_MAP_TEST_CONTEXT_H_
#define VELORIA_TESTS_MAP_TEST_CONTEXT_H_

// A task context for the map tests: a one-second clock, a runtime
// configuration the test may change, the identity projector.

#include "core/clock.h"
#include "core/projector.h"
#include "core/runtime_config.h"
#include "core/task_context.h"

namespace veloria::map::testing {

class TestContext : public core::ITaskContext {
 public:
  TestContext() {
    clock_.Day = 0;
    clock_.DT = 1;
    clock_.SUBLOOP = 1;
    clock_.START_STEP = 0;
    clock_.END_STEP = 3600;
    projector_ = core::Projector::New("+proj=tmerc");
  }

  const core::Clock& clock() const override { return clock_; }
  const core::RuntimeConfig& runtime_config() const override { return runtime_config_; }
  const core::Projector& projector() const override { return projector_; }

  core::Clock& mutable_clock() { return clock_; }
  core::RuntimeConfig& mutable_runtime_config() { return runtime_config_; }

 private:
  core::Clock clock_;
  core::RuntimeConfig runtime_config_;
  core::Projector projector_;
};

}  // namespace veloria::map::testing

#endif  // VELORIA_TESTS_MAP_TEST_CONTEXT_H_
