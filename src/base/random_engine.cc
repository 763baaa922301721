#include "base/random_engine.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "base/panic.h"

namespace veloria {

namespace random_engine_internal {

void PanicInvalidArgument(const char* operation) {
  Panicf("invalid argument to {}", operation);
}

void PanicNoDiscreteChoice(std::span<const double> weights, double u) {
  double sum = 0;
  for (double w : weights) sum += w;
  // printf's %f: six decimals, "nan" and "inf" spelled as C does. A double
  // in %f takes at most about 320 characters.
  char message[800];
  std::snprintf(message, sizeof message,
                "randengine: DiscreteDistribution: sum: %f random: %f", sum,
                sum * u);
  Panic(message);
}

}  // namespace random_engine_internal

double Engine::NormFloat64() {
  // 1 - u lies in (0, 1], so the logarithm is finite.
  const double radius = std::sqrt(-2.0 * std::log(1.0 - Float64()));
  return radius * std::cos(2.0 * std::numbers::pi * Float64());
}

double Engine::ExpFloat64() { return -std::log1p(-Float64()); }

std::vector<int> Engine::Perm(int n) {
  if (n < 0) random_engine_internal::PanicInvalidArgument("Perm");
  std::vector<int> permutation(static_cast<size_t>(n));
  for (int i = 1; i < n; ++i) {
    const auto j = static_cast<int>(Uint64n(static_cast<uint64_t>(i) + 1));
    permutation[i] = permutation[j];
    permutation[j] = i;
  }
  return permutation;
}

void Engine::Read(std::span<uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint64_t draw = Uint64();
    for (int k = 0; k < 8 && i < bytes.size(); ++k, ++i) {
      bytes[i] = static_cast<uint8_t>(draw);
      draw >>= 8;
    }
  }
}

}  // namespace veloria
