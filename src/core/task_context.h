#ifndef VELORIA_CORE_TASK_CONTEXT_H_
#define VELORIA_CORE_TASK_CONTEXT_H_

// What a manager may see of the task context that owns it: the clock, the
// checked configuration and the projector. The context (sim/context.h) is
// the only implementation; managers are handed a pointer to this interface
// so that they never depend on the driver.

#include "core/clock.h"
#include "core/projector.h"
#include "core/runtime_config.h"

namespace veloria::core {

class ITaskContext {
 public:
  virtual ~ITaskContext() = default;

  virtual const Clock& clock() const = 0;
  virtual const RuntimeConfig& runtime_config() const = 0;
  virtual const Projector& projector() const = 0;
};

}  // namespace veloria::core

#endif  // VELORIA_CORE_TASK_CONTEXT_H_
