/*
 * Checks a seeded random engine: raw draws against fixed reference values, and derived draws
 * against a second engine, their range or their averages. Many tests run a twin from the same
 * seed, which shows both the values and how many raw draws a method uses, because one extra draw
 * would put the pair out of step. Seeds are fixed, so the single-threaded tests give the same
 * numbers in each run. The Safe variants are also drawn from several threads that share one
 * engine.
 */
#include "base/random_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <latch>
#include <limits>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veloria {
namespace {

// Reference draws come from an independent integer-arithmetic implementation
// of the generator: testdata/pcg_golden.py.

TEST(EngineTest, Uint64MatchesReference) {
  Engine engine(0);
  EXPECT_EQ(engine.Uint64(), 0xcbf98931523d4eefULL);
  EXPECT_EQ(engine.Uint64(), 0x4d98b91b8d356870ULL);
  EXPECT_EQ(engine.Uint64(), 0x01070196e695f8f1ULL);
  EXPECT_EQ(engine.Uint64(), 0x703ec840c59f4493ULL);
}

TEST(EngineTest, Uint64nMatchesReference) {
  struct Case {
    uint64_t seed;
    uint64_t n;
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {42, 10, {6, 4, 4, 1, 3, 4, 1, 9}},
      {42, 16, {10, 6, 12, 7, 5, 2, 11, 9}},
      // About half the raw draws lie above the largest multiple and are
      // drawn again: the first one here is.
      {0,
       (uint64_t{1} << 63) + 1,
       {0x4d98b91b8d356870, 0x01070196e695f8f1, 0x703ec840c59f4493,
        0x7d9fdef535ceb21a, 0x666feed42e1219a0, 0x5d3390eaedd907e2}},
  };
  // In the last case the engine starts from seed 0 as in the test above. Its first raw draw,
  // 0xcbf9..., is not below n and is skipped, so the list begins with the second draw there.
  for (const Case& c : cases) {
    Engine engine(c.seed);
    std::vector<uint64_t> drawn;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      drawn.push_back(engine.Uint64n(c.n));
    }
    EXPECT_EQ(drawn, c.expected) << "seed " << c.seed << " n " << c.n;
  }
}

TEST(EngineTest, Float64MatchesReference) {
  Engine engine(7);
  EXPECT_EQ(engine.Float64(), 0.5317111233591657);
  EXPECT_EQ(engine.Float64(), 0.43460524647065557);
  EXPECT_EQ(engine.Float64(), 0.11595330693057948);
}

TEST(EngineTest, Uint64nStaysInRange) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  Engine engine(99);
  for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{7},
                     uint64_t{1} << 20, (uint64_t{1} << 20) + 1,
                     (uint64_t{1} << 63) + 1, kMax}) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const uint64_t v = engine.Uint64n(n);
      ASSERT_LT(v, n) << "n " << n;
      seen.insert(v);
    }
    // 2000 draws are plenty to hit each of at most 7 values. For n near 2^20 about two repeats are
    // to be expected, so the bound of 1980 leaves room for them.
    if (n <= 7) {
      EXPECT_EQ(seen.size(), n) << "every value of [0, n) appears";
    } else {
      EXPECT_GT(seen.size(), 1980u) << "n " << n;
    }
  }
}

