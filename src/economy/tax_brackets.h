#ifndef VELORIA_ECONOMY_TAX_BRACKETS_H_
#define VELORIA_ECONOMY_TAX_BRACKETS_H_

// Marginal income tax by brackets, in 32-bit floats.

#include <span>

namespace veloria::economy {

// The brackets a government without lists of its own taxes by: the lower
// income bound of each bracket, ascending, and its marginal rate.
inline constexpr float kDefaultBracketCutoffs[] = {0.0f,      808.33f,   3289.58f, 7016.67f,
                                                   13393.75f, 17008.33f, 42525.0f};
inline constexpr float kDefaultBracketRates[] = {0.10f, 0.12f, 0.22f, 0.24f, 0.32f, 0.35f, 0.37f};

// The tax on `income`: from the top bracket down, the part of the income
// above each cutoff is taxed at that bracket's rate (one fused multiply-add
// per bracket). Lists of different lengths tax nothing.
float IncomeTax(float income, std::span<const float> cutoffs, std::span<const float> rates);

}  // namespace veloria::economy

#endif  // VELORIA_ECONOMY_TAX_BRACKETS_H_
