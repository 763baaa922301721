#ifndef VELORIA_PERSON_PEDESTRIAN_COLLISION_AVOIDANCE_H_
#define VELORIA_PERSON_PEDESTRIAN_COLLISION_AVOIDANCE_H_

// The collision-avoidance pass of a step, run by the person manager before
// any person moves (only with `control.enable_collision_avoidance`): every
// walker contributes its disc and every driver the discs of its vehicle
// (walking_agents.h); the discs take N = ⌊max(10 · DT, 1)⌋ sub-steps of
// DT / N seconds of the solver (orca.h); each walker's velocity for the
// step is its mean velocity over them, which its update then walks with.
//
// The discs' final positions stay indexed for the rest of the update phase:
// vehicles look there for the walkers and vehicles around the place they
// move to (vehicle/collision.h). The index is only read then.
//
// Agents are made in parallel, chunk by chunk, and joined in the order of
// the persons given, so that the pass is the same at any thread count.

#include <cstdint>
#include <span>
#include <vector>

#include "person/pedestrian/orca.h"
#include "person/pedestrian/orca_agent.h"

namespace veloria::person {

class Person;

class CollisionAvoidance {
 public:
  // The number of sub-steps of a step of `dt` seconds.
  static int SubSteps(double dt);

  // Runs the pass over the persons of `groups` (each person at most once
  // over all of them; those neither walking nor driving bring nothing).
  void Run(std::span<const std::span<Person* const>> groups, double dt);

  // Calls f(person) for each disc whose centre lies in the box at the end
  // of the last pass (a vehicle once per disc).
  template <typename F>
  void ForEachPersonInBox(double min_x, double min_y, double max_x, double max_y, F&& f) const {
    solver_.ForEachAgentInBox(min_x, min_y, max_x, max_y,
                              [&](int32_t i) { f(*owners_[static_cast<size_t>(i)]); });
  }

  size_t AgentCount() const { return agents_.size(); }
  size_t WalkerCount() const { return walkers_; }

 private:
  struct ChunkAgents {
    std::vector<OrcaAgent> agents;
    std::vector<Person*> owners;
  };
  OrcaSolver solver_;
  std::vector<OrcaAgent> agents_;
  std::vector<Person*> owners_;  // by agent
  size_t walkers_ = 0;
  std::vector<ChunkAgents> chunks_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PEDESTRIAN_COLLISION_AVOIDANCE_H_
