// Collision avoidance between walkers (person/pedestrian/orca.h): one
// sub-step keeps a pair clear for the horizon (walkers sharing the
// avoiding, a walker doing all of it against a vehicle disc); walkers
// crossing each other's paths reach their goals without overlapping and
// without speeding; crowds that cannot be kept apart get finite velocities
// that part them; the result is the same to the bit on any number of
// threads and with any cell sizes; and the neighbour search and the box
// query find exactly what a look at every disc finds.

#include "person/pedestrian/orca.h"

#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/parallel.h"
#include "base/random_engine.h"

namespace veloria::person {
namespace {

constexpr double kDt = 0.1;
constexpr double kWalk = 1.34;

OrcaAgent Walker(double x, double y, double speed = kWalk, double r = 0.3) {
  OrcaAgent a;
  a.r = r;
  a.s = speed;
  a.p = {x, y};
  return a;
}

// Preferred velocity: straight at the goal at the walker's top speed,
// slowing so as to stop on it.
void AimAt(OrcaAgent& a, Vec2 goal) {
  const Vec2 d = goal - a.p;
  const double l = Length(d);
  const double want = std::min(a.s, l / kDt);
  a.t = l > 0 ? d * (want / l) : Vec2{};
}

struct Outcome {
  int steps = 0;           // sub-steps until every walker was within 5 cm of its goal
  double overlap = 0;      // the deepest overlap of two discs after any sub-step
  double over_speed = 0;   // the most any velocity exceeded its agent's top speed
};

// Closest approach of two discs from p1 and p2 moving at v1 and v2 for
// `seconds`, less the sum of their radii (negative: they overlap).
double Clearance(const OrcaAgent& a, Vec2 va, const OrcaAgent& b, Vec2 vb, double seconds) {
  const Vec2 p = b.p - a.p;
  const Vec2 v = vb - va;
  const double v2 = SquareLength(v);
  const double t = v2 > 0 ? std::clamp(-Dot(p, v) / v2, 0.0, seconds) : 0.0;
  return Length(p + v * t) - a.r - b.r;
}

// One sub-step's velocities keep each pair clear for the whole horizon
// (the time-horizon guarantee of the method): walkers share the avoiding,
// against a vehicle disc (which keeps its own velocity) the walker does it
// all.
TEST(OrcaTest, OneSubStepClearsThePairForTheHorizon) {
  auto heading = [](OrcaAgent a, Vec2 v) {
    a.t = v;
    a.v = v;
    return a;
  };
  OrcaAgent car = Walker(0, 0, 25.0 / 18, 1.2);
  car.is_vehicle_disc = true;
  OrcaAgent coming = Walker(4, 0.5, 25.0 / 18, 1.2);
  coming.is_vehicle_disc = true;
  coming.v = {-1.3, 0};
  struct Case {
    const char* name;
    OrcaAgent a, b;
  } cases[] = {
      {"walkers head-on", heading(Walker(-2, 0), {1.34, 0}), heading(Walker(2, 0), {-1.34, 0})},
      {"walkers crossing", heading(Walker(-2, 0), {1.34, 0}),
       heading(Walker(0, -2.2, 1.6), {0, 1.6})},
      {"a walker at a standing vehicle disc", heading(Walker(-3.5, 0.3), {1.34, 0}), car},
      {"a walker and a vehicle disc coming at it", heading(Walker(-1, 0), {1.34, 0}), coming},
  };
  for (const Case& c : cases) {
    ASSERT_LT(Clearance(c.a, c.a.v, c.b, c.b.v, 2.0), 0) << c.name << ": no conflict to avoid";
    std::vector<OrcaAgent> agents = {c.a, c.b};
    OrcaSolver solver;
    solver.Step(agents, kDt);
    // The caller discards a vehicle disc's new velocity: its car goes on.
    const Vec2 vb = c.b.is_vehicle_disc ? c.b.v : agents[1].v;
    EXPECT_GE(Clearance(c.a, agents[0].v, c.b, vb, 2.0), -1e-9) << c.name;
  }
}

// Walks the agents towards their goals (vehicle discs keep still: the
// caller puts them back where their car is after every sub-step).
Outcome WalkToGoals(std::vector<OrcaAgent> agents, const std::vector<Vec2>& goals, int max_steps) {
  OrcaSolver solver;
  Outcome run;
  const std::vector<OrcaAgent> start = agents;
  for (run.steps = 0; run.steps < max_steps; ++run.steps) {
    bool arrived = true;
    for (size_t i = 0; i < agents.size(); ++i) {
      if (agents[i].is_vehicle_disc) continue;
      AimAt(agents[i], goals[i]);
      arrived = arrived && Length(goals[i] - agents[i].p) < 0.05;
    }
    if (arrived) break;
    solver.Step(agents, kDt);
    for (size_t i = 0; i < agents.size(); ++i) {
      const OrcaAgent& a = agents[i];
      run.over_speed = std::max(run.over_speed, Length(a.v) - a.s);
      for (size_t j = i + 1; j < agents.size(); ++j) {
        run.overlap = std::max(run.overlap, a.r + agents[j].r - Length(agents[j].p - a.p));
      }
    }
    for (size_t i = 0; i < agents.size(); ++i) {
      if (agents[i].is_vehicle_disc) agents[i] = start[i];
    }
  }
  return run;
}

struct Scene {
  std::string name;
  std::vector<OrcaAgent> agents;
  std::vector<Vec2> goals;
  double overlap_tolerance;
  int max_steps;
};

// Two blocks of rows x cols walkers, 0.8 m apart, that walk through each
// other head-on along x to goals 2 m apart beyond (the front ones to the
// far ones, so that nobody has to squeeze between walkers already standing
// on their goals: ORCA lets a walker into a gap narrower than itself only
// as fast as the gap's walkers give way, which is slow). Where the blocks
// meet not every constraint can be met, and the least overlap the walkers
// can manage is a few centimetres.
Scene Corridor(int rows, int cols) {
  Scene scene{"two blocks of walkers head-on", {}, {}, 0.05, 300};
  for (int side = 0; side < 2; ++side) {
    const double sign = side == 0 ? 1 : -1;
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        const double y = i - (rows - 1) / 2.0;
        scene.agents.push_back(Walker(-sign * (7 + 0.8 * j), 0.8 * y));
        scene.goals.push_back({sign * (10 + 2.0 * (cols - 1 - j)), 2.0 * y});
      }
    }
  }
  return scene;
}

