#ifndef VELORIA_ECONOMY_STORE_HELPERS_H_
#define VELORIA_ECONOMY_STORE_HELPERS_H_

// Small rules shared by the parts of `EconomyStore` (records, deltas,
// calculations): integer arithmetic on counts and the messages several of
// them give.

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/result.h"

namespace veloria::economy {

// Counts wrap around on overflow like two's-complement hardware, instead of
// being undefined.
inline int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A float count truncated toward zero; out of range saturates, NaN is 0.
inline int32_t TruncateToInt32(float value) {
  if (std::isnan(value)) return 0;
  double truncated = std::trunc(static_cast<double>(value));
  if (truncated <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (truncated >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(truncated);
}

// A firm's price that is not set is refused wherever it would be read or
// added to, rather than silently taken as 0.
inline Error PriceNotSet(int32_t firm_id) {
  return Error{fmt::format("price is not set for firm {}", firm_id)};
}

}  // namespace veloria::economy

#endif  // VELORIA_ECONOMY_STORE_HELPERS_H_