// An entity's seed is the base seed plus its id, wrapping at 2^64: 5 and -1 give 4, and the
// largest uint64 plus 2 gives 1. Two entities with the same id therefore share a stream, whatever
// their kind, as the person and the junction here do.
TEST(EngineTest, EntityStreams) {
  EXPECT_EQ(EntitySeed(5, -1), 4u);
  EXPECT_EQ(EntitySeed(std::numeric_limits<uint64_t>::max(), 2), 1u);

  Engine person7 = Engine::ForEntity(0, 7);
  Engine person8 = Engine::ForEntity(0, 8);
  Engine junction7 = Engine::ForEntity(0, 7);
  int differing = 0;
  for (int i = 0; i < 100; ++i) {
    const uint64_t a = person7.Uint64();
    ASSERT_EQ(a, junction7.Uint64()) << "draw " << i;
    differing += a != person8.Uint64();
  }
  EXPECT_EQ(differing, 100);

  // Moving an engine (entities in growing storage) keeps its stream going.
  Engine original(3);
  Engine twin(3);
  // One draw first, so that the moved state differs from a freshly seeded one; the twin makes the
  // same draw and serves as the reference.
  original.Uint64();
  twin.Uint64();
  std::vector<Engine> storage;
  storage.push_back(std::move(original));
  storage.emplace_back(4);  // may reallocate and move the first engine again
  EXPECT_EQ(storage[0].Uint64(), twin.Uint64());

  twin.Seed(3);
  EXPECT_EQ(twin.Uint64(), Engine(3).Uint64());
}

// The walk picks the first index whose running sum is greater than u times the total. For weights
// 1, 2, 1 and u = 0.75 the target is 3; the sums are 1, 3 and 4, so index 2 is picked. The
// comparison is strict, which keeps zero weights from being picked at u = 0. When no sum passes
// the target, as with zero or NaN totals, the result is the number of weights.
TEST(EngineTest, DiscreteWalk) {
  struct Case {
    std::vector<double> weights;
    double u;
    int expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{0, 0, 1}, 0.0, 2},    {{0, 0, 1}, 0.999, 2}, {{1, 1}, 0.0, 0},
      {{1, 1}, 0.4999, 0},    {{1, 1}, 0.5, 1},      {{1, 1}, 0.99, 1},
      {{1, 2, 1}, 0.3, 1},    {{1, 2, 1}, 0.75, 2},  {{0, 0}, 0.3, 2},
      {{1, nan}, 0.1, 2},     {{-1.5}, 0.5, 1},      {{}, 0.5, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectDiscreteIndex(c.weights, c.u), c.expected)
        << "u " << c.u << " first weight "
        << (c.weights.empty() ? 0 : c.weights[0]);
  }

  // The engine feeds the walk with one Float64 draw.
  Engine engine(11);
  Engine twin(11);
  const std::vector<double> even = {1, 1};
  const std::vector<double> last = {0, 0, 1};
  for (int i = 0; i < 200; ++i) {
    const double u = twin.Float64();
    ASSERT_EQ(engine.DiscreteDistribution(even), u < 0.5 ? 0 : 1);
    // Thrown away to match the draw that the Safe call below takes, so both engines stay in step.
    twin.Float64();
    ASSERT_EQ(engine.DiscreteDistributionSafe(last), 2);
  }
  // The Safe variant returns the number of weights when none can be picked, where the plain one
  // aborts.
  EXPECT_EQ(engine.DiscreteDistributionSafe(std::vector<double>{0, 0}), 2);
}

TEST(EngineDeathTest, AbortMessages) {
  EXPECT_DEATH(Engine(0).DiscreteDistribution(std::vector<double>{0, 0}),
               "randengine: DiscreteDistribution: sum: 0\\.000000 random: "
               "0\\.000000");
  // Seed 0 draws u = 0.797997..., so total * u is -1.196996.
  EXPECT_DEATH(Engine(0).DiscreteDistribution(std::vector<double>{-1.5}),
               "randengine: DiscreteDistribution: sum: -1\\.500000 random: "
               "-1\\.196996");
  EXPECT_DEATH(Engine(0).IntnSafe(0), "invalid argument to Intn");
  EXPECT_DEATH(Engine(0).IntnSafe(-3), "invalid argument to Intn");
  EXPECT_DEATH(Engine(0).Intn(0), "invalid argument to Intn");
  EXPECT_DEATH(Engine(0).Int63n(0), "invalid argument to Int63n");
}

