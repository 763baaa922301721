#ifndef VELORIA_PERSON_PEDESTRIAN_ORCA_H_
#define VELORIA_PERSON_PEDESTRIAN_ORCA_H_

// Collision avoidance between walkers by optimal reciprocal collision
// avoidance (van den Berg, Guy, Lin and Manocha, "Reciprocal n-body collision
// avoidance"): each sub-step every disc picks the velocity nearest to its
// preferred one, no faster than its top speed, that keeps it clear of its
// nearest neighbours for the time horizon, assuming each of them takes half
// of the avoiding. Where that cannot be had (a crowd too dense, discs
// already overlapping), it picks the velocity that overlaps least.
//
// Usage per sub-step: `Step(agents, dt)`. It builds the grids over the
// agents' current positions (counting sorts, a few per cent of the
// sub-step: cheaper than keeping an older index and searching it with a
// margin for the moves since, which would also have to read the moved
// positions from the agents), then computes every new velocity from that
// snapshot and moves each agent by `AddV`. Every agent reads its
// neighbours from the snapshot (Jacobi style), so the result does not
// depend on the agents' order, the chunking, the thread count or the grid
// cells' sizes: it is the same to the bit.
//
// The box query answers over the last build, that is the positions at the
// start of the last `Step`; call `Build` after the last sub-step to query
// where the agents ended.
//
// Vehicle discs (`is_vehicle_disc`) are obstacles that keep their position
// and velocity through the sub-steps (the car moves by its own model; a
// velocity worked out for the disc would be thrown away), and a walker does
// all the avoiding of a vehicle disc itself: the car will not do its half,
// so a shared half-plane would leave half the avoiding undone. For the same
// reason a walker keeps clear of vehicle discs first: when its constraints
// cannot all be met, it spreads the overlap over the other walkers only
// (over all, when the vehicle discs' alone cannot be met).
//
// Agents' radii and top speeds are finite and not negative; positions are
// within 1e8 m of the origin.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "person/pedestrian/orca_agent.h"

namespace veloria::person {

struct OrcaOptions {
  // Seconds ahead a velocity must stay collision-free.
  double time_horizon = 2.0;
  // Discs farther than this are not neighbours. Two walkers can only collide
  // within the horizon if they are closer than their closing speed times
  // the horizon plus their radii: walkers hurrying over a crossing reach
  // 2.7 m/s, so two of them meeting head-on close at 5.4 m/s, 10.8 m in
  // 2 s, plus 0.6 m of radii.
  // In a crowd the search stops at the `max_neighbors`-th nearest long
  // before this, so the range costs only where walkers are few.
  double neighbor_range = 12.0;
  // The nearest this many discs in range constrain a walker. Ten covers the
  // first ring around a walker in a dense crowd (six touching discs) and
  // the next few behind them; more adds cost (search and constraints) for
  // discs that the nearer ones shield anyway.
  int max_neighbors = 10;
  // Side of a fine grid cell; 0: chosen from the discs' density at the
  // build before (as the median disc sees it in its coarse cell), so that
  // the 3 x 3 fine cells around a walker hold about 36 discs, its ten
  // nearest usually among them: 2 m at one walker per square metre, 4 m at
  // one per 4 (each the fastest of those measured in bench/orca_bench.cc).
  // The neighbours found are the same whatever the sizes.
  double cell_size = 0;
  // Side of a coarse grid cell, where the search goes on when the fine
  // cells around a walker do not hold all its nearest (walkers few
  // around): the range, so that the 3 x 3 coarse cells around a walker
  // cover it.
  double coarse_cell_size = 12.0;
};

// A disc as the last build saw it.
struct OrcaDisc {
  Vec2 p;
  Vec2 v;
  double r = 0;
  int32_t index = 0;  // into the agents given to the build
  int32_t vehicle = 0;
};

// A neighbour found by the search: squared distance, place in the grid's
// snapshot, index of the agent.
struct OrcaNeighbor {
  double d2;
  int32_t slot;
  int32_t index;
};

// Uniform grids over the discs, hashed by cell so that discs spread over a
// whole city cost memory by their number, not by the city's area: fine
// cells for the first look around an agent, coarse ones for the search
// beyond where discs are few. Each keeps its discs cell by cell (in the
// agents' order within a cell).
class DiscGrid {
 public:
  // Discs must lie within 1e8 m of the origin; cell sizes are at least
  // 0.1 m, or, for the fine one, 0: chosen from the discs' density at the
  // build before (2 m at the first). The parts of the build that read the
  // agents or write the grids' copies run in parallel chunks (the agents'
  // lines are mostly in the caches of the threads that moved them).
  void Build(std::span<const OrcaAgent> agents, double cell_size, double coarse_cell_size);

