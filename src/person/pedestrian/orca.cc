#include "person/pedestrian/orca.h"

// The velocity of one walker is the solution of a small linear program:
//
// - Each neighbour B gives a half-plane of velocities for walker A. The
//   velocities of A relative to B that collide within the horizon tau form
//   the velocity obstacle, a cone from the origin around the disc of radius
//   (rA + rB) / tau centred at (pB - pA) / tau, cut off by that disc. Let u
//   be the shortest vector from the relative velocity to the obstacle's
//   boundary and n the boundary's outward normal there; A takes its share of
//   u (half, or all against a vehicle disc) and keeps to the side of the
//   line through vA + share * u, normal to n, away from the obstacle. Discs
//   already overlapping use the sub-step instead of tau: the relative
//   velocity that parts them within one sub-step. On the cut-off arc and
//   for overlapping discs n is turned a little (kKeepRight), so that
//   walkers exactly head-on pass each other.
// - The neighbours: the nearest max_neighbors discs within the range, from a
//   hashed uniform grid rebuilt every sub-step (DiscGrid::Nearest).
// - The program: the velocity in every half-plane and within the top speed
//   that is nearest to the preferred velocity. The half-planes are added one
//   by one; while the optimum so far satisfies the next one it stays,
//   otherwise the new optimum lies on the new line, a one-dimensional
//   program over the earlier lines (SolveOnLine).
// - When no velocity satisfies every half-plane (a dense crowd, discs
//   already overlapping), the program moves to three dimensions: velocity
//   and the largest distance d by which it violates any half-plane, with d
//   minimised. It is solved by the same incremental idea: whenever a
//   half-plane is violated by more than the current d, the optimum moves to
//   where that violation equals the other ones', which is a two-dimensional
//   program over the lines where two violations are equal, maximising the
//   distance into the violated half-plane (SolveLeastOverlap).
//
// Lines live in the velocity plane, each a point and a unit direction; the
// allowed side is the left one.

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/panic.h"
#include "base/parallel.h"
#include "base/parallel_parts.h"