// Walkers evenly on a circle, each to the opposite point: all meet in the
// middle at once.
Scene Circle(int count, double radius) {
  Scene scene{"walkers across a circle", {}, {}, 0.01, 600};
  for (int i = 0; i < count; ++i) {
    const double angle = 2 * std::numbers::pi * i / count;
    const Vec2 p{radius * std::cos(angle), radius * std::sin(angle)};
    scene.agents.push_back(Walker(p.x, p.y));
    scene.goals.push_back(-p);
  }
  return scene;
}

TEST(OrcaTest, WalkersReachTheirGoalsWithoutOverlapOrSpeeding) {
  OrcaAgent car = Walker(0, 0, 25.0 / 18, 1.2);
  car.is_vehicle_disc = true;
  std::vector<Scene> scenes = {
      {"two walkers head-on", {Walker(-5, 0), Walker(5, 0)}, {{5, 0}, {-5, 0}}, 1e-9, 200},
      {"two walkers of different sizes and speeds at right angles",
       {Walker(-5, 0, 1.8, 0.25), Walker(0, -5, 1.0, 0.4)}, {{5, 0}, {0, 5}}, 1e-9, 200},
      // The car does not yield; the walker must do all the avoiding.
      {"a walker past a standing vehicle disc in its way",
       {Walker(-6, 0), car}, {{6, 0}, car.p}, 1e-9, 200},
      Corridor(4, 5),
      Circle(24, 8),
  };
  for (const Scene& scene : scenes) {
    const Outcome run = WalkToGoals(scene.agents, scene.goals, scene.max_steps);
    EXPECT_LT(run.steps, scene.max_steps) << scene.name << ": not all arrived";
    EXPECT_LE(run.overlap, scene.overlap_tolerance) << scene.name;
    EXPECT_LE(run.over_speed, 1e-12) << scene.name;
  }
}

