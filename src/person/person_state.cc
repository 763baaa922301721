/*
 * Renders a `PersonState` as one line of nested name and value pairs. `ToString` appends section
 * after section to a single string, and small helpers supply the text for points, lanes, Aois and
 * parking positions. Map objects are reduced to their ids, so the text stays short and does not
 * follow pointers deeper into the map. Null pointers and unset optionals print as `<nil>`.
 */
#include "person/person_state.h"

#include <fmt/format.h>

#include "map/aoi.h"
#include "map/lane.h"

namespace veloria::person {
namespace {

// Doubled braces print one literal brace, so the point 1.5, 2.5, 0.25 becomes {1.5 2.5 0.25}.
std::string PointText(const geometry::Point& p) { return fmt::format("{{{} {} {}}}", p.X, p.Y, p.Z); }

std::string LaneText(const map::Lane* lane) {
  return lane == nullptr ? std::string("<nil>") : fmt::format("Lane{{ID: {}}}", lane->ID());
}

std::string AoiText(const map::Aoi* aoi) {
  return aoi == nullptr ? std::string("<nil>") : fmt::format("Aoi{{ID: {}}}", aoi->ID());
}

// Besides the optional itself, the pointers inside may be null: parking on Lane 12 without an Aoi
// prints "Aoi: <nil> Lane: Lane{ID: 12}".
std::string ParkingText(const std::optional<ParkingPosition>& parking) {
  if (!parking) return "<nil>";
  return fmt::format("{{Aoi: {} Lane: {} S: {} DurationTime: {}}}", AoiText(parking->Aoi),
                     LaneText(parking->Lane), parking->S, parking->DurationTime);
}

}  // namespace

std::string ToString(const PersonState& s) {
  const DriveAction& a = s.Action;
  const LcRuntime& lc = s.LC;
  const VehicleStatistic& st = s.Statistic;
  const CarbonRecord& c = s.Carbon;
  // This is a plain string, not a format, so its single brace is literal; it stays open until the
  // closing brace is appended at the end.
  std::string out = "PersonRuntime{";
  fmt::format_to(std::back_inserter(out), "Status: {}, ",
                 city::person::v2::Status_Name(s.Status));
  fmt::format_to(std::back_inserter(out), "IsTripEnd: {}, XYZ: {}, V: {}, Direction: {}, ",
                 s.IsTripEnd, PointText(s.XYZ), s.V, s.Direction);
  fmt::format_to(std::back_inserter(out), "Pitch: {}, Lane: {}, S: {}, IsStuck: {}, Aoi: {}, ",
                 s.Pitch, LaneText(s.Lane), s.S, s.IsStuck, AoiText(s.Aoi));
  fmt::format_to(std::back_inserter(out), "NumPassengers: {}, Activity: {}, ", s.NumPassengers,
                 s.Activity);
  // The optional is tested before it is dereferenced, so an unset yaw prints as `<nil>` and
  // differs from a yaw of 0.
  fmt::format_to(std::back_inserter(out),
                 "Action: {{A: {} LCTarget: {} LCPhi: {} LCYawOverwrite: {} "
                 "AheadVDistance: {}}}, ",
                 a.A, LaneText(a.LCTarget), a.LCPhi,
                 a.LCYawOverwrite ? fmt::format("{}", *a.LCYawOverwrite) : std::string("<nil>"),
                 a.AheadVDistance);
  fmt::format_to(std::back_inserter(out),
                 "LC: {{IsLC: {} ShadowLane: {} ShadowS: {} Yaw: {} CompletedRatio: {}}}, ",
                 lc.IsLC, LaneText(lc.ShadowLane), lc.ShadowS, lc.Yaw, lc.CompletedRatio);
  // The crowd status is printed as its number, unlike the person status above, which is printed by
  // name.
  fmt::format_to(std::back_inserter(out), "IsForward: {}, CrowdStatus: {}, VV: {}, ",
                 s.IsForward, static_cast<int32_t>(s.CrowdStatus), PointText(s.VV));
  fmt::format_to(std::back_inserter(out),
                 "CarrierVehicleXYZ: {}, CurrentParkingPosition: {}, StopDurationTime: {}, ",
                 PointText(s.CarrierVehicleXYZ), ParkingText(s.CurrentParkingPosition),
                 s.StopDurationTime);
  fmt::format_to(std::back_inserter(out),
                 "SetTripStopFlag: {}, sleepTime: {}, PassengerCancelledRequest: {}, "
                 "CarrierCancelledService: {}, taxiQueryStartTime: {}, ",
                 s.SetTripStopFlag, s.SleepTime, s.PassengerCancelledRequest,
                 s.CarrierCancelledService, s.TaxiQueryStartTime);
  fmt::format_to(std::back_inserter(out),
                 "Statistic: {{V: {} A: {} Headway: {} Distance: {} Time: {} X: {} Y: {} "
                 "Direction: {}}}, ",
                 st.V, st.A, st.Headway, st.Distance, st.Time, st.X, st.Y, st.Direction);
  // The last section ends without a comma and space, because the closing brace follows it
  // directly.
  fmt::format_to(std::back_inserter(out),
                 "Carbon: {{Enable: {} Ds: {} V: {} A: {} UAcc: {} URoll: {} UAero: {} Cd: {}}}",
                 c.Enable, c.Ds, c.V, c.A, c.UAcc, c.URoll, c.UAero, c.Cd);
  out += "}";
  return out;
}

}  // namespace veloria::person
