#ifndef VELORIA_PERSON_TRIP_RECORD_H_
#define VELORIA_PERSON_TRIP_RECORD_H_

// What a person hands to the trip log when a trip ends. The log itself (a
// CSV file written on its own thread) lives with the other output files;
// persons see only this interface so that they never depend on the writers.

#include <cstdint>
#include <string>

namespace veloria::person {

// One finished trip: the columns of "trip.csv", in this order.
struct TripLifetime {
  int32_t id = 0;          // person id
  double start_time = 0;   // seconds of the day
  double end_time = 0;
  double distance = 0;     // metres
  std::string mode;        // "drive", "walk", ...
  double uacc = 0;         // energy terms of the trip, megajoules
  double uroll = 0;
  double uaero = 0;
  double low_cd_distance = 0;  // metres driven with a lowered drag coefficient
};

// Where finished trips go. `Write` may be called from many threads at once.
class ITripLog {
 public:
  virtual ~ITripLog() = default;
  virtual void Write(const TripLifetime& trip) = 0;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_TRIP_RECORD_H_
