// Batch reads and writes and the delta updates of `EconomyStore`.

#include <fmt/format.h>

#include <algorithm>

#include "economy/economy_store.h"
#include "economy/store_helpers.h"

namespace veloria::economy {

namespace pb = ::city::economy::v2;

// Copies the records in the order of `ids`, so an id listed twice yields two copies. One missing
// id fails the whole call and drops the records gathered so far.
Result<BatchRecords> EconomyStore::BatchGet(std::span<const int32_t> ids,
                                            std::string_view type) const {
  std::lock_guard lock(mu_);
  BatchRecords records;
  if (type == "org") {
    for (int32_t id : ids) {
      const Org* org = FindOrg(id);
      if (org == nullptr) return Error{fmt::format("org {} not found", id)};
      *records.orgs.Add() = *org;
    }
  } else if (type == "agent") {
    for (int32_t id : ids) {
      const Agent* agent = FindAgent(id);
      if (agent == nullptr) return Error{fmt::format("agent {} not found", id)};
      *records.agents.Add() = *agent;
    }
  } else {
    return Error{fmt::format("invalid type: {}", type)};
  }
  return records;
}

// Replaces each stored record whole, unlike UpdateOrg and UpdateAgent, which keep what the update
// leaves unset. Orgs go before agents, and the first missing id ends the call with the earlier
// replacements kept. Of two records with the same id the later one stays.
Result<void> EconomyStore::BatchUpdate(const RecordList<Org>& orgs,
                                       const RecordList<Agent>& agents) {
  std::lock_guard lock(mu_);
  for (const Org& org : orgs) {
    Org* stored = FindOrg(org.id());
    if (stored == nullptr) return Error{fmt::format("org {} not found", org.id())};
    *stored = org;
  }
  for (const Agent& agent : agents) {
    Agent* stored = FindAgent(agent.id());
    if (stored == nullptr) return Error{fmt::format("agent {} not found", agent.id())};
    *stored = agent;
  }
  return {};
}

Result<void> EconomyStore::DeltaUpdateOrg(const DeltaUpdateOrgRequest& delta) {
  std::lock_guard lock(mu_);
  return ApplyOrgDelta(delta);
}

Result<void> EconomyStore::DeltaUpdateAgent(const DeltaUpdateAgentRequest& delta) {
  std::lock_guard lock(mu_);
  return ApplyAgentDelta(delta);
}

// Holds one lock over the whole batch, which is why it calls the Apply helpers, which take none.
// The first failure stops the run: earlier deltas stay applied, and no agent delta is reached if
// an org delta fails.
Result<void> EconomyStore::BatchDeltaUpdate(const RecordList<DeltaUpdateOrgRequest>& orgs,
                                            const RecordList<DeltaUpdateAgentRequest>& agents) {
  std::lock_guard lock(mu_);
  for (const DeltaUpdateOrgRequest& delta : orgs) {
    if (auto applied = ApplyOrgDelta(delta); !applied.ok()) return applied;
  }
  for (const DeltaUpdateAgentRequest& delta : agents) {
    if (auto applied = ApplyAgentDelta(delta); !applied.ok()) return applied;
  }
  return {};
}

// The steps run in a fixed order and a failing step keeps the earlier ones:
// a price delta on a bank fails after its inventory delta was applied.
Result<void> EconomyStore::ApplyOrgDelta(const DeltaUpdateOrgRequest& delta) {
  Org* org = FindOrg(delta.org_id());
  if (org == nullptr) return Error{fmt::format("org {} not found", delta.org_id())};
  // A delta for an unset inventory is skipped without an error, whereas a price delta for a firm
  // with no price fails below.
  if (delta.has_delta_inventory() && org->has_inventory()) {
    org->set_inventory(WrappingAdd(org->inventory(), TruncateToInt32(delta.delta_inventory())));
  }
  if (delta.has_delta_price()) {
    if (org->type() != pb::ORG_TYPE_FIRM) {
      return Error{"price field only available for firm type organizations"};
    }
    if (!org->has_price()) return PriceNotSet(org->id());
    org->set_price(org->price() + delta.delta_price());
  }
  if (delta.has_delta_currency()) org->set_currency(org->currency() + delta.delta_currency());
  if (delta.has_delta_interest_rate() && org->has_interest_rate()) {
    org->set_interest_rate(org->interest_rate() + delta.delta_interest_rate());
  }
  if (!delta.add_employees().empty()) {
    // Only employees from before this step count as already present, so an
    // id listed twice here is appended twice.
    const int before = org->employees_size();
    // With employees {1, 2} and additions {2, 3, 3}, `before` is 2: the 2 is found and skipped,
    // both 3s are appended, and the result is {1, 2, 3, 3}. begin() is read anew for each id
    // because Add may move the array.
    auto* employees = org->mutable_employees();
    for (int32_t id : delta.add_employees()) {
      if (std::find(employees->begin(), employees->begin() + before, id) ==
          employees->begin() + before) {
        employees->Add(id);
      }
    }
  }
  // Runs after the additions, so an id in both lists ends up absent.
  if (!delta.remove_employees().empty()) {
    const auto& removed = delta.remove_employees();
    auto* employees = org->mutable_employees();
    auto kept = std::remove_if(employees->begin(), employees->end(), [&](int32_t id) {
      return std::find(removed.begin(), removed.end(), id) != removed.end();
    });
    // remove_if packs the kept ids at the front in their old order, and Truncate cuts off the
    // rest: {1, 2, 3, 2} without 2 keeps a length of 2, giving {1, 3}.
    employees->Truncate(static_cast<int>(kept - employees->begin()));
  }
  return {};
}

// Currency changes whether or not the agent has it set; skill, consumption and income change only
// when already set, and their deltas are otherwise skipped without an error. The missing-agent
// check comes first, so a failure here changes nothing.
Result<void> EconomyStore::ApplyAgentDelta(const DeltaUpdateAgentRequest& delta) {
  Agent* agent = FindAgent(delta.agent_id());
  if (agent == nullptr) return Error{fmt::format("agent {} not found", delta.agent_id())};
  if (delta.has_delta_currency()) agent->set_currency(agent->currency() + delta.delta_currency());
  if (delta.has_delta_skill() && agent->has_skill()) {
    agent->set_skill(agent->skill() + delta.delta_skill());
  }
  if (delta.has_delta_consumption() && agent->has_consumption()) {
    agent->set_consumption(agent->consumption() + delta.delta_consumption());
  }
  if (delta.has_delta_income() && agent->has_income()) {
    agent->set_income(agent->income() + delta.delta_income());
  }
  return {};
}

}  // namespace veloria::economy
