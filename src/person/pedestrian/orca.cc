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
#include <numbers>

#include <tbb/parallel_invoke.h>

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
// The same for the build's loops, whose work per agent is a few stores.
constexpr size_t kBuildChunk = 2048;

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

void DiscGrid::Level::Reset(double size, size_t n) {
  cell = size;
  inv_cell = 1 / size;
  size_t table = 16;
  int bits = 4;
  while (table < 2 * n) {
    table *= 2;
    ++bits;
  }
  shift = 64 - bits;
  mask = table - 1;
  bit_shift = shift - 3;  // 8 bits per slot, 16 per disc
  if (slots.size() == table) {
    // Empty again the slots the last build used (fewer than the table's).
    for (uint32_t c = 0; c < cells; ++c) slots[cell_slot[c]] = Slot{};
    std::fill(occupied.begin(), occupied.end(), 0);
  } else {
    slots.assign(table, Slot{});
    occupied.assign(table / 8, 0);
  }
  if (cell_slot.size() < n) cell_slot.resize(n);
  cells = 0;
}

void DiscGrid::Level::Sort(std::span<const uint64_t> keys, std::vector<uint32_t>& cell_of,
                           std::vector<uint32_t>& cursor, std::vector<uint32_t>& place) {
  const size_t n = keys.size();
  // Find or add each disc's cell, counting its discs (while sorting, a
  // slot's begin is its cell's number and end 1).
  cells = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = keys[i];
    size_t h = Hash(key);
    for (;; h = (h + 1) & mask) {
      Slot& s = slots[h];
      if (s.end == 0) {
        s.key = key;
        s.begin = cells;
        s.end = 1;
        const uint64_t bit = Mix(key) >> bit_shift;
        occupied[bit >> 6] |= uint64_t{1} << (bit & 63);
        cell_slot[cells] = uint32_t(h);
        cursor[cells] = 0;
        ++cells;
        break;
      }
      if (s.key == key) break;
    }
    const uint32_t c = slots[h].begin;
    cell_of[i] = c;
    ++cursor[c];
  }
  uint32_t start = 0;
  for (uint32_t c = 0; c < cells; ++c) {
    Slot& s = slots[cell_slot[c]];
    const uint32_t count = cursor[c];
    s.begin = start;
    s.end = start + count;
    cursor[c] = start;
    start += count;
  }
  for (size_t i = 0; i < n; ++i) place[i] = cursor[cell_of[i]]++;
}

uint32_t DiscGrid::Level::MedianCellCount(size_t discs) const {
  // Counts of 1024 or more (7 discs per square metre in 12 m cells) are
  // lumped together.
  constexpr uint32_t kCounts = 1024;
  uint64_t by_count[kCounts] = {};
  for (uint32_t c = 0; c < cells; ++c) {
    const Slot& s = slots[cell_slot[c]];
    const uint32_t count = s.end - s.begin;
    by_count[std::min(count, kCounts - 1)] += count;
  }
  uint64_t seen = 0;
  for (uint32_t count = 1; count < kCounts; ++count) {
    seen += by_count[count];
    if (2 * seen >= discs) return count;
  }
  return kCounts - 1;
}