// The threads interleave differently in each run, so only the collection of values can be
// compared: sorted, it must equal the same number of draws from one thread. A draw handed out
// twice or lost would show up as a difference.
TEST(EngineTest, SafeDrawsFromSeveralThreadsShareOneStream) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 200000;
  Engine shared(5);
  std::latch start(kThreads);
  std::vector<std::vector<double>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing t; each thread fills only
    // its own vector.
    threads.emplace_back([&, t] {
      drawn[t].reserve(kDraws);
      start.arrive_and_wait();  // overlap the threads as much as possible
      for (int i = 0; i < kDraws; ++i) {
        // Alternate the locked draws so that every one of them is exercised.
        drawn[t].push_back(i % 2 == 0 ? shared.Float64Safe()
                                      : static_cast<double>(shared.IntnSafe(
                                            int64_t{1} << 53)) *
                                            0x1p-53);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<double> all;
  for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  std::vector<double> expected;
  Engine single(5);
  for (int i = 0; i < kThreads * kDraws; ++i) expected.push_back(single.Float64());
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST(EngineTest, SecondaryDraws) {
  Engine engine(2024);
  constexpr int kCount = 200000;
  double normal_sum = 0, normal_squares = 0, exp_sum = 0;
  for (int i = 0; i < kCount; ++i) {
    const double z = engine.NormFloat64();
    normal_sum += z;
    normal_squares += z * z;
    const double e = engine.ExpFloat64();
    ASSERT_GE(e, 0);
    exp_sum += e;
    const float f = engine.Float32();
    // A double just below 1 can round up to 1 as a float, so the strict upper bound matters here.
    ASSERT_TRUE(f >= 0 && f < 1) << f;
    ASSERT_LT(engine.Int31n(7), 7);
    ASSERT_GE(engine.Int63(), 0);
    ASSERT_GE(engine.Int31(), 0);
  }
  // Standard errors are about 0.002; the bounds are several of them.
  EXPECT_NEAR(normal_sum / kCount, 0.0, 0.015);
  EXPECT_NEAR(normal_squares / kCount, 1.0, 0.02);
  EXPECT_NEAR(exp_sum / kCount, 1.0, 0.015);

  std::vector<int> perm = engine.Perm(50);
  std::vector<int> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> identity(50);
  std::iota(identity.begin(), identity.end(), 0);
  // Sorting back to 0..49 proves that no number is missing or repeated; the next check shows that
  // the order did change.
  EXPECT_EQ(sorted, identity);
  EXPECT_NE(perm, identity);

  std::vector<int> shuffled = identity;
  // The engine gets only a length and a swap callback, so it never touches the container itself.
  engine.Shuffle(static_cast<int64_t>(shuffled.size()),
                 [&](int64_t i, int64_t j) { std::swap(shuffled[i], shuffled[j]); });
  EXPECT_TRUE(std::is_permutation(shuffled.begin(), shuffled.end(),
                                  identity.begin()));
  EXPECT_NE(shuffled, identity);

  // Read lays draws out low byte first.
  Engine reader(8);
  Engine twin(8);
  std::vector<uint8_t> bytes(11);
  reader.Read(bytes);
  const uint64_t first = twin.Uint64();
  const uint64_t second = twin.Uint64();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], uint8_t(first >> (8 * i)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bytes[8 + i], uint8_t(second >> (8 * i)));
  // Eleven bytes use one whole draw and three bytes of a second. The other five are dropped, so
  // the reader's next value is the twin's third draw.
  EXPECT_EQ(reader.Uint64(), twin.Uint64());
}

TEST(EngineTest, SecondaryDrawsRepeatWithTheSeed) {
  Engine a(77);
  Engine b(77);
  // The kinds of draw are mixed in one loop, so a method that used a varying number of raw draws
  // between the two engines would upset those after it. PTrue and PTrueSafe must agree on the same
  // state.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(a.NormFloat64(), b.NormFloat64());
    ASSERT_EQ(a.ExpFloat64(), b.ExpFloat64());
    ASSERT_EQ(a.Perm(5), b.Perm(5));
    ASSERT_EQ(a.PTrue(0.3), b.PTrueSafe(0.3));
  }
}

}  // namespace
}  // namespace veloria
