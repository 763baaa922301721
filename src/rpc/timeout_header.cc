/*
 * Reads the two time-out headers into chrono durations and writes the gRPC one. Both parsers share
 * ParseDigits, whose digit limit also keeps the arithmetic within int64. Formatting goes the other
 * way and picks the finest unit whose amount fits in 8 digits.
 */
#include "rpc/timeout_header.h"

#include <cstdint>

namespace veloria::rpc {
namespace {

// Digits only, 1..max_digits of them.
std::optional<int64_t> ParseDigits(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  // At least one digit and a unit are needed: "100m" splits into 100 and 'm', giving 100 ms, while
  // a bare "5" is malformed.
  if (value.size() < 2) return std::nullopt;
  auto amount = ParseDigits(value.substr(0, value.size() - 1), 8);
  if (!amount) return std::nullopt;
  using namespace std::chrono;
  // 99999999 hours does not fit in int64 nanoseconds; such a time-out is
  // indistinguishable from none, so it is clamped to a century.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  int64_t n = *amount;
  switch (value.back()) {
    case 'H':
      // The product fits in int64 before the clamp: 99999999 hours is 359999996400 seconds, which
      // min cuts to 3153600000.
      return duration_cast<nanoseconds>(seconds(std::min(n * 3600, kMaxSeconds)));
    case 'M':
      return duration_cast<nanoseconds>(seconds(std::min(n * 60, kMaxSeconds)));
    case 'S':
      // No clamp is needed from here down: 99999999 seconds is about 1e17 nanoseconds, and int64
      // holds about 9.2e18.
      return duration_cast<nanoseconds>(seconds(n));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(n));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(n));
    case 'n':
      return nanoseconds(n);
    default:
      return std::nullopt;
  }
}

std::optional<std::chrono::milliseconds> ParseConnectTimeout(std::string_view value) {
  // Ten digits reach 9999999999 ms, about 115 days; "0" is accepted as a zero time-out.
  auto amount = ParseDigits(value, 10);
  if (!amount) return std::nullopt;
  return std::chrono::milliseconds(*amount);
}

std::string FormatGrpcTimeout(std::chrono::nanoseconds timeout) {
  constexpr int64_t kMaxAmount = 99999999;
  struct Unit {
    int64_t nanos;
    char suffix;
  };
  static constexpr Unit kUnits[] = {{1, 'n'},
                                    {1000, 'u'},
                                    {1000000, 'm'},
                                    {1000000000, 'S'},
                                    {int64_t{60} * 1000000000, 'M'},
                                    {int64_t{3600} * 1000000000, 'H'}};
  // A negative duration becomes "0n".
  int64_t n = std::max<int64_t>(timeout.count(), 0);
  for (const Unit& unit : kUnits) {
    // 100000001 ns has too many digits for 'n'; in 'u' it rounds up to 100001, giving "100001u".
    int64_t amount = (n + unit.nanos - 1) / unit.nanos;  // never shorter than asked
    if (amount <= kMaxAmount) return std::to_string(amount) + unit.suffix;
  }
  return std::to_string(kMaxAmount) + 'H';
}

}  // namespace veloria::rpc
