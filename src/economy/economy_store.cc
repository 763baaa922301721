/*
 * Keeps orgs and agents in two maps keyed by id and serves reads and changes of single records and
 * their fields. Each public method takes the store lock and then calls lookup helpers that take no
 * lock themselves and return pointers into the maps. Those pointers hold only under the lock, so
 * callers are handed copies. Checks run before the first change, so a call that returns an error
 * leaves the store as it was. The float lists of an org are reached through one table of rules,
 * shared by UpdateOrg, GetList and SetList.
 */
#include "economy/economy_store.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "economy/store_helpers.h"

namespace veloria::economy {
namespace {

namespace pb = ::city::economy::v2;

// The word naming a kind of organisation in the type-check messages.
std::string_view KindWord(OrgType type) {
  switch (type) {
    case pb::ORG_TYPE_NBS:
      return "NBS";
    case pb::ORG_TYPE_FIRM:
      return "firm";
    case pb::ORG_TYPE_BANK:
      return "bank";
    case pb::ORG_TYPE_GOVERNMENT:
      return "government";
    default:
      return "unspecified";
  }
}

// Ties one float list to the kind of org that may carry it and to its accessors. `read` gives a
// reference into the org without copying, and `write` gives a pointer for changing the list in
// place.
struct ListRule {
  // ORG_TYPE_UNSPECIFIED: any kind may carry the list.
  OrgType owner;
  // Empty for the lists any kind may carry, since GetList and SetList skip the type check, and so
  // its message, for those.
  std::string_view what;  // as in "only NBS type organization can get <what>"
  const FloatList& (*read)(const Org&);
  FloatList* (*write)(Org&);
};

const ListRule& RuleOf(OrgList list) {
  // Indexed by `OrgList`.
  static const ListRule kRules[] = {
      {pb::ORG_TYPE_NBS, "nominal GDP",
       [](const Org& o) -> const FloatList& { return o.nominal_gdp(); },
       [](Org& o) { return o.mutable_nominal_gdp(); }},
      {pb::ORG_TYPE_NBS, "real GDP", [](const Org& o) -> const FloatList& { return o.real_gdp(); },
       [](Org& o) { return o.mutable_real_gdp(); }},
      {pb::ORG_TYPE_NBS, "unemployment rate",
       [](const Org& o) -> const FloatList& { return o.unemployment(); },
       [](Org& o) { return o.mutable_unemployment(); }},
      {pb::ORG_TYPE_NBS, "wages", [](const Org& o) -> const FloatList& { return o.wages(); },
       [](Org& o) { return o.mutable_wages(); }},
      {pb::ORG_TYPE_NBS, "prices", [](const Org& o) -> const FloatList& { return o.prices(); },
       [](Org& o) { return o.mutable_prices(); }},
      {pb::ORG_TYPE_GOVERNMENT, "bracket cutoffs",
       [](const Org& o) -> const FloatList& { return o.bracket_cutoffs(); },
       [](Org& o) { return o.mutable_bracket_cutoffs(); }},
      {pb::ORG_TYPE_GOVERNMENT, "bracket rates",
       [](const Org& o) -> const FloatList& { return o.bracket_rates(); },
       [](Org& o) { return o.mutable_bracket_rates(); }},
      {pb::ORG_TYPE_UNSPECIFIED, "",
       [](const Org& o) -> const FloatList& { return o.consumption_currency(); },
       [](Org& o) { return o.mutable_consumption_currency(); }},
      {pb::ORG_TYPE_UNSPECIFIED, "",
       [](const Org& o) -> const FloatList& { return o.consumption_propensity(); },
       [](Org& o) { return o.mutable_consumption_propensity(); }},
      {pb::ORG_TYPE_UNSPECIFIED, "",
       [](const Org& o) -> const FloatList& { return o.income_currency(); },
       [](Org& o) { return o.mutable_income_currency(); }},
      {pb::ORG_TYPE_UNSPECIFIED, "",
       [](const Org& o) -> const FloatList& { return o.depression(); },
       [](Org& o) { return o.mutable_depression(); }},
      {pb::ORG_TYPE_UNSPECIFIED, "",
       [](const Org& o) -> const FloatList& { return o.locus_control(); },
       [](Org& o) { return o.mutable_locus_control(); }},
      {pb::ORG_TYPE_UNSPECIFIED, "",
       [](const Org& o) -> const FloatList& { return o.working_hours(); },
       [](Org& o) { return o.mutable_working_hours(); }},
  };
  // Checks the number of entries, not their order. Each entry must stand at the position of its
  // `OrgList` value, or a list would be read and written through another list's accessors. A list
  // added after kWorkingHours also means changing the bound here and in the loop of UpdateOrg.
  static_assert(std::size(kRules) == static_cast<std::size_t>(OrgList::kWorkingHours) + 1);
  return kRules[static_cast<std::size_t>(list)];
}

// The enumeration name of a type, or its number when it has none.
std::string TypeName(OrgType type) {
  const std::string& name = pb::OrgType_Name(type);
  return name.empty() ? std::to_string(static_cast<int>(type)) : name;
}

// An NBS, an org of unspecified kind and an unknown type number all reach the default branch and
// are refused.
Result<void> CheckHoldsCurrency(const Org& org) {
  switch (org.type()) {
    case pb::ORG_TYPE_FIRM:
    case pb::ORG_TYPE_BANK:
    case pb::ORG_TYPE_GOVERNMENT:
      return {};
    default:
      return Error{fmt::format("organization type {} does not support currency operations",
                               TypeName(org.type()))};
  }
}

Error NeitherOrgNorAgent(int32_t id) {
  return Error{fmt::format("ID {} neither in Organizations nor Agents", id)};
}

}  // namespace

// Lets the currency methods treat an org and an agent alike. Exactly one pointer must be set: with
// neither, Get and Set would go through a null agent. It points into the maps, so it must not
// outlive the store lock.
struct EconomyStore::CurrencyHolder {
  Org* org = nullptr;
  Agent* agent = nullptr;

