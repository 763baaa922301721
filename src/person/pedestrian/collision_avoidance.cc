/*
 * Gathers the walkers and drivers of a step into one flat list of discs, lets the solver move the
 * walkers and writes each one's velocity back to its person. `agents_` and `owners_` run in
 * parallel: entry i of one belongs to entry i of the other. Both stay filled after `Run`, because
 * box queries turn the solver's indices into persons through `owners_`.
 */
#include "person/pedestrian/collision_avoidance.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"
#include "person/pedestrian/walking_agents.h"
#include "person/person.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;

// Persons per chunk of the agents' construction: drivers' discs are cheap,
// walkers draw from their engines and project onto their lanes.
constexpr size_t kPersonsPerChunk = 512;

}  // namespace

int CollisionAvoidance::SubSteps(double dt) {
  // A `dt` of 0.25 gives 2 sub-steps; 0.05 still gives 1, so `Run` never divides by zero.
  return static_cast<int>(std::floor(std::max(10 * dt, 1.0)));
}

void CollisionAvoidance::Run(std::span<const std::span<Person* const>> groups, double dt) {
  size_t n = 0;
  for (std::span<Person* const> group : groups) n += group.size();
  // The persons of all groups as one range of places.
  auto person_at = [&](size_t place) {
    // With groups of 3 and 5 persons, place 4 is the second group's index 1.
    for (std::span<Person* const> group : groups) {
      if (place < group.size()) return group[place];
      place -= group.size();
    }
    return static_cast<Person*>(nullptr);
  };
  const ParallelConfig config = ChunksOfAbout(n, kPersonsPerChunk);
  const size_t used = ParallelChunkCount(n, config);
  // Never shrinks, so buffers are reused; entries from `used` on may hold an earlier pass's agents
  // and must not be joined.
  chunks_.resize(std::max(chunks_.size(), used));
  ParallelForChunks(
      n,
      [&](size_t chunk, size_t begin, size_t end) {
        ChunkAgents& out = chunks_[chunk];
        out.agents.clear();
        out.owners.clear();
        for (size_t place = begin; place < end; ++place) {
          Person* p = person_at(place);
          const pb::Status status = p->runtime.Status;
          if (status == pb::STATUS_WALKING && p->runtime.Lane != nullptr &&
              p->route().Pedestrian().Current() != nullptr) {
            out.agents.push_back(BeforeOrcaUpdatePedestrian(*p));
            out.owners.push_back(p);
          } else if (status == pb::STATUS_DRIVING) {
            // A driver may add several discs, so its owner entry is repeated once per disc added.
            const size_t before = out.agents.size();
            NewOrcaAgentsByVehicle(*p, out.agents);
            out.owners.insert(out.owners.end(), out.agents.size() - before, p);
          }
        }
      },
      config);
  agents_.clear();
  owners_.clear();
  walkers_ = 0;
  for (size_t c = 0; c < used && n > 0; ++c) {
    const ChunkAgents& chunk = chunks_[c];
    agents_.insert(agents_.end(), chunk.agents.begin(), chunk.agents.end());
    owners_.insert(owners_.end(), chunk.owners.begin(), chunk.owners.end());
  }
  for (const OrcaAgent& agent : agents_) walkers_ += agent.is_vehicle_disc ? 0 : 1;
  if (walkers_ == 0) {
    // Nobody walks: the vehicles' discs only need indexing.
    solver_.Build(agents_);
    return;
  }
  const int steps = SubSteps(dt);
  for (int i = 0; i < steps; ++i) solver_.Step(agents_, dt / steps);
  // `Step` indexes the discs before it moves them, so without this last build the index would lag
  // one sub-step behind.
  solver_.Build(agents_);
  // Each walker's velocity for the step: its displacement over the step.
  for (size_t i = 0; i < agents_.size(); ++i) {
    const OrcaAgent& agent = agents_[i];
    if (agent.is_vehicle_disc) continue;
    owners_[i]->pedestrian.OrcaV =
        geometry::Point{agent.v_sum.x / dt, agent.v_sum.y / dt, 0};
  }
}

}  // namespace veloria::person