  // The nearest at most k discs other than agent `self` (-1: none) that
  // are closer than `range` to `at`, nearest first (ties by agent index),
  // into out (room for k). Returns how many.
  int Nearest(Vec2 at, int32_t self, int k, double range, OrcaNeighbor* out) const;

  // Calls f(agent index) for each disc whose centre lies in the box (edges
  // included), in an unspecified but fixed order.
  template <typename F>
  void ForEachInBox(double min_x, double min_y, double max_x, double max_y, F&& f) const {
    if (discs_.empty() || !(min_x <= max_x) || !(min_y <= max_y)) return;
    auto visit = [&](uint32_t begin, uint32_t end) {
      for (uint32_t k = begin; k < end; ++k) {
        const OrcaDisc& d = discs_[k];
        if (d.p.x >= min_x && d.p.x <= max_x && d.p.y >= min_y && d.p.y <= max_y) f(d.index);
      }
    };
    const Level& g = fine_;
    const int64_t x0 = g.CellOf(min_x), x1 = g.CellOf(max_x);
    const int64_t y0 = g.CellOf(min_y), y1 = g.CellOf(max_y);
    // A box over more cells than are occupied: walk the occupied ones.
    if (double(x1 - x0 + 1) * double(y1 - y0 + 1) > double(g.cells)) {
      for (uint32_t c = 0; c < g.cells; ++c) {
        const Slot& s = g.slots[g.cell_slot[c]];
        visit(s.begin, s.end);
      }
      return;
    }
    for (int64_t cy = y0; cy <= y1; ++cy) {
      for (int64_t cx = x0; cx <= x1; ++cx) {
        if (const Slot* s = g.Find(cx, cy)) visit(s->begin, s->end);
      }
    }
  }

  // The discs in the fine grid's order (OrcaNeighbor::slot indexes them).
  std::span<const OrcaDisc> discs() const { return discs_; }
  double cell_size() const { return fine_.cell; }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t begin = 0;
    uint32_t end = 0;  // 0: empty slot (an occupied cell has end > begin)
  };

  // One grid: a hash table from cell to the range of its discs in the
  // grid's order.
  struct Level {
    // Cell coordinates stay well inside int32, so that the rings around a
    // cell do not wrap: discs are within kFarthest of the origin and cells
    // at least kSmallestCell wide, and queries beyond see the outermost
    // cells.
    static constexpr double kFarthest = 1e8;
    static constexpr double kSmallestCell = 0.1;
    static constexpr double kCellLimit = double(1 << 30);

    double cell = 1;
    double inv_cell = 1;
    int shift = 60;
    size_t mask = 0;
    int bit_shift = 58;
    uint32_t cells = 0;
    std::vector<Slot> slots;
    std::vector<uint32_t> cell_slot;  // per cell: its slot
    // A bit per hash value, 16 times as many as discs, set for the occupied
    // cells' values: most empty cells are known by a bit in a table small
    // enough for the first-level cache, without a look into the slots
    // (where discs are few, most cells a search visits are empty).
    std::vector<uint64_t> occupied;

