/*
 * Computes the tax in one downward pass over paired bracket lists.
 */
#include "economy/tax_brackets.h"

#include <cmath>

namespace veloria::economy {

float IncomeTax(float income, std::span<const float> cutoffs, std::span<const float> rates) {
  if (cutoffs.size() != rates.size()) return 0.0f;
  float tax = 0.0f;
  float remainder = income;
  for (std::size_t i = cutoffs.size(); i-- > 0;) {
    if (remainder > cutoffs[i]) {
      tax = std::fmaf(rates[i], remainder - cutoffs[i], tax);
      // With the default lists, 1000 is taxed 0.12 × 191.67, then 0.10 × 808.33: about 103.83.
      remainder = cutoffs[i];
    }
  }
  return tax;
}

}  // namespace veloria::economy