namespace veloria::person {

namespace {

// Lines closer to parallel than this are treated as parallel.
constexpr double kParallel = 1e-5;

// Two walkers exactly head-on (walkers on a lane's centre line, say) see
// the nearest point of each other's velocity obstacle straight ahead, on
// the cut-off arc: each slows down by as much as the other and they stop
// face to face, however long they wait. So the arc's normal (which points
// back at the walker) is turned counter-clockwise by a small angle, which
// moves each of them to its right. The half-plane stays tangent to the
// obstacle (at another point of its boundary), and stays reciprocal: the
// other walker's view is this one's turned by half a circle, and a turn
// commutes with that. (Measured: 0.05 to 0.2 rad all let two blocks of 20
// walkers pass through each other; without it two walkers never pass.)
constexpr double kKeepRight = 0.1;  // radians
const double kKeepRightCos = std::cos(kKeepRight);
const double kKeepRightSin = std::sin(kKeepRight);

inline Vec2 KeepRight(Vec2 n) {
  return Vec2{n.x * kKeepRightCos - n.y * kKeepRightSin, n.x * kKeepRightSin + n.y * kKeepRightCos};
}

// Agents per chunk of the parallel loop: enough chunks for the pool to even
// out crowded and empty stretches, few enough that taking one is cheap.
constexpr size_t kAgentsPerChunk = 256;

// How far `v` lies on the forbidden (right) side of the line; negative when
// allowed.
inline double Violation(const OrcaLine& line, Vec2 v) { return Det(line.dir, line.point - v); }

// The best velocity on line i within the speed disc and left of lines
// [0, i): nearest to `opt`, or, with `along`, farthest in the direction opt.
// False when there is none.
bool SolveOnLine(const OrcaLine* __restrict lines, int i, double speed, Vec2 opt, bool along,
                 Vec2* __restrict result) {
  const OrcaLine li = lines[i];
  const double dot = Dot(li.point, li.dir);
  const double disc = dot * dot + speed * speed - SquareLength(li.point);
  if (disc < 0) return false;  // the line misses the speed disc
  const double root = std::sqrt(disc);
  double lo = -dot - root;
  double hi = -dot + root;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (int j = 0; j < i; ++j) {
    const OrcaLine& lj = lines[j];
    const double denom = Det(li.dir, lj.dir);
    const double numer = Det(lj.dir, li.point - lj.point);
    if (std::fabs(denom) <= kParallel) {
      if (numer < 0) return false;  // parallel, and line i lies on j's forbidden side
      continue;
    }
    // Line j bounds t from above or from below (chosen without a branch: which
    // one it is varies from line to line).
    const double t = numer / denom;
    const bool upper = denom >= 0;
    hi = std::min(hi, upper ? t : kInf);
    lo = std::max(lo, upper ? -kInf : t);
    if (lo > hi) return false;
  }
  double t;
  if (along) {
    t = Dot(opt, li.dir) > 0 ? hi : lo;
  } else {
    t = std::clamp(Dot(li.dir, opt - li.point), lo, hi);
  }
  *result = li.point + li.dir * t;
  return true;
}

// The velocity within the speed disc and left of every line that is nearest
// to `opt` (or farthest along the unit vector opt, with `along`). Returns n,
// or the first line that could not be met, with `result` the optimum of the
// lines before it.
int SolvePlane(const OrcaLine* __restrict lines, int n, double speed, Vec2 opt, bool along,
               Vec2* __restrict result) {
  Vec2 v;
  if (along) {
    v = opt * speed;
  } else if (SquareLength(opt) > speed * speed) {
    v = opt * (speed / Length(opt));
  } else {
    v = opt;
  }
  int i = 0;
  for (; i < n; ++i) {
    if (Violation(lines[i], v) > 0 && !SolveOnLine(lines, i, speed, opt, along, &v)) break;
  }
  *result = v;
  return i;
}

// For lines that cannot all be met: the velocity whose largest violation of
// lines [hard, n) is least, meeting lines [0, hard) exactly. `result` meets
// lines [0, begin) on entry. `projected` has room for n lines.
void SolveLeastOverlap(const OrcaLine* lines, int n, int hard, int begin, double speed,
                       OrcaLine* projected, Vec2& result) {
  double worst = 0;
  for (int i = begin; i < n; ++i) {
    const OrcaLine& li = lines[i];
    if (Violation(li, result) <= worst) continue;
    // Lines where the violation of j equals that of i: the optimum may not
    // violate j more than i.
    int m = 0;
    for (int j = 0; j < hard; ++j) projected[m++] = lines[j];
    for (int j = hard; j < i; ++j) {
      const OrcaLine& lj = lines[j];
      OrcaLine line;
      const double det = Det(li.dir, lj.dir);
      if (std::fabs(det) <= kParallel) {
        if (Dot(li.dir, lj.dir) > 0) continue;  // same direction: meeting i meets j
        line.point = (li.point + lj.point) * 0.5;
      } else {
        line.point = li.point + li.dir * (Det(lj.dir, li.point - lj.point) / det);
      }
      const Vec2 d = lj.dir - li.dir;
      line.dir = d * (1 / Length(d));
      projected[m++] = line;
    }
    // Farthest into line i's allowed side (its left normal); failing only
    // by rounding (the program is feasible in exact arithmetic), it keeps
    // the result it had.
    Vec2 v;
    if (SolvePlane(projected, m, speed, Vec2{-li.dir.y, li.dir.x}, true, &v) == m) result = v;
    worst = Violation(li, result);
  }
}

// The half-plane that disc b puts on the velocity of agent a (index self).
inline OrcaLine Constraint(const OrcaAgent& a, int32_t self, const OrcaDisc& b, double inv_tau,
                           double inv_dt, double share) {
  const Vec2 rel_p = b.p - a.p;
  const Vec2 rel_v = a.v - b.v;
  const double d2 = SquareLength(rel_p);
  const double rr = a.r + b.r;
  const double rr2 = rr * rr;
  OrcaLine line;
  Vec2 u;
  if (d2 > rr2) {
    // w: from the centre of the cut-off disc to the relative velocity.
    const Vec2 w = rel_v - rel_p * inv_tau;
    const double w2 = SquareLength(w);
    const double wp = Dot(w, rel_p);
    Vec2 n;  // the outward normal of the boundary where the half-plane touches
    bool arc = false;
    if (wp < 0 && wp * wp > rr2 * w2) {
      // Nearest the cut-off arc, normal w. Turned by kKeepRight (see there),
      // unless that takes it off the arc, onto a leg.
      n = KeepRight(w * (1 / std::sqrt(w2)));
      arc = Dot(n, rel_p) < -rr;
    } else {
      n = w;
    }
    if (arc) {
      // The boundary point with normal n is c + n (rr / tau), c the
      // arc's centre: u = n (n . (c - rel_v) + rr / tau).
      line.dir = Vec2{n.y, -n.x};
      u = n * (rr * inv_tau - Dot(w, n));
    } else {
      // Nearest a leg of the cone: the left one (rel_p turned left by the
      // cone's half-angle) when n lies left of rel_p, else the right one,
      // pointing back to the apex so that the allowed side is on the left.
      const double leg = std::sqrt(d2 - rr2);
      const double signed_leg = Det(rel_p, n) > 0 ? leg : -leg;
      line.dir = Vec2{rel_p.x * signed_leg - rel_p.y * rr, rel_p.x * rr + rel_p.y * signed_leg} *
                 (1 / d2);
      u = line.dir * Dot(rel_v, line.dir) - rel_v;
    }
  } else {
    // Overlapping: part within this sub-step, turned to the right too (two
    // walkers pressed together head-on would otherwise push each other
    // along for good).
    const Vec2 w = rel_v - rel_p * inv_dt;
    const double wl = Length(w);
    Vec2 n;
    if (wl > 0) {
      n = w * (1 / wl);
    } else if (d2 > 0) {
      n = rel_p * (-1 / std::sqrt(d2));  // straight away from b
    } else {
      n = Vec2{self < b.index ? -1.0 : 1.0, 0.0};  // same centre: the two go opposite ways
    }
    n = KeepRight(n);
    line.dir = Vec2{n.y, -n.x};
    u = n * (rr * inv_dt - Dot(w, n));
  }
  line.point = a.v + u * share;
  return line;
}

}  // namespace

void DiscGrid::Build(std::span<const OrcaAgent> agents, double cell_size) {
  if (!(cell_size > 0)) Panicf("orca grid: cell size {} is not positive", cell_size);
  const size_t n = agents.size();
  if (n >= (size_t{1} << 31)) Panicf("orca grid: {} agents are too many", n);
  cell_ = cell_size;
  inv_cell_ = 1 / cell_size;
  size_t table = 16;
  int bits = 4;
  while (table < 2 * n) {
    table *= 2;
    ++bits;
  }
  shift_ = 64 - bits;
  mask_ = table - 1;
  slots_.assign(table, Slot{});
  if (cell_of_.size() < n) {
    cell_of_.resize(n);
    cell_slot_.resize(n);
    cursor_.resize(n);
  }
  // Find or add each agent's cell, counting its discs (while building, a
  // slot's begin is its cell's number and end 1).
  uint32_t cells = 0;
  for (size_t i = 0; i < n; ++i) {
    const Vec2 p = agents[i].p;
    // Finite and within reach of the cells' numbers (2e9 m with 2 m cells).
    if (!(std::fabs(p.x) * inv_cell_ < kCellLimit) || !(std::fabs(p.y) * inv_cell_ < kCellLimit)) {
      Panicf("orca grid: agent {} (owner {}) is at ({}, {}), out of reach of cells of {} m", i,
             agents[i].owner, p.x, p.y, cell_size);
    }
    const uint64_t key = Key(CellOf(p.x), CellOf(p.y));
    size_t h = Hash(key);
    for (;; h = (h + 1) & mask_) {
      Slot& s = slots_[h];
      if (s.end == 0) {
        s.key = key;
        s.begin = cells;
        s.end = 1;
        cell_slot_[cells] = uint32_t(h);
        cursor_[cells] = 0;
        ++cells;
        break;
      }
      if (s.key == key) break;
    }
    const uint32_t c = slots_[h].begin;
    cell_of_[i] = c;
    ++cursor_[c];
  }
  cell_count_ = cells;
  uint32_t start = 0;
  for (uint32_t c = 0; c < cells; ++c) {
    Slot& s = slots_[cell_slot_[c]];
    const uint32_t count = cursor_[c];
    s.begin = start;
    s.end = start + count;
    cursor_[c] = start;
    start += count;
  }
  discs_.resize(n);
  at_.resize(n);
  slot_of_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const OrcaAgent& a = agents[i];
    const uint32_t slot = cursor_[cell_of_[i]]++;
    discs_[slot] = OrcaDisc{a.p, a.v, a.r, int32_t(i), a.is_vehicle_disc ? 1 : 0};
    at_[slot] = a.p;
    slot_of_[i] = slot;
  }
}

