#ifndef VELORIA_MAP_TRAFFIC_LIGHT_H_
#define VELORIA_MAP_TRAFFIC_LIGHT_H_

// The signal controller of a junction: it decides, step by step, the light
// of each junction lane (index i = the junction's i-th lane id).
//
// Threads: `Prepare` and `Update` run on the junction's turn in the
// manager's parallel loops, one thread at a time. `Prepare` publishes the
// controller's state (what the readers below return) and writes the lights;
// `Update` advances the program. The service calls (`Set`, `SetPhase`,
// `Unset`, `SetOk`) may arrive during the update phase on other threads:
// they only buffer their change, which `Update` (program and phase) or
// `Prepare` (the ok flag) applies, so that every light of a step comes from
// one consistent state.

#include <cstdint>

#include "base/result.h"
#include "city/map/v2/light.pb.h"

namespace veloria::map {

class TrafficLight {
 public:
  virtual ~TrafficLight() = default;

  // The published program, or null when none runs (always null for
  // adaptive control). Valid until the next `Prepare`.
  virtual const city::map::v2::TrafficLight* Get() const = 0;
  // The published phase index; -1 when no program phase applies.
  virtual int32_t Step() const = 0;
  // Published seconds left in the current phase.
  virtual double RemainingTime() const = 0;
  // A controller that is not ok shows green everywhere and stands still.
  virtual bool Ok() const = 0;
  virtual void SetOk(bool ok) = 0;

  // Buffers `program` after checking it; the running program is left
  // unchanged on an error.
  virtual Result<void> Set(const city::map::v2::TrafficLight& program) = 0;
  // Buffers the stop of the program: every lane green from then on.
  virtual void Unset() = 0;
  // Buffers a jump to phase `index` with `remaining` seconds left.
  virtual Result<void> SetPhase(int32_t index, double remaining) = 0;

  // Publishes the state and sets the lights of the lanes.
  virtual void Prepare() = 0;
  // Advances the controller by `dt` seconds.
  virtual void Update(double dt) = 0;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_TRAFFIC_LIGHT_H_