    static uint64_t Key(int64_t cx, int64_t cy) {
      return uint64_t(uint32_t(int32_t(cx))) << 32 | uint32_t(int32_t(cy));
    }
    static uint64_t Mix(uint64_t key) { return key * 0x9E3779B97F4A7C15ull; }
    size_t Hash(uint64_t key) const { return size_t(Mix(key) >> shift); }
    bool MayHold(uint64_t key) const {
      const uint64_t bit = Mix(key) >> bit_shift;
      return (occupied[bit >> 6] >> (bit & 63)) & 1;
    }
    static bool InReach(Vec2 p) {
      return std::fabs(p.x) <= kFarthest && std::fabs(p.y) <= kFarthest;
    }
    int64_t CellOf(double x) const {
      const double c = std::clamp(x * inv_cell, -kCellLimit, kCellLimit);
      const auto i = int64_t(c);
      return i - (double(i) > c);
    }
    const Slot* Find(int64_t cx, int64_t cy) const {
      const uint64_t key = Key(cx, cy);
      if (!MayHold(key)) return nullptr;
      for (size_t h = Hash(key);; h = (h + 1) & mask) {
        const Slot& s = slots[h];
        if (s.end == 0) return nullptr;
        if (s.key == key) return &s;
      }
    }
    // Cells of the given size for n discs (none in them yet).
    void Reset(double size, size_t n);
    uint64_t KeyOf(Vec2 p) const { return Key(CellOf(p.x), CellOf(p.y)); }
    // Sorts the discs into their cells (keys[i]: of disc i's): place[i] is
    // disc i's place in the grid's order. `cell_of` and `cursor` are
    // scratch.
    void Sort(std::span<const uint64_t> keys, std::vector<uint32_t>& cell_of,
              std::vector<uint32_t>& cursor, std::vector<uint32_t>& place);
    // The number of discs in the cell of the median disc.
    uint32_t MedianCellCount(size_t discs) const;
  };

  Level fine_;
  Level coarse_;
  // In the fine grid's order: the discs, and their positions apart (the
  // first look reads only these); by agent: its place there.
  std::vector<OrcaDisc> discs_;
  std::vector<Vec2> at_;
  std::vector<uint32_t> slot_of_;
  // In the coarse grid's order: positions and places in the fine order.
  std::vector<Vec2> coarse_at_;
  std::vector<uint32_t> coarse_slot_;
  // The fine cells' size the last build chose (used for the next one).
  double chosen_cell_ = 2;
  // Scratch of the build.
  std::vector<uint64_t> fine_key_;
  std::vector<uint64_t> coarse_key_;
  std::vector<uint32_t> cell_of_;
  std::vector<uint32_t> cursor_;
  std::vector<uint32_t> coarse_cell_of_;
  std::vector<uint32_t> coarse_cursor_;
  std::vector<uint32_t> coarse_place_;
};

// A half-plane of allowed velocities: those left of the line through
// `point` along the unit vector `dir`.
struct OrcaLine {
  Vec2 point;
  Vec2 dir;
};

class OrcaSolver {
 public:
  explicit OrcaSolver(const OrcaOptions& options = {});
  ~OrcaSolver();

  const OrcaOptions& options() const { return options_; }
  void SetNeighborRange(double metres) { options_.neighbor_range = metres; }
  void SetMaxNeighbors(int count);

  // Builds the grids over the agents' positions (for the box query; `Step`
  // builds its own).
  void Build(std::span<const OrcaAgent> agents);

  // One sub-step of dt seconds: new velocities from the positions and
  // velocities at its start, then every agent moves by AddV(new, dt).
  void Step(std::span<OrcaAgent> agents, double dt);

  // Calls f(agent index) for each agent whose centre was inside the box
  // (edges included) at the last build, the index into the agents given to
  // it; in an unspecified but fixed order.
  template <typename F>
  void ForEachAgentInBox(double min_x, double min_y, double max_x, double max_y,
                         F&& f) const {
    grid_.ForEachInBox(min_x, min_y, max_x, max_y, f);
  }

  const DiscGrid& grid() const { return grid_; }

 private:
  struct Scratch;
  Vec2 NewVelocity(const OrcaAgent& agent, int32_t index, double dt, Scratch& scratch) const;

  OrcaOptions options_;
  DiscGrid grid_;
  std::vector<Scratch> scratch_;  // one per chunk of the parallel loop
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PEDESTRIAN_ORCA_H_
