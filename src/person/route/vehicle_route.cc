/*
 * Turns a driving journey into roads and the junction lanes between them, then steps a vehicle
 * along the result. A given journey and a router's answer go through one builder, which resolves
 * both ends to lanes, links neighbouring roads and works out junction lanes ahead of time where it
 * can. Candidate i joins road i to road i + 1, so n roads have n - 1 candidates. Two indices and
 * an on-road flag mark progress, and a copy of the next junction's data follows the candidate
 * index to serve the per-step queries.
 */
#include "person/route/vehicle_route.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/options.h"
#include "map/aoi.h"
#include "map/junction.h"
#include "map/lane.h"
#include "map/road.h"
#include "map/road_manager.h"
#include "person/route/route_log.h"

namespace veloria::person {
namespace {

namespace pb = ::city::routing::v2;

bool IsDrivingJourney(const pb::Journey& journey) {
  return journey.type() == pb::JOURNEY_TYPE_DRIVING || journey.type() == pb::JOURNEY_TYPE_BY_TAXI;
}

// The pre-lane of `candidate` nearest to `offset` (the first on ties) and the
// signed difference (pre-lane offset - `offset`).
int NearestPreLaneDifference(const JunctionCandidate& candidate, int offset) {
  // The maximum int is also the answer for a candidate without pre-lanes, which Choose tests for.
  // With pre-lanes at 0 and 2 and offset 1 the differences are -1 and 1, and the strict comparison
  // keeps -1.
  int best = std::numeric_limits<int>::max();
  for (const map::Lane* pre : candidate.PreLanes) {
    const int d = pre->OffsetInRoad() - offset;
    if (std::abs(d) < std::abs(best)) best = d;
  }
  return best;
}

}  // namespace

pb::GetRouteResponse VehicleRoute::ProduceRoutingWithoutProcess(const city::trip::v2::Trip& trip,
                                                                const RoutePosition& start,
                                                                bool may_use_given) {
  const RoutePosition end = NewRoutePosition(*world_, trip.end());
  if (may_use_given && trip.routes_size() > 0 && IsDrivingJourney(trip.routes(0))) {
    pb::Journey journey = trip.routes(0);
    if (trip.routes_size() == 1 && CheckJourney(*world_, journey, start, end).ok()) {
      pb::GetRouteResponse response;
      *response.add_journeys() = std::move(journey);
      return response;
    }
  }
  pb::GetRouteRequest request;
  request.set_type(pb::ROUTE_TYPE_DRIVING);
  *request.mutable_start() = ToPbPosition(start);
  *request.mutable_end() = trip.end();
  request.set_time(world_->now());
  return world_->router->GetRouteSync(request);
}

// Works from the ends already stored in the route. An empty response only leaves the route not
// valid, whereas several journeys, another type or an empty road list is fatal. A given start lane
// is not compared with the first road, but a given end lane must be on the last.
void VehicleRoute::ProcessRouting(const pb::GetRouteResponse& response) {
  ok_ = false;
  if (response.journeys_size() == 0) return;
  if (response.journeys_size() != 1 || !IsDrivingJourney(response.journeys(0)) ||
      response.journeys(0).driving().road_ids_size() == 0) {
    RouteLog().Fatal("VehicleRoute: wrong res");
  }
  if (Result<void> accepted = Accept(response.journeys(0), start_, end_, false, true);
      !accepted.ok()) {
    RouteLog().Fatal("{}", accepted.error());
  }
}

void VehicleRoute::ProcessInputJourney(const pb::Journey& journey, const RoutePosition& start,
                                       const RoutePosition& end) {
  ok_ = false;
  if (!IsDrivingJourney(journey)) RouteLog().Fatal("VehicleRoute: unsupported journeyType");
  if (Result<void> accepted = Accept(journey, start, end, false, false); !accepted.ok()) {
    RouteLog().Fatal("{}", accepted.error());
  }
}

Result<void> VehicleRoute::CheckJourney(const World& world, const pb::Journey& journey,
                                        const RoutePosition& start, const RoutePosition& end) {
  if (!IsDrivingJourney(journey)) return Error{"VehicleRoute: unsupported journeyType"};
  // Runs the full build on a throwaway route, so the check applies the same building rules as a
  // later acceptance and no live route changes. No person belongs to it, hence the -1.
  VehicleRoute scratch(&world, -1);
  return scratch.Accept(journey, start, end, true, true);
}

Result<void> VehicleRoute::BuildCandidate(const map::Road* from, const map::Road* to, bool filter,
                                          JunctionCandidate* out) {
  map::Junction* junction = from->DrivingSuccessor();
  if (junction == nullptr)
    return Error{fmt::format("VehicleRoute: road {} has no successor", from->ID())};
  const map::LaneGroup* group = junction->DrivingLaneGroup(from, to);
  if (group == nullptr) {
    return Error{
        fmt::format("VehicleRoute: road {} and {} are not connected, please patch the map first",
                    from->ID(), to->ID())};
  }
  out->Junction = junction;
  out->Lanes.assign(group->lanes.begin(), group->lanes.end());
  out->PreLanes.clear();
  // Lanes and PreLanes must stay parallel, since Choose finds a junction lane by its pre-lane's
  // index. A junction lane without a unique predecessor, or with one on another road, therefore
  // fails the whole candidate.
  for (map::Lane* lane : group->lanes) {
    Result<map::Lane*> pre = lane->UniquePredecessor();
    if (!pre.ok() || *pre == nullptr) {
      return Error{fmt::format("VehicleRoute: lane {} has no predecessor: err={}", lane->ID(),
                               pre.ok() ? "none or several" : pre.error())};
    }
    if ((*pre)->ParentRoad() != from) {
      return Error{fmt::format("VehicleRoute: road {} and {} are not the same", (*pre)->ParentID(),
                               from->ID())};
    }
    out->PreLanes.push_back(*pre);
  }
  // Without the filter option every junction counts as signalled, so GetLCScan can demand a lane
  // change before any of them. With it, unsignalled junctions never demand one.
  out->HasTrafficLight = filter ? junction->HasTrafficLight() : true;
  out->FirstPreOffset = out->PreLanes.empty() ? 0 : out->PreLanes.front()->OffsetInRoad();
  out->LastPreOffset = out->PreLanes.empty() ? 0 : out->PreLanes.back()->OffsetInRoad();
  out->ChoicesBegin = 0;
  out->NumChoices = 0;
  return {};
}

// Must run after BuildChoices, because it copies from choices_. Past the last junction only Exists
// is updated; the other fields keep old values, so readers test Exists first.
void VehicleRoute::SetCandidateIndex(size_t index) {
  candidate_index_ = index;
  next_.Exists = index < candidates_.size();
  if (!next_.Exists) return;
  const JunctionCandidate& candidate = candidates_[index];
  next_.HasTrafficLight = candidate.HasTrafficLight;
  next_.FirstPreOffset = candidate.FirstPreOffset;
  next_.LastPreOffset = candidate.LastPreOffset;
  next_.NumChoices = candidate.NumChoices <= kInlineChoices ? candidate.NumChoices : 0;
  for (uint32_t i = 0; i < next_.NumChoices; ++i) {
    next_.Choices[i] = choices_[candidate.ChoicesBegin + i];
  }
}

// Lays all choices out in one table. If the first road has 3 lanes and the second 2, candidate 0
// owns entries 0 to 2 and candidate 1 entries 3 and 4. Ranges are kept as indices, which stay good
// when the vector grows.
void VehicleRoute::BuildChoices() {
  choices_.clear();
  for (size_t at = 0; at < candidates_.size(); ++at) {
    JunctionCandidate& candidate = candidates_[at];
    const size_t num_lanes = roads_[at]->Lanes().size();
    candidate.ChoicesBegin = static_cast<uint32_t>(choices_.size());
    candidate.NumChoices = static_cast<uint32_t>(num_lanes);
    for (size_t offset = 0; offset < num_lanes; ++offset) {
      choices_.push_back(Choose(at, static_cast<int>(offset), nullptr));
    }
  }
}

// ok_ goes false first and true only at the end, so an error return leaves partly replaced data
// behind a not-valid flag. Errors are returned rather than logged, which lets CheckJourney report
// them while the Process methods stop on them.
Result<void> VehicleRoute::Accept(const pb::Journey& journey, const RoutePosition& start,
                                  const RoutePosition& end, bool check_start, bool check_end) {
  ok_ = false;
  const auto& ids = journey.driving().road_ids();
  if (ids.empty()) return Error{"VehicleRoute: wrong res"};
  roads_.clear();
  for (int32_t id : ids) {
    Result<map::Road*> road = world_->roads().GetOrError(id);
    if (!road.ok()) return Error{fmt::format("VehicleRoute: no road {}", id)};
    roads_.push_back(*road);
  }
  SetRoadIndex(0);
  map::Road* first = roads_.front();
  map::Road* last = roads_.back();

  start_ = start;
  if (start_.Lane == nullptr) {
    if (start_.Aoi == nullptr) return Error{"invalid route position: " + ToString(start)};
    start_.Lane = AoiDrivingLaneOnRoad(*start_.Aoi, *first);
    if (start_.Lane == nullptr) {
      return Error{fmt::format("VehicleRoute: aoi {} has no driving position on first road {}",
                               start_.Aoi->ID(), first->ID())};
    }
    start_.S = start_.Aoi->DrivingS(start_.Lane->ID());
  } else if (check_start && start_.Lane->ParentRoad() != first) {
    return Error{fmt::format("VehicleRoute: start lane {} is not on first road {}",
                             start_.Lane->ID(), first->ID())};
  }
  end_ = end;
  if (end_.Lane == nullptr) {
    if (end_.Aoi == nullptr) return Error{"invalid route position: " + ToString(end)};
    end_.Lane = AoiDrivingLaneOnRoad(*end_.Aoi, *last);
    if (end_.Lane == nullptr) {
      return Error{
          fmt::format("VehicleRoute: last road {} in route result {} does not match end {}",
                      last->ID(), journey.ShortDebugString(), ToString(end))};
    }
    end_.S = end_.Aoi->DrivingS(end_.Lane->ID());
  } else if (check_end && end_.Lane->ParentRoad() != last) {
    return Error{fmt::format("VehicleRoute: last road {} in route result {} does not match end {}",
                             last->ID(), journey.ShortDebugString(), ToString(end))};
  }

  // Candidate storage is reused from the previous route of the person.
  const bool filter = core::GetOptions().veh.filter_no_traffic_light_junction;
  candidates_.resize(roads_.size() - 1);
  for (size_t i = 0; i + 1 < roads_.size(); ++i) {
    if (Result<void> built = BuildCandidate(roads_[i], roads_[i + 1], filter, &candidates_[i]);
        !built.ok()) {
      return built;
    }
  }
  BuildChoices();
  SetRoadIndex(0);
  end_offset_ = end_.Lane->InRoad() ? end_.Lane->OffsetInRoad() : -1;
  SetCandidateIndex(0);
  at_road_ = true;
  eta_ = journey.driving().eta();
  if (first == last) {
    eta_free_flow_ = std::max(0.0, end_.S - start_.S) / first->MaxV();
  } else {
    // Free-flow time counts the rest of the first road, all of the middle ones and the last up to
    // the end; junction lanes add nothing. With average lengths 100 and 200, limits of 10, a start
    // at 40 and an end at 50 on the third road, it is 6 + 20 + 5 = 31.
    eta_free_flow_ = (first->GetAvgDrivingL() - start_.S) / first->MaxV();
    for (size_t i = 1; i + 1 < roads_.size(); ++i) {
      eta_free_flow_ += roads_[i]->GetAvgDrivingL() / roads_[i]->MaxV();
    }
    eta_free_flow_ += end_.S / last->MaxV();
  }
  ok_ = true;
  return {};
}

// Unlike in Accept, a missing connection stops the process, so `next` must follow `current`
// through its junction. start_ keeps its old value.
void VehicleRoute::SetFallback(map::Road* current, map::Road* next, map::Lane* end_lane) {
  roads_.assign({current, next});
  SetRoadIndex(0);
  candidates_.resize(1);
  candidate_index_ = 0;
  const bool filter = core::GetOptions().veh.filter_no_traffic_light_junction;
  if (Result<void> built = BuildCandidate(current, next, filter, &candidates_[0]); !built.ok()) {
    RouteLog().Fatal("{}", built.error());
  }
  BuildChoices();
  SetCandidateIndex(0);
  end_ = RoutePositionOnLane(end_lane, end_lane->Length() / 2);
  end_offset_ = end_lane->InRoad() ? end_lane->OffsetInRoad() : -1;
  at_road_ = true;
  eta_ = 0;
  eta_free_flow_ = 0;
  ok_ = true;
}

JunctionChoice VehicleRoute::Choose(size_t at, int offset, const map::Lane* lane) const {
  JunctionChoice choice;
  const JunctionCandidate& candidate = candidates_[at];
  const int nearest = NearestPreLaneDifference(candidate, offset);
  if (nearest == std::numeric_limits<int>::max()) {
    // A null `lane` marks a call from BuildChoices: the fault is left until a vehicle really asks
    // for this lane, so a lane nobody uses does not stop the process.
    if (lane == nullptr) return choice;
    RouteLog().Fatal("VehicleRoute: no nearest lane for preLane {} with juncIndex {}", lane->ID(),
                     at - candidate_index_);
  }
  choice.Nearest = nearest;
  // The junction lanes whose pre-lanes are as near as the nearest one.
  auto is_nearest = [&](size_t i) {
    return std::abs(candidate.PreLanes[i]->OffsetInRoad() - offset) == std::abs(nearest);
  };
  size_t first = 0;
  while (!is_nearest(first)) ++first;
  // Ties are counted per junction lane, so two junction lanes fanning out from one pre-lane tie
  // just as lanes from pre-lanes on either side do.
  int ties = 0;
  for (size_t i = first; i < candidate.Lanes.size(); ++i) ties += is_nearest(i) ? 1 : 0;
  choice.Ok = true;
  if (ties == 1) {
    choice.Lane = candidate.Lanes[first];
    choice.Difference = nearest;
    return choice;
  }
  // With no junction after this one nothing separates the tied lanes: the first wins and
  // Difference stays 0, though Nearest is set.
  if (at + 1 >= candidates_.size()) {
    choice.Lane = candidate.Lanes[first];
    return choice;
  }
  // A tie: the lane that leads nearest to the pre-lanes of the following
  // junction wins, the first one on ties.
  map::Lane* best = nullptr;
  int best_next = 0;
  for (size_t i = first; i < candidate.Lanes.size(); ++i) {
    if (!is_nearest(i)) continue;
    map::Lane* junction_lane = candidate.Lanes[i];
    Result<map::Lane*> next = junction_lane->UniqueSuccessor();
    if (!next.ok() || *next == nullptr) {
      if (lane == nullptr) return JunctionChoice{};
      RouteLog().Fatal("VehicleRoute: juncLane {} has no successor: err={}", junction_lane->ID(),
                       next.ok() ? "none or several" : next.error());
    }
    // If two tied lanes lead to offsets 0 and 1 and the next pre-lanes sit at 2 and 3, the
    // differences are 2 and 1, so the second lane wins with Difference 1.
    const int d = NearestPreLaneDifference(candidates_[at + 1], (*next)->OffsetInRoad());
    if (best == nullptr || std::abs(d) < std::abs(best_next)) {
      best = junction_lane;
      best_next = d;
    }
  }
  choice.Lane = best;
  choice.Difference = best_next;
  return choice;
}

const JunctionChoice* VehicleRoute::FindChoice(const JunctionCandidate& candidate,
                                               int offset) const {
  if (offset < 0 || static_cast<uint32_t>(offset) >= candidate.NumChoices) return nullptr;
  const JunctionChoice& choice = choices_[candidate.ChoicesBegin + offset];
  return choice.Ok ? &choice : nullptr;
}

std::pair<map::Lane*, int> VehicleRoute::GetJunctionLaneByPreLane(const map::Lane* lane,
                                                                  size_t index) const {
  const int offset = lane->OffsetInRoad();
  // The inline copy describes only the next junction, hence index 0. The sign test comes before
  // the cast, which would turn a negative offset into a huge number.
  if (index == 0 && next_.Exists && offset >= 0 &&
      static_cast<uint32_t>(offset) < next_.NumChoices && next_.Choices[offset].Ok) {
    return {next_.Choices[offset].Lane, next_.Choices[offset].Difference};
  }
  const size_t at = candidate_index_ + index;
  if (at >= candidates_.size()) return {nullptr, 0};
  if (const JunctionChoice* choice = FindChoice(candidates_[at], offset)) {
    return {choice->Lane, choice->Difference};
  }
  // Not worked out in advance: the lanes have a fault, reported from here.
  const JunctionChoice choice = Choose(at, offset, lane);
  return {choice.Lane, choice.Difference};
}

LaneChangeScan VehicleRoute::GetLCScan(const map::Lane* lane, double s, double /*v*/) const {
  if (!at_road_) RouteLog().Fatal("VehicleRoute: not at road");
  if (road_ == nullptr || lane->ParentRoad() != road_) {
    RouteLog().Fatal("VehicleRoute: curLane {} is not in road {}. route={}", lane->ID(),
                     road_index_ < roads_.size() ? roads_[road_index_]->ID() : -1, String());
  }
  LaneChangeScan scan;
  const int offset = lane->OffsetInRoad();
  // On the last road the target is the end lane's offset: from offset 2 to an end at 0 the answer
  // is left by 2. No distance test applies, so the move is wanted from anywhere on the road.
  if (!next_.Exists) {
    const int end_offset = end_offset_ >= 0 ? end_offset_ : end_.Lane->OffsetInRoad();
    if (end_offset == offset) {
      scan.InCandidate = true;
    } else if (end_offset < offset) {
      scan.Side = 0;
      scan.Count = offset - end_offset;
    } else {
      scan.Side = 1;
      scan.Count = end_offset - offset;
    }
    return scan;
  }
  // A change is demanded only before a signalled junction, outside the pre-lane range, and when
  // less than 12 times the limit or 50, whichever is more, remains: 120 for a limit of 10, 50 for
  // a limit of 4. The min and max cover pre-lanes listed in either direction.
  const int first = next_.FirstPreOffset;
  const int last = next_.LastPreOffset;
  // The lane's limit is read only when the offsets leave a change to decide.
  if (next_.HasTrafficLight &&
      (offset < std::min(first, last) || offset > std::max(first, last)) &&
      lane->Length() - s < std::max(12 * lane->MaxV(), 50.0)) {
    const double limit = lane->MaxV();
    const JunctionCandidate& candidate = candidates_[candidate_index_];
    const JunctionChoice* choice = FindChoice(candidate, offset);
    const int d = choice != nullptr ? choice->Nearest : NearestPreLaneDifference(candidate, offset);
    scan.Side = d > 0 ? 1 : 0;
    scan.Count = std::abs(d);
    scan.DeltaLCDistance = std::clamp(3 * limit, 10.0, 30.0);
    return scan;
  }
  scan.InCandidate = true;
  // At offset 2 with pre-lanes from 1 to 3 this gives one lane on each side. A lane outside the
  // range also arrives here while no change is demanded, and one count is then negative.
  scan.Neighbors[0] = offset - first;
  scan.Neighbors[1] = last - offset;
  return scan;
}

// Each successful call crosses one boundary. From road 0 and candidate 0 on a road, the first
// gives road 1, candidate 0 in the junction, the second road 1, candidate 1 on the road. The scan
// must precede the index change because it requires `lane` to lie on road_.
map::Lane* VehicleRoute::Next(const map::Lane* lane, double s, double v) {
  if (at_road_) {
    if (candidate_index_ >= candidates_.size()) return nullptr;
    const LaneChangeScan scan = GetLCScan(lane, s, v);
    const JunctionCandidate& candidate = candidates_[candidate_index_];
    map::Lane* next = nullptr;
    if (scan.InCandidate) {
      next = GetJunctionLaneByPreLane(lane, 0).first;
    } else {
      // A vehicle still outside the group takes the group's lane on its own side: the first when
      // it should have moved right, the last when left.
      next = scan.Side == 1 ? candidate.Lanes.front() : candidate.Lanes.back();
    }
    SetRoadIndex(road_index_ + 1);
    at_road_ = false;
    return next;
  }
  Result<map::Lane*> next = lane->UniqueSuccessor();
  if (!next.ok() || *next == nullptr) {
    RouteLog().Fatal("VehicleRoute: lane {} has bad successor: err={}, route={}", lane->ID(),
                     next.ok() ? "none or several" : next.error(), String());
  }
  SetCandidateIndex(candidate_index_ + 1);
  at_road_ = true;
  return *next;
}

// The clamp keeps subspan within bounds. The span views the route's own vector, so accepting
// another journey can invalidate it.
std::span<map::Road* const> VehicleRoute::Roads() const {
  return std::span<map::Road* const>(roads_).subspan(std::min(road_index_, roads_.size()));
}

std::span<const JunctionCandidate> VehicleRoute::Candidates() const {
  return std::span<const JunctionCandidate>(candidates_)
      .subspan(std::min(candidate_index_, candidates_.size()));
}

// Inside a junction the list starts with the road being entered. The estimate is the accepted one,
// not reduced for roads already driven, and the type is driving even after a taxi journey.
pb::Journey VehicleRoute::ToPb() const {
  pb::Journey journey;
  journey.set_type(pb::JOURNEY_TYPE_DRIVING);
  pb::DrivingJourneyBody* body = journey.mutable_driving();
  for (const map::Road* road : Roads()) body->add_road_ids(road->ID());
  body->set_eta(eta_);
  return journey;
}

std::string VehicleRoute::String() const {
  std::string roads = "[";
  for (const map::Road* road : Roads()) {
    if (roads.size() > 1) roads += ' ';
    roads += std::to_string(road->ID());
  }
  roads += ']';
  std::string groups = "[";
  for (const JunctionCandidate& candidate : Candidates()) {
    if (groups.size() > 1) groups += ' ';
    groups += fmt::format("JunctionCandidate{{id: {}}}", candidate.Junction->ID());
  }
  groups += ']';
  return fmt::format(
      "VehicleRoute<person={}>{{Start: {}, End: {}, AtRoad: {}, Roads: {}, JuncLaneGroups: {}, "
      "Eta: {}, EtaFreeFlow: {}}}",
      person_id_, ToString(start_), ToString(end_), at_road_, roads, groups, eta_, eta_free_flow_);
}

}  // namespace veloria::person
