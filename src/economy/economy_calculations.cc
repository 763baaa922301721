// The calculations that move money and goods between the records of
// `EconomyStore`: income tax, consumption, interest and real GDP. Each holds
// the store lock from start to end, so no other call sees a half-applied
// tax, purchase or interest payment. All arithmetic is in 32-bit floats; a
// product added to a running sum is one fused multiply-add.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "economy/economy_store.h"
#include "economy/store_helpers.h"
#include "economy/tax_brackets.h"

namespace veloria::economy {

namespace pb = ::city::economy::v2;

Result<TaxResult> EconomyStore::CalculateTaxesDue(int32_t org_id,
                                                  std::span<const int32_t> agent_ids,
                                                  std::span<const float> incomes,
                                                  bool enable_redistribution) {
  std::lock_guard lock(mu_);
  Org* government = FindOrg(org_id);
  if (government == nullptr) {
    return Error{fmt::format("the required Org {} not in Simulation System", org_id)};
  }
  // Each list falls back to its default on its own.
  std::span<const float> cutoffs(government->bracket_cutoffs().data(),
                                 government->bracket_cutoffs().size());
  if (cutoffs.empty()) cutoffs = kDefaultBracketCutoffs;
  std::span<const float> rates(government->bracket_rates().data(),
                               government->bracket_rates().size());
  if (rates.empty()) rates = kDefaultBracketRates;
  if (agent_ids.size() != incomes.size()) {
    return Error{"length of agent IDs and incomes must match"};
  }

  TaxResult result;
  result.updated_incomes.reserve(incomes.size());
  for (std::size_t i = 0; i < agent_ids.size(); ++i) {
    // Agents before a missing one keep their changes.
    Agent* agent = FindAgent(agent_ids[i]);
    if (agent == nullptr) return Error{fmt::format("agent {} not found", agent_ids[i])};
    float tax = IncomeTax(incomes[i], cutoffs, rates);
    float net = incomes[i] - tax;
    agent->set_currency(agent->currency() + net);
    result.updated_incomes.push_back(net);
    result.total_tax += tax;
  }

  if (enable_redistribution) {
    // A lump sum per listed id: an id listed twice receives it twice.
    float lump_sum = result.total_tax / static_cast<float>(agent_ids.size());
    for (int32_t id : agent_ids) {
      Agent* agent = FindAgent(id);
      agent->set_currency(agent->currency() + lump_sum);
    }
  } else {
    government->set_currency(government->currency() + result.total_tax);
  }
  return result;
}

Result<ConsumptionResult> EconomyStore::CalculateConsumption(std::span<const int32_t> firm_ids,
                                                             int32_t agent_id,
                                                             std::span<const int32_t> demands,
                                                             bool consumption_accumulation) {
  std::lock_guard lock(mu_);
  if (firm_ids.size() != demands.size()) return Error{"number of firms and demands must match"};
  Agent* agent = FindAgent(agent_id);
  if (agent == nullptr) return Error{fmt::format("agent {} not found", agent_id)};

  // Every sale is priced against the inventories as they were before the
  // call, so a firm listed twice is charged twice from the same stock.
  struct Sale {
    Org* firm;
    int32_t units;
    float amount;
  };
  std::vector<Sale> sales;
  sales.reserve(firm_ids.size());
  float total_cost = 0.0f;
  for (std::size_t i = 0; i < firm_ids.size(); ++i) {
    Org* firm = FindOrg(firm_ids[i]);
    if (firm == nullptr) return Error{fmt::format("firm {} not found", firm_ids[i])};
    if (firm->type() != pb::ORG_TYPE_FIRM) {
      return Error{fmt::format("organization {} must be firm type", firm_ids[i])};
    }
    if (!firm->has_inventory()) {
      return Error{fmt::format("inventory is not set for firm {}", firm_ids[i])};
    }
    if (!firm->has_price()) return PriceNotSet(firm_ids[i]);
    // A negative demand would buy goods back from the agent for money.
    if (demands[i] < 0) {
      return Error{fmt::format("demand {} for firm {} is negative", demands[i], firm_ids[i])};
    }
    // A stock driven below zero (by a caller's update) has nothing to sell.
    int32_t units = std::min(std::max(firm->inventory(), 0), demands[i]);
    float units_f = static_cast<float>(units);
    total_cost = std::fmaf(firm->price(), units_f, total_cost);
    sales.push_back({firm, units, units_f * firm->price()});
  }

  if (agent->currency() < total_cost) return ConsumptionResult{};
  agent->set_currency(agent->currency() - total_cost);
  if (consumption_accumulation && agent->has_consumption()) {
    agent->set_consumption(agent->consumption() + total_cost);
  } else {
    agent->set_consumption(total_cost);
  }
  for (const Sale& sale : sales) {
    sale.firm->set_demand(WrappingAdd(sale.firm->demand(), sale.units));
    sale.firm->set_sales(WrappingAdd(sale.firm->sales(), sale.units));
    sale.firm->set_inventory(WrappingAdd(sale.firm->inventory(), -sale.units));
    sale.firm->set_currency(sale.firm->currency() + sale.amount);
  }
  return ConsumptionResult{.actual_consumption = total_cost, .success = true};
}

Result<InterestResult> EconomyStore::CalculateInterest(int32_t bank_id,
                                                       std::span<const int32_t> agent_ids) {
  std::lock_guard lock(mu_);
  Org* bank = FindOrg(bank_id);
  if (bank == nullptr) return Error{fmt::format("bank {} not found", bank_id)};
  if (bank->type() != pb::ORG_TYPE_BANK) return Error{"organization must be bank type"};
  if (!bank->has_interest_rate()) return Error{"interest rate is not set"};
  const float rate = bank->interest_rate();

  InterestResult result;
  result.updated_currencies.reserve(agent_ids.size());
  for (int32_t id : agent_ids) {
    // Agents before a missing one keep their new money; the bank pays
    // nothing then.
    Agent* agent = FindAgent(id);
    if (agent == nullptr) return Error{fmt::format("agent {} not found", id)};
    float money = agent->currency();
    // Two roundings here: only the running total is a fused multiply-add.
    float updated = money + rate * money;
    agent->set_currency(updated);
    result.updated_currencies.push_back(updated);
    result.total_interest = std::fmaf(rate, money, result.total_interest);
  }
  bank->set_currency(bank->currency() - result.total_interest);
  return result;
}

Result<float> EconomyStore::CalculateRealGDP(int32_t nbs_id) {
  std::lock_guard lock(mu_);
  Org* nbs = FindOrg(nbs_id);
  if (nbs == nullptr) return Error{fmt::format("NBS agent with ID {} not found", nbs_id)};
  if (nbs->type() != pb::ORG_TYPE_NBS) {
    return Error{fmt::format("org {} is not a NBS agent", nbs_id)};
  }
  float real_gdp = 0.0f;
  for (const auto& [id, agent] : agents_) {
    if (agent.has_consumption()) real_gdp += agent.consumption();
  }
  nbs->add_real_gdp(real_gdp);
  return real_gdp;
}

}  // namespace veloria::economy