TEST(OrcaTest, WalkersThatCannotAllBeKeptApartGetFiniteVelocitiesThatPartThem) {
  Engine engine(EntitySeed(0, 11));
  std::vector<OrcaAgent> heap;  // 30 walkers within 0.4 m of a point
  for (int i = 0; i < 30; ++i) {
    heap.push_back(Walker(0.8 * engine.Float64() - 0.4, 0.8 * engine.Float64() - 0.4));
  }
  OrcaAgent car = Walker(0.5, 0, 25.0 / 18, 1.0);
  car.is_vehicle_disc = true;
  struct Case {
    const char* name;
    std::vector<OrcaAgent> agents;
  } cases[] = {
      {"two walkers on one spot", {Walker(3, 4), Walker(3, 4)}},
      {"a heap of walkers", heap},
      {"a walker inside a vehicle disc", {Walker(0, 0), car}},
  };
  for (Case& c : cases) {
    OrcaSolver solver;
    std::vector<OrcaAgent>& agents = c.agents;
    const std::vector<OrcaAgent> start = agents;
    double overlap = 0;
    for (int step = 0; step < 200; ++step) {
      for (OrcaAgent& a : agents) a.t = {};
      solver.Step(agents, kDt);
      for (size_t i = 0; i < agents.size(); ++i) {
        if (agents[i].is_vehicle_disc) agents[i] = start[i];  // the car stays where it is
      }
      overlap = 0;
      for (size_t i = 0; i < agents.size(); ++i) {
        const OrcaAgent& a = agents[i];
        ASSERT_TRUE(std::isfinite(a.v.x) && std::isfinite(a.v.y)) << c.name << " step " << step;
        ASSERT_LE(Length(a.v), a.s * (1 + 1e-12)) << c.name << " step " << step;
        for (size_t j = i + 1; j < agents.size(); ++j) {
          overlap = std::max(overlap, a.r + agents[j].r - Length(agents[j].p - a.p));
        }
      }
    }
    EXPECT_LE(overlap, 1e-6) << c.name << ": still overlapping after 20 s";
  }
}

// A crowd at about one walker per square metre heading for random goals.
std::vector<OrcaAgent> Crowd(int count, double side, uint64_t seed) {
  Engine engine(EntitySeed(0, int64_t(seed)));
  std::vector<OrcaAgent> agents;
  for (int i = 0; i < count; ++i) {
    OrcaAgent a = Walker(side * engine.Float64(), side * engine.Float64());
    a.is_vehicle_disc = i % 97 == 0;
    if (!a.is_vehicle_disc) AimAt(a, {side * engine.Float64(), side * engine.Float64()});
    agents.push_back(a);
  }
  return agents;
}

TEST(OrcaTest, SameResultToTheBitOnAnyNumberOfThreadsAndCellSizes) {
  const std::vector<OrcaAgent> start = Crowd(3000, 55, 3);
  const int cpus = NumCpu();
  auto run = [&](const std::function<void()>& set_up, OrcaOptions options = {}) {
    set_up();
    std::vector<OrcaAgent> agents = start;
    OrcaSolver solver(options);
    for (int step = 0; step < 20; ++step) solver.Step(agents, kDt);
    SetNoParallel(false);
    SetNumCpu(cpus);
    return agents;
  };
  const std::vector<OrcaAgent> serial = run([] { SetNoParallel(true); });
  const std::vector<OrcaAgent> two = run([] { SetNumCpu(2); });
  const std::vector<OrcaAgent> seven_chunks = run([] { SetNumCpu(7); });
  const std::vector<OrcaAgent> other_cells =
      run([] {}, OrcaOptions{.cell_size = 3.7, .coarse_cell_size = 5});
  std::vector<OrcaAgent> one_thread;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one_thread = run([] {});
  }
  auto same = [](const std::vector<OrcaAgent>& a, const std::vector<OrcaAgent>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!(a[i].p == b[i].p && a[i].v == b[i].v && a[i].v_sum == b[i].v_sum)) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(serial, two));
  EXPECT_TRUE(same(serial, seven_chunks));
  EXPECT_TRUE(same(serial, one_thread));
  EXPECT_TRUE(same(serial, other_cells));
  EXPECT_FALSE(same(serial, start)) << "nobody moved";
}

