#ifndef VELORIA_BASE_RANDOM_ENGINE_H_
#define VELORIA_BASE_RANDOM_ENGINE_H_

// Every person, AOI and junction owns an `Engine` seeded from the run's seed
// offset and its own id (`EntitySeed`), so a run replays exactly from its input
// whatever order the worker threads take. Entities of different kinds with the
// same id draw the same sequence. Nothing in the simulation draws from any
// other source.
//
// The generator is the 128-bit permuted congruential generator with the
// XSL RR output (64-bit results): the state advances by one multiply-add
// modulo 2^128, and a draw is (high XOR low) rotated right by the top six bits
// of the high word. Every draw below, including the secondary ones (normal,
// exponential, permutations, bytes), consumes only this stream.
//
// The plain draws take no lock: an engine is used by its owner during the
// owner's own update. The `...Safe` draws hold the engine's mutex, for the few
// places where several threads share one engine.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace veloria {

// The seed of an entity's engine: offset + id, wrapping modulo 2^64.
constexpr uint64_t EntitySeed(uint64_t seed_offset, int64_t id) {
  return seed_offset + static_cast<uint64_t>(id);
}

// The walk behind `DiscreteDistribution` for a given draw u in [0, 1): the first
// index whose running sum of weights exceeds sum(weights) * u, or
// weights.size() when none does (all zero, negative total, NaN).
inline int SelectDiscreteIndex(std::span<const double> weights, double u) {
  double total = 0;
  for (double w : weights) total += w;
  const double target = total * u;
  double running = 0;
  for (size_t i = 0; i < weights.size(); ++i) {
    running += weights[i];
    if (running > target) return static_cast<int>(i);
  }
  return static_cast<int>(weights.size());
}

namespace random_engine_internal {
[[noreturn]] void PanicInvalidArgument(const char* operation);
[[noreturn]] void PanicNoDiscreteChoice(std::span<const double> weights,
                                        double u);
}  // namespace random_engine_internal

class Engine {
 public:
  explicit Engine(uint64_t seed = 0) { Seed(seed); }

  static Engine ForEntity(uint64_t seed_offset, int64_t id) {
    return Engine(EntitySeed(seed_offset, id));
  }

  // Entities live in contiguous storage that may move them before the run
  // starts, so an engine moves: the stream goes along, the mutex is fresh.
  // Copying is refused, since two owners of one stream would repeat each other.
  Engine(Engine&& other) noexcept : lo_(other.lo_), hi_(other.hi_) {}
  Engine& operator=(Engine&& other) noexcept {
    lo_ = other.lo_;
    hi_ = other.hi_;
    return *this;
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Seed(uint64_t seed) {
    lo_ = seed;
    hi_ = seed;
  }

  uint64_t Uint64() {
    using u128 = unsigned __int128;
    constexpr u128 kMultiplier =
        (u128{0x2360ed051fc65da4} << 64) | u128{0x4385df649fccf645};
    constexpr u128 kIncrement =
        (u128{0x5851f42d4c957f2d} << 64) | u128{0x14057b7ef767814f};
    const u128 state = ((u128{hi_} << 64) | lo_) * kMultiplier + kIncrement;
    lo_ = static_cast<uint64_t>(state);
    hi_ = static_cast<uint64_t>(state >> 64);
    return std::rotr(hi_ ^ lo_, static_cast<int>(hi_ >> 58));
  }

  // Uniform in [0, n). A power of two keeps the low bits; otherwise draws at
  // or above the largest multiple of n below 2^64 are drawn again so that
  // the remainder is unbiased. n = 0 gives a full 64-bit draw.
  uint64_t Uint64n(uint64_t n) {
    if ((n & (n - 1)) == 0) return Uint64() & (n - 1);
    constexpr uint64_t kMax = ~uint64_t{0};
    uint64_t v = Uint64();
    if (v > kMax - n) {  // only then can v reach the ceiling
      const uint64_t ceiling = kMax - kMax % n;
      while (v >= ceiling) v = Uint64();
    }
    return v % n;
  }

  uint32_t Uint32() { return static_cast<uint32_t>(Uint64() >> 32); }
  int64_t Int63() { return static_cast<int64_t>(Uint64() >> 1); }
  int32_t Int31() { return static_cast<int32_t>(Uint64() >> 33); }
  // A non-negative 64-bit integer.
  int64_t Int() { return Int63(); }

  int64_t Int63n(int64_t n) {
    if (n <= 0) random_engine_internal::PanicInvalidArgument("Int63n");
    return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n)));
  }
  int32_t Int31n(int32_t n) {
    if (n <= 0) random_engine_internal::PanicInvalidArgument("Int31n");
    return static_cast<int32_t>(Uint64n(static_cast<uint64_t>(n)));
  }
  int64_t Intn(int64_t n) {
    if (n <= 0) random_engine_internal::PanicInvalidArgument("Intn");
    return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n)));
  }

  // Uint64n(2^53) / 2^53: every value is exact, in [0, 1).
  double Float64() {
    return static_cast<double>(Uint64() & ((uint64_t{1} << 53) - 1)) * 0x1p-53;
  }
  // Uint64n(2^24) / 2^24, exact in a float, in [0, 1).
  float Float32() {
    return static_cast<float>(Uint64() & ((uint64_t{1} << 24) - 1)) * 0x1p-24f;
  }

  bool PTrue(double p) { return Float64() < p; }

  // An index drawn with probability proportional to its weight; stops the
  // process when no index can be chosen.
  int DiscreteDistribution(std::span<const double> weights) {
    const double u = Float64();
    const int index = SelectDiscreteIndex(weights, u);
    if (static_cast<size_t>(index) == weights.size()) {
      random_engine_internal::PanicNoDiscreteChoice(weights, u);
    }
    return index;
  }

  // Standard normal by Box–Muller, exponential (rate 1) by inversion: each
  // takes a fixed number of draws (two and one), which keeps the streams of
  // entities easy to follow.
  double NormFloat64();
  double ExpFloat64();

  // A random permutation of 0..n-1 (inside-out Fisher–Yates).
  std::vector<int> Perm(int n);

  // Calls swap(i, j) to shuffle n elements (Fisher–Yates, from the top down).
  template <typename Swap>
  void Shuffle(int64_t n, Swap&& swap) {
    if (n < 0) random_engine_internal::PanicInvalidArgument("Shuffle");
    for (int64_t i = n - 1; i > 0; --i) {
      const auto j = static_cast<int64_t>(Uint64n(static_cast<uint64_t>(i) + 1));
      swap(i, j);
    }
  }

  // Fills the bytes from successive draws, low byte first. Each call starts
  // with a fresh draw; unused bytes of the last draw are dropped.
  void Read(std::span<uint8_t> bytes);

  // The locked draws, for an engine that several threads share.
  double Float64Safe() {
    std::lock_guard lock(mutex_);
    return Float64();
  }
  bool PTrueSafe(double p) {
    std::lock_guard lock(mutex_);
    return PTrue(p);
  }
  int64_t IntnSafe(int64_t n) {
    if (n <= 0) random_engine_internal::PanicInvalidArgument("Intn");
    std::lock_guard lock(mutex_);
    return static_cast<int64_t>(Uint64n(static_cast<uint64_t>(n)));
  }
  // Returns weights.size() instead of stopping when no index can be chosen.
  int DiscreteDistributionSafe(std::span<const double> weights) {
    return SelectDiscreteIndex(weights, Float64Safe());
  }

 private:
  uint64_t lo_;
  uint64_t hi_;
  std::mutex mutex_;
};

}  // namespace veloria

#endif  // VELORIA_BASE_RANDOM_ENGINE_H_