void DiscGrid::Build(std::span<const OrcaAgent> agents, double cell_size,
                     double coarse_cell_size) {
  if (!(coarse_cell_size >= Level::kSmallestCell) ||
      !(cell_size == 0 || cell_size >= Level::kSmallestCell)) {
    Panicf("orca grid: cell sizes {} and {} m (at least {} m, or 0 for the fine one)",
           cell_size, coarse_cell_size, Level::kSmallestCell);
  }
  const size_t n = agents.size();
  if (n >= (size_t{1} << 31)) Panicf("orca grid: {} agents are too many", n);
  if (cell_of_.size() < n) {
    fine_key_.resize(n);
    coarse_key_.resize(n);
    cell_of_.resize(n);
    cursor_.resize(n);
    coarse_cell_of_.resize(n);
    coarse_cursor_.resize(n);
    coarse_place_.resize(n);
  }
  discs_.resize(n);
  at_.resize(n);
  slot_of_.resize(n);
  coarse_at_.resize(n);
  coarse_slot_.resize(n);
  fine_.Reset(cell_size > 0 ? cell_size : chosen_cell_, n);
  coarse_.Reset(coarse_cell_size, n);
  const ParallelConfig config = ChunksOfAbout(n, kBuildChunk);
  ParallelForChunks(
      n,
      [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          const Vec2 p = agents[i].p;
          if (!Level::InReach(p)) {
            Panicf("orca grid: agent {} (owner {}) is at ({}, {}), not within {} m of the origin",
                   i, agents[i].owner, p.x, p.y, Level::kFarthest);
          }
          fine_key_[i] = fine_.KeyOf(p);
          coarse_key_[i] = coarse_.KeyOf(p);
        }
      },
      config);
  // The two sorts, one on each of two threads when there are.
  auto sort_coarse = [&] {
    coarse_.Sort(std::span(coarse_key_).first(n), coarse_cell_of_, coarse_cursor_, coarse_place_);
  };
  auto sort_fine = [&] { fine_.Sort(std::span(fine_key_).first(n), cell_of_, cursor_, slot_of_); };
  if (LoopThreads() > 1) {
    tbb::parallel_invoke(sort_coarse, sort_fine);
  } else {
    sort_coarse();
    sort_fine();
  }
  // The copies, each thread reading the agents of its chunk (their lines
  // mostly in its cache since it moved them: filling the copies place by
  // place instead, reading the agents in the grid's order, measured slower).
  ParallelForChunks(
      n,
      [&](size_t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          const OrcaAgent& a = agents[i];
          const uint32_t slot = slot_of_[i];
          discs_[slot] = OrcaDisc{a.p, a.v, a.r, int32_t(i), a.is_vehicle_disc ? 1 : 0};
          at_[slot] = a.p;
          const uint32_t place = coarse_place_[i];
          coarse_at_[place] = a.p;
          coarse_slot_[place] = slot;
        }
      },
      config);
  // The next build's fine cells: about 4 discs per cell where the median
  // disc is.
  constexpr double kDiscsPerCell = 4;
  const double density =
      double(std::max<uint32_t>(coarse_.MedianCellCount(n), 1)) / (coarse_.cell * coarse_.cell);
  chosen_cell_ =
      std::clamp(std::sqrt(kDiscsPerCell / density), 1.0, std::max(1.0, coarse_.cell / 2));
}

namespace {

// Candidates a look at the fine cells around an agent gathers at most
// (about 36 in the 3 x 3 cells, 100 in the 5 x 5, where the discs are as
// dense as the cells are sized for), and a look at the coarse cells within
// the range. More, and the search goes ring by ring through the coarse
// cells.
constexpr int kFirstLook = 160;
constexpr int kSecondLook = 480;
// Buckets of squared distance that a look sorts its candidates into.
constexpr int kBuckets = 32;

inline bool Before(const OrcaNeighbor& a, const OrcaNeighbor& b) {
  return a.d2 < b.d2 || (a.d2 == b.d2 && a.index < b.index);
}

// Candidates of one look: squared distance, place in the fine order, and
// bucket (kBuckets: none, out of range or the agent itself).
template <int kCapacity>
struct Look {
  double d2[kCapacity];
  int32_t slot[kCapacity];
  uint8_t bucket[kCapacity];
  int count[kBuckets + 1];
  int n = 0;
  OrcaNeighbor sorted[kCapacity + 1];

  // The bucket of d2 given `scale` (buckets per unit of squared distance),
  // or kBuckets when `beyond`. Written so that the compiler needs no branch:
  // a data-dependent branch here would be mispredicted every few
  // candidates. d2 * scale is bounded: candidates lie near the agent.
  static int BucketOf(double d2, double scale, bool beyond) {
    const int64_t near = std::min<int64_t>(int64_t(d2 * scale), kBuckets - 1);
    return int(std::max<int64_t>(near, kBuckets * int64_t(beyond)));
  }