  float Get() const { return org != nullptr ? org->currency() : agent->currency(); }
  void Set(float value) {
    if (org != nullptr) {
      org->set_currency(value);
    } else {
      agent->set_currency(value);
    }
  }
};

// ---- lookups (store lock held) ----

Org* EconomyStore::FindOrg(int32_t id) {
  // The pointer survives the adding of other orgs, because an unordered_map does not move its
  // elements when it grows. It dies with the removal of this org or the replacement of the whole
  // map by LoadEntities.
  auto it = orgs_.find(id);
  return it == orgs_.end() ? nullptr : &it->second;
}

const Org* EconomyStore::FindOrg(int32_t id) const {
  auto it = orgs_.find(id);
  return it == orgs_.end() ? nullptr : &it->second;
}

Agent* EconomyStore::FindAgent(int32_t id) {
  auto it = agents_.find(id);
  return it == agents_.end() ? nullptr : &it->second;
}

const Agent* EconomyStore::FindAgent(int32_t id) const {
  auto it = agents_.find(id);
  return it == agents_.end() ? nullptr : &it->second;
}

// Looks up the org first and its type second, so a missing id is reported as such and not as a
// wrong kind. `verb` and `what` serve the message alone: FIRM, "set" and "price" give "only firm
// type organization can set price".
Result<const Org*> EconomyStore::FindOrgOfType(int32_t id, OrgType type, std::string_view verb,
                                               std::string_view what) const {
  const Org* org = FindOrg(id);
  if (org == nullptr) return Error{fmt::format("organization {} not found", id)};
  if (org->type() != type) {
    return Error{fmt::format("only {} type organization can {} {}", KindWord(type), verb, what)};
  }
  return org;
}

Result<Org*> EconomyStore::FindOrgOfType(int32_t id, OrgType type, std::string_view verb,
                                         std::string_view what) {
  // as_const picks the const overload; without it this call would resolve to this same method and
  // recurse without end. Casting the const away afterwards is valid because the store itself is
  // not const here.
  auto found = std::as_const(*this).FindOrgOfType(id, type, verb, what);
  if (!found.ok()) return Error{found.error()};
  return const_cast<Org*>(*found);
}

Result<EconomyStore::CurrencyHolder> EconomyStore::FindCurrencyHolder(int32_t id) {
  // Orgs are searched first, and AddOrg and AddAgent each check only their own map, so an id may
  // exist in both; it then means the org. If that org's kind holds no currency, the call fails
  // without trying the agent.
  if (Org* org = FindOrg(id)) {
    if (auto allowed = CheckHoldsCurrency(*org); !allowed.ok()) return Error{allowed.error()};
    return CurrencyHolder{.org = org};
  }
  if (Agent* agent = FindAgent(id)) return CurrencyHolder{.agent = agent};
  return NeitherOrgNorAgent(id);
}

// ---- records ----

Result<void> EconomyStore::AddAgent(Agent agent) {
  std::lock_guard lock(mu_);
  // The id is copied out first because the record is moved into the map below.
  int32_t id = agent.id();
  if (agents_.contains(id)) {
    return Error{fmt::format("agent {} already exists in simulation system", id)};
  }
  agents_.emplace(id, std::move(agent));
  return {};
}

Result<void> EconomyStore::RemoveAgent(int32_t id) {
  std::lock_guard lock(mu_);
  // erase returns how many records it removed, 0 or 1 for a map with unique keys, so one lookup
  // both removes the agent and detects a missing one.
  if (agents_.erase(id) == 0)
    return Error{fmt::format("agent {} not found in simulation system", id)};
  return {};
}

Result<void> EconomyStore::AddOrg(Org org) {
  std::lock_guard lock(mu_);
  int32_t id = org.id();
  // A duplicate id is refused and the stored org stays untouched; replacing an existing record is
  // the work of BatchUpdate.
  if (orgs_.contains(id)) {
    return Error{fmt::format("organization {} already exists in simulation system", id)};
  }
  orgs_.emplace(id, std::move(org));
  return {};
}

Result<void> EconomyStore::RemoveOrg(int32_t id) {
  std::lock_guard lock(mu_);
  if (orgs_.erase(id) == 0) {
    return Error{fmt::format("organization {} not found in simulation system", id)};
  }
  return {};
}

Result<Org> EconomyStore::GetOrg(int32_t id) const {
  std::lock_guard lock(mu_);
  const Org* org = FindOrg(id);
  if (org == nullptr) return Error{fmt::format("organization {} not found", id)};
  // The copy is made before the lock is released, so it cannot mix the states before and after
  // another call's change.
  return *org;
}

Result<Agent> EconomyStore::GetAgent(int32_t id) const {
  std::lock_guard lock(mu_);
  const Agent* agent = FindAgent(id);
  if (agent == nullptr) return Error{fmt::format("agent {} not found", id)};
  return *agent;
}

// Merges into the stored org just what `update` carries: set scalars, lists that are not empty and
// a specified type. An absent field means "leave as is", so this method cannot clear a list or
// unset a number.
Result<void> EconomyStore::UpdateOrg(const Org& update) {
  std::lock_guard lock(mu_);
  Org* org = FindOrg(update.id());
  if (org == nullptr) return Error{fmt::format("organization {} not found", update.id())};
  if (update.type() != pb::ORG_TYPE_UNSPECIFIED) org->set_type(update.type());
  // Walks every `OrgList` value through the rule table. The owner kind is not checked here, so a
  // list is copied whatever the type of the org.
  for (int i = 0; i <= static_cast<int>(OrgList::kWorkingHours); ++i) {
    const ListRule& rule = RuleOf(static_cast<OrgList>(i));
    if (!rule.read(update).empty()) *rule.write(*org) = rule.read(update);
  }
  if (!update.employees().empty()) *org->mutable_employees() = update.employees();
  if (!update.citizens().empty()) *org->mutable_citizens() = update.citizens();
  if (update.has_inventory()) org->set_inventory(update.inventory());
  if (update.has_price()) org->set_price(update.price());
  if (update.has_currency()) org->set_currency(update.currency());
  if (update.has_interest_rate()) org->set_interest_rate(update.interest_rate());
  return {};
}

// Follows the same merge rule as UpdateOrg, by field presence: a currency explicitly set to 0 is
// stored, while an unset one keeps the old value.
Result<void> EconomyStore::UpdateAgent(const Agent& update) {
  std::lock_guard lock(mu_);
  Agent* agent = FindAgent(update.id());
  if (agent == nullptr) return Error{fmt::format("agent {} not found", update.id())};
  if (update.has_currency()) agent->set_currency(update.currency());
  if (update.has_firm_id()) agent->set_firm_id(update.firm_id());
  if (update.has_skill()) agent->set_skill(update.skill());
  if (update.has_consumption()) agent->set_consumption(update.consumption());
  if (update.has_income()) agent->set_income(update.income());
  return {};
}

// ---- lists ----

Result<FloatList> EconomyStore::GetList(int32_t org_id, OrgList list) const {
  std::lock_guard lock(mu_);
  const ListRule& rule = RuleOf(list);
  // In the rule table an unspecified owner means "any kind", so the org needs only to exist.
  // Passing it to FindOrgOfType would instead demand an org whose own type is unspecified.
  if (rule.owner == pb::ORG_TYPE_UNSPECIFIED) {
    const Org* org = FindOrg(org_id);
    if (org == nullptr) return Error{fmt::format("organization {} not found", org_id)};
    return rule.read(*org);
  }
  auto org = FindOrgOfType(org_id, rule.owner, "get", rule.what);
  if (!org.ok()) return Error{org.error()};
  return rule.read(**org);
}

Result<void> EconomyStore::SetList(int32_t org_id, OrgList list, std::span<const float> values) {
  std::lock_guard lock(mu_);
  const ListRule& rule = RuleOf(list);
  Org* org = nullptr;
  if (rule.owner == pb::ORG_TYPE_UNSPECIFIED) {
    org = FindOrg(org_id);
    if (org == nullptr) return Error{fmt::format("organization {} not found", org_id)};
  } else {
    auto found = FindOrgOfType(org_id, rule.owner, "set", rule.what);
    if (!found.ok()) return Error{found.error()};
    org = *found;
  }
  FloatList* stored = rule.write(*org);
  // The new values replace the old ones instead of extending them, so an empty span clears the
  // list, which UpdateOrg cannot do.
  stored->Clear();
  stored->Add(values.begin(), values.end());
  return {};
}

// ---- inventory, price, interest rate ----

Result<std::optional<int32_t>> EconomyStore::GetInventory(int32_t org_id) const {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_FIRM, "get", "inventory");
  if (!org.ok()) return Error{org.error()};
  // An unset inventory is a valid answer, returned as an empty optional; the error is kept for a
  // missing org or one that is not a firm.
  if (!(*org)->has_inventory()) return std::optional<int32_t>();
  return std::optional<int32_t>((*org)->inventory());
}

