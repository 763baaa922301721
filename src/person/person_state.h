#ifndef VELORIA_PERSON_PERSON_STATE_H_
#define VELORIA_PERSON_PERSON_STATE_H_

// The moving state of a person. Each person keeps two copies: `runtime`,
// written only by the person's own step, and `snapshot`, a copy taken at the
// start of every step that everybody else reads. Small named records keep
// what each mode of moving writes together.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "city/person/v2/person.pb.h"
#include "geometry/point.h"
#include "map/entity.h"

namespace veloria::map {
class Aoi;
class Lane;
}  // namespace veloria::map

namespace veloria::person {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// What a driver decided for one step. `A` is +inf while no policy has an
// opinion; `LCTarget` is the lane to change into, or null.
struct DriveAction {
  double A = kInf;
  map::Lane* LCTarget = nullptr;
  double LCPhi = 0;                       // steering angle of a lane change, radians
  std::optional<double> LCYawOverwrite;   // a remote controller's yaw
  double AheadVDistance = -1;             // gap to the vehicle ahead, -1 without one

  // Merges a proposal: the most cautious acceleration wins; a proposal with
  // a lane-change target overrides the target and steering angle.
  void Update(const DriveAction& other);
};

// A lane change under way. `Lane` and `S` of the state already refer to the
// target lane; the vehicle also occupies the lane it leaves (the shadow lane)
// until half of the lateral move is done.
struct LcRuntime {
  bool IsLC = false;
  map::Lane* ShadowLane = nullptr;
  double ShadowS = 0;
  double Yaw = 0;             // angle between vehicle and lane, radians
  double CompletedRatio = 0;  // share of the lateral move done, 0..1

  bool InShadowLane() const { return IsLC && CompletedRatio < 0.5; }
};

// A trip stop of a vehicle.
struct ParkingPosition {
  map::Aoi* Aoi = nullptr;  // where the vehicle is registered as parked, or null
  map::Lane* Lane = nullptr;
  double S = 0;
  double DurationTime = 0;  // seconds
};

// The last step of a vehicle, for the micro statistics files.
struct VehicleStatistic {
  double V = 0;
  double A = 0;
  double Headway = 0;
  double Distance = 0;
  double Time = 0;
  double X = 0;
  double Y = 0;
  double Direction = 0;
};

// The energy terms of the last driven step.
struct CarbonRecord {
  bool Enable = false;
  double Ds = 0;
  double V = 0;
  double A = 0;
  double UAcc = 0;
  double URoll = 0;
  double UAero = 0;
  double Cd = 0;
};

// The drive under way so far.
struct VehicleTripStatistics {
  double RunningDistance = 0;
  int32_t NumGoAstray = 0;
};

// What a step of driving writes, but for its statistic: a person whose last
// update was a drive that goes on publishes only this part (the rest is as
// it was), and the statistic only when the drive wrote it. Aligned, four
// cache lines, with what others read of a driver (status, speed, lane,
// position, lane change) in the first.
struct alignas(64) DriveState {
  city::person::v2::Status Status = city::person::v2::STATUS_SLEEP;
  bool IsTripEnd = true;       // the last update of a moving status ended the leg
  bool IsStuck = false;        // braking for a closed lane
  // The last update wrote `Statistic` (only while the micro statistics are
  // recorded).
  bool StatisticWritten = false;
  // The last update set or cleared `CurrentParkingPosition`, which alone
  // fills the last line: a drive that goes on publishes that line only then.
  bool ParkingWritten = false;
  double V = 0;
  map::Lane* Lane = nullptr;
  double S = 0;
  LcRuntime LC;
  geometry::Point XYZ;
  double Direction = 0;
  double Pitch = 0;
  int32_t NumPassengers = 0;
  bool SetTripStopFlag = false;
  bool PassengerCancelledRequest = false;
  double StopDurationTime = 0;
  DriveAction Action;
  VehicleTripStatistics TripStat;
  std::optional<ParkingPosition> CurrentParkingPosition;  // the last line alone
};
static_assert(sizeof(DriveState) == 4 * 64);

// The rest of the moving state.
struct PersonExtraState {
  VehicleStatistic Statistic;
  map::Aoi* Aoi = nullptr;
  std::string Activity;
  bool IsForward = true;       // walking along the lane's direction
  map::CrowdStatus CrowdStatus = map::CrowdStatus::kRunning;
  geometry::Point VV;          // indoor velocity
  geometry::Point CarrierVehicleXYZ{kInf, kInf, kInf};
  double SleepTime = 0;
  bool CarrierCancelledService = false;
  double TaxiQueryStartTime = 0;
  CarbonRecord Carbon;
};

// The extra part first: the drive state ends the record, so that in the
// person it lies right before the vehicle, which a driver's step reads
// with it.
struct PersonState : PersonExtraState, DriveState {};

// "PersonRuntime{Status: ..., ...}" with every field, for debug messages.
std::string ToString(const PersonState& state);

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PERSON_STATE_H_