// Clustered discs with repeated positions (ties in distance).
std::vector<OrcaAgent> Clusters(uint64_t seed) {
  Engine engine(EntitySeed(0, int64_t(seed)));
  std::vector<OrcaAgent> agents;
  for (int c = 0; c < 12; ++c) {
    const Vec2 centre{400 * engine.Float64() - 200, 400 * engine.Float64() - 200};
    const double spread = 1 + 15 * engine.Float64();
    for (int i = 0; i < 60; ++i) {
      agents.push_back(Walker(centre.x + spread * (engine.Float64() - 0.5),
                              centre.y + spread * (engine.Float64() - 0.5)));
      if (i % 7 == 0) agents.push_back(agents.back());
    }
  }
  return agents;
}

TEST(OrcaTest, NeighbourSearchFindsTheNearestInRangeTiesByIndex) {
  const std::vector<OrcaAgent> agents = Clusters(5);
  struct Case {
    int k;
    double range;
    double cell, coarse_cell;
  } cases[] = {{10, 12, 0, 12},  {10, 12, 2, 6}, {10, 12, 0.5, 0.5}, {10, 3, 7, 20},
               {1, 12, 2, 6},    {40, 30, 2, 6}, {10, 1e-3, 2, 6},   {10, 12, 0.2, 1},
               {10, 12, 0.2, 12}};
  std::vector<OrcaNeighbor> found;
  for (const Case& c : cases) {
    DiscGrid grid;
    grid.Build(agents, c.cell, c.coarse_cell);
    found.resize(size_t(c.k));
    for (size_t i = 0; i < agents.size(); ++i) {
      std::vector<std::pair<double, int32_t>> want;
      for (size_t j = 0; j < agents.size(); ++j) {
        const double d2 = SquareLength(agents[j].p - agents[i].p);
        if (j != i && d2 < c.range * c.range) want.push_back({d2, int32_t(j)});
      }
      std::sort(want.begin(), want.end());
      want.resize(std::min(want.size(), size_t(c.k)));
      const int m = grid.Nearest(agents[i].p, int32_t(i), c.k, c.range, found.data());
      std::vector<std::pair<double, int32_t>> got;
      for (int n = 0; n < m; ++n) got.push_back({found[n].d2, found[n].index});
      ASSERT_EQ(got, want) << "agent " << i << ", k " << c.k << ", range " << c.range
                           << ", cells " << c.cell << " and " << c.coarse_cell;
    }
  }
}

TEST(OrcaTest, BoxQueryFindsExactlyTheDiscsInside) {
  std::vector<OrcaAgent> agents = Clusters(9);
  agents.push_back(Walker(10, -20));  // on the edge of the first box
  OrcaSolver solver;
  solver.Build(agents);
  struct Box {
    double min_x, min_y, max_x, max_y;
  } boxes[] = {
      {10, -20, 30, 0},          // a disc on its corner
      {-150, -205, 205, 100},    // wide
      {-1e6, -1e6, 1e6, 1e6},    // far more cells than discs
      {-0.5, -0.5, 0.5, 0.5},    // small
      {5, 5, 4, 6},              // inverted: nothing
  };
  for (const Box& b : boxes) {
    std::vector<int32_t> want;
    for (size_t i = 0; i < agents.size(); ++i) {
      const Vec2 p = agents[i].p;
      if (p.x >= b.min_x && p.x <= b.max_x && p.y >= b.min_y && p.y <= b.max_y) {
        want.push_back(int32_t(i));
      }
    }
    std::vector<int32_t> got;
    solver.ForEachAgentInBox(b.min_x, b.min_y, b.max_x, b.max_y,
                             [&](int32_t i) { got.push_back(i); });
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << b.min_x << " " << b.min_y << " " << b.max_x << " " << b.max_y;
  }
}

}  // namespace
}  // namespace veloria::person
