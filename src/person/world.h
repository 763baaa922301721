#ifndef VELORIA_PERSON_WORLD_H_
#define VELORIA_PERSON_WORLD_H_

// What every person sees of the city around it: the task context (clock,
// configuration, projector), the road network of the day, the router and
// the trip log. The person manager owns one and hands it to each person.

#include "core/task_context.h"
#include "map/road_network.h"
#include "person/trip_record.h"
#include "routing/route_request.h"

namespace veloria::person {

class CollisionAvoidance;

struct World {
  const core::ITaskContext* ctx = nullptr;
  map::RoadNetwork* network = nullptr;
  routing::IRouter* router = nullptr;
  // Null when the trip log is off.
  ITripLog* trip_log = nullptr;
  // The discs of walkers and vehicles of this step, for the vehicles'
  // collision test; null without collision avoidance.
  const CollisionAvoidance* collision_avoidance = nullptr;

  map::LaneManager& lanes() const { return network->lanes(); }
  map::RoadManager& roads() const { return network->roads(); }
  map::JunctionManager& junctions() const { return network->junctions(); }
  map::AoiManager& aois() const { return network->aois(); }
  map::SublineManager& sublines() const { return network->sublines(); }
  double now() const { return ctx->clock().T; }
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_WORLD_H_