namespace {

// Candidates the first pass of the neighbour search gathers at most (the
// 3 x 3 cells around the agent: 36 at one walker per square metre in cells
// of 2 m); more, and the search goes ring by ring from the start.
constexpr int kGathered = 160;
// Buckets of squared distance that the first pass sorts its candidates into.
constexpr int kBuckets = 32;

inline bool Before(const OrcaNeighbor& a, const OrcaNeighbor& b) {
  return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index);
}

}  // namespace

int DiscGrid::Nearest(Vec2 at, int32_t self, int k, double range, OrcaNeighbor* out) const {
  if (discs_.empty() || k <= 0 || !(range > 0)) return 0;
  if (!(std::fabs(at.x) * inv_cell_ < kCellLimit) || !(std::fabs(at.y) * inv_cell_ < kCellLimit)) {
    return 0;  // beyond the reach of any disc
  }
  const double range2 = range * range;
  const int64_t cx = CellOf(at.x);
  const int64_t cy = CellOf(at.y);
  // The agent's own slot, skipped (none when self is not an agent).
  const uint32_t own = self >= 0 && size_t(self) < slot_of_.size() ? slot_of_[self] : ~0u;
  const Vec2* xy = at_.data();
  // First pass, almost without a branch per candidate: every disc in range
  // in the 3 x 3 cells around the agent, bucketed by squared distance; the
  // buckets up to the one holding the k-th are sorted, by counting, then by
  // insertion (which finds them nearly in order).
  const Slot* block[9];
  int total = 0;
  for (int b = 0; b < 9; ++b) {
    block[b] = Find(cx - 1 + b % 3, cy - 1 + b / 3);
    if (block[b] != nullptr) total += int(block[b]->end - block[b]->begin);
  }
  int m = 0;
  int64_t ring = 0;
  if (total <= kGathered) {
    // Buckets over [0, 2.5 times where the k-th would be if the block's
    // discs were spread evenly); bucket kBuckets holds the discs out of
    // range and the agent itself.
    const double expected = double(k) * 9 * cell_ * cell_ / (M_PI * std::max(total, 1));
    const double scale = kBuckets / (2.5 * expected);
    double d2s[kGathered];
    int32_t slots[kGathered];
    uint8_t buckets[kGathered];
    int count[kBuckets + 1] = {};
    int n = 0;
    for (const Slot* s : block) {
      if (s == nullptr) continue;
      for (uint32_t j = s->begin; j < s->end; ++j) {
        const double ex = xy[j].x - at.x;
        const double ey = xy[j].y - at.y;
        const double d2 = ex * ex + ey * ey;
        // Written so that the compiler needs no branch: a data-dependent
        // branch here would be mispredicted every few candidates.
        // (q is bounded: the disc lies in the block around the agent's cell.)
        const int64_t near = std::min<int64_t>(int64_t(d2 * scale), kBuckets - 1);
        const int64_t beyond = int64_t(d2 >= range2) | int64_t(j == own);
        const int b = int(std::max<int64_t>(near, kBuckets * beyond));
        d2s[n] = d2;
        slots[n] = int32_t(j);
        buckets[n] = uint8_t(b);
        ++count[b];
        ++n;
      }
    }
    // The buckets up to `last` hold the k nearest, `kept` candidates; the
    // rest go to a bin past them.
    int start[kBuckets + 1];
    int kept = 0;
    int last = 0;
    for (; last < kBuckets; ++last) {
      start[last] = kept;
      kept += count[last];
      if (kept >= k) break;
    }
    if (last == kBuckets) --last;
    start[last + 1] = kGathered;
    OrcaNeighbor sorted[kGathered + 1];
    for (int i = 0; i < n; ++i) {
      const int b = std::min<int>(buckets[i], last + 1);
      const int to = start[b];
      start[b] += b <= last;
      sorted[to].d2 = d2s[i];
      sorted[to].slot = slots[i];
    }
    for (int i = 0; i < kept; ++i) sorted[i].index = discs_[sorted[i].slot].index;
    for (int i = 1; i < kept; ++i) {
      const OrcaNeighbor x = sorted[i];
      int j = i;
      for (; j > 0 && Before(x, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
      sorted[j] = x;
    }
    m = std::min(kept, k);
    std::copy(sorted, sorted + m, out);
    ring = 2;
  }
  // Then ring by ring, each candidate put in its place among the nearest
  // so far, until the rest of the plane is farther than the k-th neighbour
  // or the range.
  double bound = m == k ? out[k - 1].d2 : range2;
  for (;; ++ring) {
    if (ring > 0) {
      const int64_t r = ring - 1;  // the rings scanned so far
      const double outside = std::min(std::min(at.x - double(cx - r) * cell_,
                                               double(cx + r + 1) * cell_ - at.x),
                                      std::min(at.y - double(cy - r) * cell_,
                                               double(cy + r + 1) * cell_ - at.y));
      const double o2 = outside * outside;
      if (o2 > bound || (o2 == bound && m < k)) break;
    }
    for (int64_t y = cy - ring; y <= cy + ring; ++y) {
      // The ring's top and bottom rows whole, its sides' two cells between.
      const int64_t step = (y == cy - ring || y == cy + ring) ? 1 : 2 * ring;
      const double bottom = double(y) * cell_;
      const double dy = std::max(0.0, std::max(bottom - at.y, at.y - (bottom + cell_)));
      for (int64_t x = cx - ring; x <= cx + ring; x += std::max<int64_t>(step, 1)) {
        const double left = double(x) * cell_;
        const double dx = std::max(0.0, std::max(left - at.x, at.x - (left + cell_)));
        if (dx * dx + dy * dy > bound) continue;
        const Slot* s = Find(x, y);
        if (s == nullptr) continue;
        for (uint32_t j = s->begin; j < s->end; ++j) {
          const double ex = xy[j].x - at.x;
          const double ey = xy[j].y - at.y;
          const double d2 = ex * ex + ey * ey;
          if (d2 > bound || j == own) continue;
          const OrcaNeighbor candidate{d2, int32_t(j), discs_[j].index};
          if (m == k ? !Before(candidate, out[k - 1]) : d2 == range2) continue;
          int pos = m < k ? m++ : k - 1;
          for (; pos > 0 && Before(candidate, out[pos - 1]); --pos) out[pos] = out[pos - 1];
          out[pos] = candidate;
          if (m == k) bound = out[k - 1].d2;
        }
      }
    }
  }
  return m;
}

struct OrcaSolver::Scratch {
  // Each list has spare room at its end, so that two chunks' lists never
  // share a cache line.
  static constexpr size_t kSpare = 8;
  std::vector<OrcaNeighbor> near;
  std::vector<OrcaLine> lines;
  std::vector<OrcaLine> projected;

  void Fit(int k) {
    const size_t size = size_t(k) + kSpare;
    if (near.size() < size) {
      near.resize(size);
      lines.resize(size);
      projected.resize(size);
    }
  }
};

OrcaSolver::OrcaSolver(const OrcaOptions& options) : options_(options) {
  SetMaxNeighbors(options.max_neighbors);
}

OrcaSolver::~OrcaSolver() = default;

void OrcaSolver::SetMaxNeighbors(int count) {
  if (count < 0) Panicf("orca: max neighbours {} is negative", count);
  options_.max_neighbors = count;
}

void OrcaSolver::Build(std::span<const OrcaAgent> agents) {
  grid_.Build(agents, options_.cell_size);
}

Vec2 OrcaSolver::NewVelocity(const OrcaAgent& a, int32_t self, double dt,
                             Scratch& scratch) const {
  OrcaNeighbor* near = scratch.near.data();
  const int found =
      grid_.Nearest(a.p, self, options_.max_neighbors, options_.neighbor_range, near);
  const std::span<const OrcaDisc> discs = grid_.discs();
  const double inv_tau = 1 / options_.time_horizon;
  const double inv_dt = 1 / dt;
  OrcaLine* lines = scratch.lines.data();
  int n = 0;
  // A walker's lines from vehicle discs come first (kept exactly when the
  // program is infeasible), and are all its own to keep.
  if (!a.is_vehicle_disc) {
    for (int k = 0; k < found; ++k) {
      const OrcaDisc& b = discs[near[k].slot];
      if (b.vehicle) lines[n++] = Constraint(a, self, b, inv_tau, inv_dt, 1.0);
    }
  }
  const int hard = n;
  for (int k = 0; k < found; ++k) {
    const OrcaDisc& b = discs[near[k].slot];
    if (a.is_vehicle_disc || !b.vehicle) lines[n++] = Constraint(a, self, b, inv_tau, inv_dt, 0.5);
  }
  Vec2 result;
  const int failed = SolvePlane(lines, n, a.s, a.t, false, &result);
  if (failed < n) {
    // Failing among the vehicle lines means they cannot all be met (already
    // overlapping a car, or squeezed between two): then none is kept exactly.
    SolveLeastOverlap(lines, n, failed >= hard ? hard : 0, failed, a.s, scratch.projected.data(),
                      result);
  }
  const double l2 = SquareLength(result);
  if (l2 > a.s * a.s) result = result * (a.s / std::sqrt(l2));  // rounding only
  return result;
}

void OrcaSolver::Step(std::span<OrcaAgent> agents, double dt) {
  if (!(dt > 0)) Panicf("orca: sub-step {} s is not positive", dt);
  Build(agents);
  const size_t n = agents.size();
  if (n == 0) return;
  auto run = [&](size_t chunk, size_t begin, size_t end) {
    Scratch& scratch = scratch_[chunk];
    for (size_t i = begin; i < end; ++i) {
      OrcaAgent& a = agents[i];
      a.AddV(NewVelocity(a, int32_t(i), dt, scratch), dt);
    }
  };
  const bool serial = LoopThreads() == 1;
  const ParallelConfig config = ChunksOfAbout(n, kAgentsPerChunk);
  const size_t chunks = serial ? 1 : ParallelChunkCount(n, config);
  if (scratch_.size() < chunks) scratch_.resize(chunks);
  for (size_t c = 0; c < chunks; ++c) scratch_[c].Fit(options_.max_neighbors);
  if (serial) {
    run(0, 0, n);
  } else {
    ParallelForChunks(n, run, config);
  }
}

}  // namespace veloria::person
