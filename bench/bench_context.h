#ifndef VELORIA_BENCH_BENCH_CONTEXT_H_
#define VELORIA_BENCH_BENCH_CONTEXT_H_

// A task context for the benchmarks that build managers without the whole
// simulator: a one-second clock over a day and the default configuration.

#include "core/clock.h"
#include "core/projector.h"
#include "core/runtime_config.h"
#include "core/task_context.h"

namespace veloria::bench {

class BenchContext : public core::ITaskContext {
 public:
  BenchContext() {
    clock_.Day = 0;
    clock_.DT = 1;
    clock_.SUBLOOP = 1;
    clock_.END_STEP = 86400;
    projector_ = core::Projector::New("+proj=tmerc");
  }
  const core::Clock& clock() const override { return clock_; }
  const core::RuntimeConfig& runtime_config() const override { return config_; }
  const core::Projector& projector() const override { return projector_; }
  core::RuntimeConfig& mutable_runtime_config() { return config_; }

  // Moves the clock to internal step `step`.
  void SetStep(int32_t step) {
    clock_.InternalStep = step;
    clock_.T = step * clock_.DT;
  }

 private:
  core::Clock clock_;
  core::RuntimeConfig config_;
  core::Projector projector_;
};

}  // namespace veloria::bench

#endif  // VELORIA_BENCH_BENCH_CONTEXT_H_