  // The k nearest of the candidates into out, nearest first (ties by agent
  // index): the buckets up to the one holding the k-th are sorted by
  // counting, then by insertion (which finds them nearly in order).
  int Pick(int k, const OrcaDisc* discs, OrcaNeighbor* out) {
    int start[kBuckets + 1];
    int kept = 0;
    int last = 0;
    for (; last < kBuckets; ++last) {
      start[last] = kept;
      kept += count[last];
      if (kept >= k) break;
    }
    if (last == kBuckets) --last;
    start[last + 1] = kCapacity;  // a bin for the rest
    for (int i = 0; i < n; ++i) {
      const int b = std::min<int>(bucket[i], last + 1);
      const int to = start[b];
      start[b] += b <= last;
      sorted[to].d2 = d2[i];
      sorted[to].slot = slot[i];
    }
    for (int i = 0; i < kept; ++i) sorted[i].index = discs[sorted[i].slot].index;
    for (int i = 1; i < kept; ++i) {
      const OrcaNeighbor x = sorted[i];
      int j = i;
      for (; j > 0 && Before(x, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
      sorted[j] = x;
    }
    const int m = std::min(kept, k);
    for (int i = 0; i < m; ++i) out[i] = sorted[i];
    return m;
  }
};

}  // namespace

int DiscGrid::Nearest(Vec2 at, int32_t self, int k, double range, OrcaNeighbor* out) const {
  const Level& g = fine_;
  if (discs_.empty() || k <= 0 || !(range > 0)) return 0;
  if (!g.InReach(at)) return 0;  // beyond the reach of any disc
  const double range2 = range * range;
  // The agent's own place, skipped (none when self is not an agent).
  const uint32_t own = self >= 0 && size_t(self) < slot_of_.size() ? slot_of_[self] : ~0u;
  int m = 0;
  double bound = range2;  // the k-th distance once k are found

  // A look, almost without a branch per candidate: every disc in range in
  // the square of (2 reach + 1)^2 fine cells around the agent's. Returns
  // the discs seen (-1: too many to look at so), and whether the rest of
  // the plane is farther than the k-th of those in range.
  const int64_t cx = g.CellOf(at.x);
  const int64_t cy = g.CellOf(at.y);
  bool done = false;
  auto look_fine = [&](int64_t reach) {
    const Slot* block[25];
    int cells = 0;
    int total = 0;
    for (int64_t y = cy - reach; y <= cy + reach; ++y) {
      for (int64_t x = cx - reach; x <= cx + reach; ++x) {
        const Slot* s = g.Find(x, y);
        if (s == nullptr) continue;
        block[cells++] = s;
        total += int(s->end - s->begin);
      }
    }
    if (total > kFirstLook) return -1;
    Look<kFirstLook> look;
    // Buckets over [0, 2.5 times where the k-th would be if the block's
    // discs were spread evenly).
    const double side = double(2 * reach + 1) * g.cell;
    const double expected = double(k) * side * side / (std::numbers::pi * std::max(total, 1));
    const double scale = kBuckets / (2.5 * expected);
    std::fill(look.count, look.count + kBuckets + 1, 0);
    for (int b = 0; b < cells; ++b) {
      for (uint32_t j = block[b]->begin; j < block[b]->end; ++j) {
        const double ex = at_[j].x - at.x;
        const double ey = at_[j].y - at.y;
        const double d2 = ex * ex + ey * ey;
        const int bucket = look.BucketOf(d2, scale, (d2 >= range2) | (j == own));
        look.d2[look.n] = d2;
        look.slot[look.n] = int32_t(j);
        look.bucket[look.n] = uint8_t(bucket);
        ++look.count[bucket];
        ++look.n;
      }
    }
    m = look.Pick(k, discs_.data(), out);
    bound = m == k ? out[k - 1].d2 : range2;
    const double outside = std::min(std::min(at.x - double(cx - reach) * g.cell,
                                             double(cx + reach + 1) * g.cell - at.x),
                                    std::min(at.y - double(cy - reach) * g.cell,
                                             double(cy + reach + 1) * g.cell - at.y));
    const double o2 = outside * outside;
    done = o2 > bound || (o2 == bound && m < k);
    return total;
  };
  // The 3 x 3 fine cells; then, when the discs there are dense enough that
  // the k-th is likely within the 5 x 5 around, those.
  const int first = look_fine(1);
  if (done) return m;
  if (first >= 0) {
    const double side = 3 * g.cell;
    const double likely =
        std::sqrt(double(k) * side * side / (std::numbers::pi * std::max(first, 1)));
    if (likely < 2 * g.cell && look_fine(2) >= 0 && done) return m;
  }

  // Second look, the same way: every disc in range in the coarse cells
  // that the range reaches, when they are few (walkers thin on the ground).
  const Level& c = coarse_;
  const int64_t kx = c.CellOf(at.x);
  const int64_t ky = c.CellOf(at.y);
  const int64_t reach = int64_t(std::ceil(range * c.inv_cell));
  if (reach <= 3) {
    const Slot* block[49];
    int cells = 0;
    int total = 0;
    for (int64_t y = ky - reach; y <= ky + reach; ++y) {
      const double bottom = double(y) * c.cell;
      const double dy = std::max(0.0, std::max(bottom - at.y, at.y - (bottom + c.cell)));
      for (int64_t x = kx - reach; x <= kx + reach; ++x) {
        const double left = double(x) * c.cell;
        const double dx = std::max(0.0, std::max(left - at.x, at.x - (left + c.cell)));
        if (dx * dx + dy * dy >= range2) continue;
        const Slot* s = c.Find(x, y);
        if (s == nullptr) continue;
        block[cells++] = s;
        total += int(s->end - s->begin);
      }
    }
    if (total <= kSecondLook) {
      Look<kSecondLook> look;
      for (int b = 0; b < cells; ++b) {
        for (uint32_t jj = block[b]->begin; jj < block[b]->end; ++jj) {
          const double ex = coarse_at_[jj].x - at.x;
          const double ey = coarse_at_[jj].y - at.y;
          const double d2 = ex * ex + ey * ey;
          const uint32_t j = coarse_slot_[jj];
          look.d2[look.n] = d2;
          look.slot[look.n] = int32_t(j);
          look.n += (d2 < range2) & (j != own);
        }
      }
      // Buckets over [0, 2.5 times where the k-th would be if the discs in
      // range were spread evenly over it).
      const double expected = range2 * k / std::max(look.n, 1);
      const double scale = kBuckets / (2.5 * expected);
      std::fill(look.count, look.count + kBuckets + 1, 0);
      for (int i = 0; i < look.n; ++i) {
        const int b = look.BucketOf(look.d2[i], scale, false);
        look.bucket[i] = uint8_t(b);
        ++look.count[b];
      }
      return look.Pick(k, discs_.data(), out);
    }
  }

  // Otherwise ring by ring through the coarse cells, each candidate put in
  // its place among the nearest so far (the first look's ones come again,
  // and are known by their index), until the rest of the plane is farther
  // than the k-th neighbour or the range.
  for (int64_t r = 0;; ++r) {
    if (r > 0) {
      const double outside = std::min(std::min(at.x - double(kx - r + 1) * c.cell,
                                               double(kx + r) * c.cell - at.x),
                                      std::min(at.y - double(ky - r + 1) * c.cell,
                                               double(ky + r) * c.cell - at.y));
      const double o2 = outside * outside;
      if (o2 > bound || (o2 == bound && m < k)) break;
    }
    for (int64_t y = ky - r; y <= ky + r; ++y) {
      // The ring's top and bottom rows whole, its sides' two cells between.
      const int64_t step = (y == ky - r || y == ky + r) ? 1 : 2 * r;
      const double bottom = double(y) * c.cell;
      const double dy = std::max(0.0, std::max(bottom - at.y, at.y - (bottom + c.cell)));
      for (int64_t x = kx - r; x <= kx + r; x += std::max<int64_t>(step, 1)) {
        const double left = double(x) * c.cell;
        const double dx = std::max(0.0, std::max(left - at.x, at.x - (left + c.cell)));
        if (dx * dx + dy * dy > bound) continue;
        const Slot* s = c.Find(x, y);
        if (s == nullptr) continue;
        for (uint32_t jj = s->begin; jj < s->end; ++jj) {
          const double ex = coarse_at_[jj].x - at.x;
          const double ey = coarse_at_[jj].y - at.y;
          const double d2 = ex * ex + ey * ey;
          if (d2 > bound) continue;
          const uint32_t j = coarse_slot_[jj];
          if (j == own) continue;
          const OrcaNeighbor candidate{d2, int32_t(j), discs_[j].index};
          if (m == k ? !Before(candidate, out[k - 1]) : d2 == range2) continue;
          int pos = m < k ? m : k - 1;
          int to = pos;
          while (to > 0 && Before(candidate, out[to - 1])) --to;
          if (to > 0 && out[to - 1].index == candidate.index) continue;  // known already
          for (; pos > to; --pos) out[pos] = out[pos - 1];
          out[to] = candidate;
          if (m < k) ++m;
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
  if (!(options.time_horizon > 0)) {
    Panicf("orca: time horizon {} s is not positive", options.time_horizon);
  }
  SetMaxNeighbors(options.max_neighbors);
}

OrcaSolver::~OrcaSolver() = default;

void OrcaSolver::SetMaxNeighbors(int count) {
  if (count < 0) Panicf("orca: max neighbours {} is negative", count);
  options_.max_neighbors = count;
}

void OrcaSolver::Build(std::span<const OrcaAgent> agents) {
  grid_.Build(agents, options_.cell_size, options_.coarse_cell_size);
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
  const int n = found;
  // A walker's lines from vehicle discs are all its own to keep, and come
  // first (kept exactly when the program is infeasible).
  int hard = 0;
  for (int k = 0; k < n; ++k) {
    const OrcaDisc& b = discs[near[k].slot];
    const bool from_vehicle = b.vehicle && !a.is_vehicle_disc;
    lines[k] = Constraint(a, self, b, inv_tau, inv_dt, from_vehicle ? 1.0 : 0.5);
    hard += from_vehicle;
  }
  if (hard > 0) {
    // Vehicle discs' lines to the front, each part in its order (by way of
    // the least-overlap program's scratch, not in use yet).
    OrcaLine* sorted = scratch.projected.data();
    int to_hard = 0;
    int to_soft = hard;
    for (int k = 0; k < n; ++k) {
      sorted[discs[near[k].slot].vehicle ? to_hard++ : to_soft++] = lines[k];
    }
    std::copy(sorted, sorted + n, lines);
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
      // Vehicle discs stand where their cars are: the cars move by their
      // own model, and a velocity worked out for a disc would be thrown
      // away (in a town where drivers outnumber walkers, most of the work).
      if (a.is_vehicle_disc) continue;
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