// Works whether or not the inventory was set before, and so gives a firm the first value that
// AddInventory needs.
Result<void> EconomyStore::SetInventory(int32_t org_id, int32_t inventory) {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_FIRM, "set", "inventory");
  if (!org.ok()) return Error{org.error()};
  (*org)->set_inventory(inventory);
  return {};
}

Result<int32_t> EconomyStore::AddInventory(int32_t org_id, int32_t delta) {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_FIRM, "modify", "inventory");
  if (!org.ok()) return Error{org.error()};
  // An unset inventory is an error here, not a start from zero, unlike in ApplyOrgDelta, which
  // skips the delta.
  if (!(*org)->has_inventory()) return Error{"inventory is not set"};
  (*org)->set_inventory(WrappingAdd((*org)->inventory(), delta));
  return (*org)->inventory();
}

Result<float> EconomyStore::GetPrice(int32_t org_id) const {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_FIRM, "get", "price");
  if (!org.ok()) return Error{org.error()};
  // Unlike GetInventory, an unset price is an error, so a caller gets either a real price or a
  // failure.
  if (!(*org)->has_price()) return PriceNotSet(org_id);
  return (*org)->price();
}

Result<void> EconomyStore::SetPrice(int32_t org_id, float price) {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_FIRM, "set", "price");
  if (!org.ok()) return Error{org.error()};
  (*org)->set_price(price);
  return {};
}

