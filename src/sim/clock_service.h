#ifndef VELORIA_SIM_CLOCK_SERVICE_H_
#define VELORIA_SIM_CLOCK_SERVICE_H_

// `city.clock.v1.ClockService`: `Now` answers the simulated time and day.
// Registered with the step lock, so a call made while the driver advances
// the clock waits for the new time.

#include <cstdint>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "rpc/service.h"

namespace veloria::sim {

inline constexpr char kClockServiceName[] = "city.clock.v1.ClockService";

// The clock's time and day as last published by the driver. The pair is
// read and written together, so a reader never sees the day of one step
// with the time of another, also when the step lock is not held (the start
// of the first day).
class ClockReading {
 public:
  void Publish(const core::Clock& clock) {
    std::lock_guard guard(mutex_);
    t_ = clock.T;
    day_ = clock.Day;
  }
  void Read(double* t, int32_t* day) const {
    std::lock_guard guard(mutex_);
    *t = t_;
    *day = day_;
  }

 private:
  mutable std::mutex mutex_;
  double t_ = 0;
  int32_t day_ = -1;
};

// `reading` must outlive the service.
std::shared_ptr<rpc::Service> MakeClockService(const ClockReading* reading);

}  // namespace veloria::sim

#endif  // VELORIA_SIM_CLOCK_SERVICE_H_