// Returns the new price, read back under the same lock, so it is the result of this very change. A
// price of 2.5 with a delta of -0.5 is stored and returned as 2; no lower bound is applied.
Result<float> EconomyStore::AddPrice(int32_t org_id, float delta) {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_FIRM, "modify", "price");
  if (!org.ok()) return Error{org.error()};
  if (!(*org)->has_price()) return PriceNotSet(org_id);
  (*org)->set_price((*org)->price() + delta);
  return (*org)->price();
}

Result<std::optional<float>> EconomyStore::GetInterestRate(int32_t org_id) const {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_BANK, "get", "interest rate");
  if (!org.ok()) return Error{org.error()};
  // As with the inventory, a bank without a rate yields an empty optional and not an error.
  if (!(*org)->has_interest_rate()) return std::optional<float>();
  return std::optional<float>((*org)->interest_rate());
}

Result<void> EconomyStore::SetInterestRate(int32_t org_id, float rate) {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_BANK, "set", "interest rate");
  if (!org.ok()) return Error{org.error()};
  (*org)->set_interest_rate(rate);
  return {};
}

Result<float> EconomyStore::AddInterestRate(int32_t org_id, float delta) {
  std::lock_guard lock(mu_);
  auto org = FindOrgOfType(org_id, pb::ORG_TYPE_BANK, "modify", "interest rate");
  if (!org.ok()) return Error{org.error()};
  // The rate must have been set before, through SetInterestRate for example. The delta is added to
  // the rate, not multiplied: 0.25 with a delta of 0.25 becomes 0.5.
  if (!(*org)->has_interest_rate()) return Error{"interest rate is not set"};
  (*org)->set_interest_rate((*org)->interest_rate() + delta);
  return (*org)->interest_rate();
}

// ---- currency ----

Result<float> EconomyStore::GetCurrency(int32_t id) const {
  std::lock_guard lock(mu_);
  // Repeats the search order of FindCurrencyHolder, because that method hands out mutable pointers
  // and cannot be called from a const one. The two must stay in step, or reading and writing one
  // id could reach different records.
  if (const Org* org = FindOrg(id)) {
    if (auto allowed = CheckHoldsCurrency(*org); !allowed.ok()) return Error{allowed.error()};
    return org->currency();
  }
  if (const Agent* agent = FindAgent(id)) return agent->currency();
  return NeitherOrgNorAgent(id);
}

Result<void> EconomyStore::SetCurrency(int32_t id, float currency) {
  std::lock_guard lock(mu_);
  auto holder = FindCurrencyHolder(id);
  if (!holder.ok()) return Error{holder.error()};
  holder->Set(currency);
  return {};
}

Result<float> EconomyStore::AddCurrency(int32_t id, float delta) {
  std::lock_guard lock(mu_);
  auto holder = FindCurrencyHolder(id);
  if (!holder.ok()) return Error{holder.error()};
  // The read and the write happen under one lock, so two concurrent additions cannot lose one
  // another, as a GetCurrency followed by a SetCurrency could. The balance may go below zero.
  holder->Set(holder->Get() + delta);
  return holder->Get();
}

// Scans all orgs on each call. The ids come in the map's iteration order, which is unspecified, so
// a caller that needs a stable order must sort them.
std::vector<int32_t> EconomyStore::GetOrgEntityIds(OrgType type) const {
  std::lock_guard lock(mu_);
  std::vector<int32_t> ids;
  for (const auto& [id, org] : orgs_) {
    // The match is exact: ORG_TYPE_UNSPECIFIED selects the orgs of that very type and is no
    // wildcard, unlike in the list rules.
    if (org.type() == type) ids.push_back(id);
  }
  return ids;
}

}  // namespace veloria::economy
