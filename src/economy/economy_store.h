#ifndef VELORIA_ECONOMY_ECONOMY_STORE_H_
#define VELORIA_ECONOMY_ECONOMY_STORE_H_

// `EconomyStore` holds every agent and organisation of the economy, keyed by
// id, and is the only way to read or change them. One mutex serialises every
// operation, the calculations included, so each call sees and leaves a
// consistent store; calls arrive from many RPC threads at once.
//
// An operation that fails keeps what its earlier steps changed (there is no
// rollback), except `LoadEntities`, which changes nothing on any error.
// Which fields an organisation may carry depends on its stored `type`: the
// statistics series belong to the NBS, inventory and price to firms, the
// interest rate to banks and the tax brackets to governments.

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "city/economy/v2/economy.pb.h"
#include "city/economy/v2/org_service.pb.h"

namespace veloria::economy {

using Agent = ::city::economy::v2::Agent;
using Org = ::city::economy::v2::Org;
using OrgType = ::city::economy::v2::OrgType;
using DeltaUpdateOrgRequest = ::city::economy::v2::DeltaUpdateOrgRequest;
using DeltaUpdateAgentRequest = ::city::economy::v2::DeltaUpdateAgentRequest;
using FloatList = google::protobuf::RepeatedField<float>;
template <typename T>
using RecordList = google::protobuf::RepeatedPtrField<T>;

// The float lists of an `Org`. The first five (NBS) and the two bracket
// lists (government) are tied to one kind of organisation; the others are
// kept for any kind.
enum class OrgList {
  kNominalGdp,
  kRealGdp,
  kUnemployment,
  kWages,
  kPrices,
  kBracketCutoffs,
  kBracketRates,
  kConsumptionCurrency,
  kConsumptionPropensity,
  kIncomeCurrency,
  kDepression,
  kLocusControl,
  kWorkingHours,
};

struct TaxResult {
  float total_tax = 0;
  std::vector<float> updated_incomes;  // in the order of the agents
};

struct ConsumptionResult {
  float actual_consumption = 0;
  bool success = false;  // false: the agent could not pay and nothing changed
};

struct InterestResult {
  float total_interest = 0;
  std::vector<float> updated_currencies;  // in the order of the agents
};

// Records of one kind from `BatchGet`; the other list stays empty.
struct BatchRecords {
  RecordList<Org> orgs;
  RecordList<Agent> agents;
};

class EconomyStore {
 public:
  EconomyStore() = default;
  EconomyStore(const EconomyStore&) = delete;
  EconomyStore& operator=(const EconomyStore&) = delete;

  // Records. Reads return copies of the stored records.
  Result<void> AddAgent(Agent agent);
  Result<void> RemoveAgent(int32_t id);
  Result<void> AddOrg(Org org);
  Result<void> RemoveOrg(int32_t id);
  Result<Org> GetOrg(int32_t id) const;
  Result<Agent> GetAgent(int32_t id) const;
  // Takes over `type` when not 0, every non-empty list and every set optional
  // field except `demand` and `sales`; the rest of the stored record stays.
  Result<void> UpdateOrg(const Org& org);
  // Takes over every set field.
  Result<void> UpdateAgent(const Agent& agent);

  // Fields of organisations.
  Result<FloatList> GetList(int32_t org_id, OrgList list) const;
  Result<void> SetList(int32_t org_id, OrgList list, std::span<const float> values);
  // Firm inventory; nullopt when not set.
  Result<std::optional<int32_t>> GetInventory(int32_t org_id) const;
  Result<void> SetInventory(int32_t org_id, int32_t inventory);
  Result<int32_t> AddInventory(int32_t org_id, int32_t delta);
  // Firm price; a price that is not set is refused rather than read as 0.
  Result<float> GetPrice(int32_t org_id) const;
  Result<void> SetPrice(int32_t org_id, float price);
  Result<float> AddPrice(int32_t org_id, float delta);
  // Bank interest rate; nullopt when not set.
  Result<std::optional<float>> GetInterestRate(int32_t org_id) const;
  Result<void> SetInterestRate(int32_t org_id, float rate);
  Result<float> AddInterestRate(int32_t org_id, float delta);
  // Money of an organisation (firm, bank or government) or, when no
  // organisation has the id, of an agent. Not set reads as 0.
  Result<float> GetCurrency(int32_t id) const;
  Result<void> SetCurrency(int32_t id, float currency);
  Result<float> AddCurrency(int32_t id, float delta);
  // Ids of the organisations of one type, in no fixed order.
  std::vector<int32_t> GetOrgEntityIds(OrgType type) const;

  // Batches and deltas; each stops at its first error.
  // `type` is "org" or "agent".
  Result<BatchRecords> BatchGet(std::span<const int32_t> ids, std::string_view type) const;
  // Replaces whole records (unlike `UpdateOrg`), organisations first.
  Result<void> BatchUpdate(const RecordList<Org>& orgs, const RecordList<Agent>& agents);
  Result<void> DeltaUpdateOrg(const DeltaUpdateOrgRequest& delta);
  Result<void> DeltaUpdateAgent(const DeltaUpdateAgentRequest& delta);
  Result<void> BatchDeltaUpdate(const RecordList<DeltaUpdateOrgRequest>& orgs,
                                const RecordList<DeltaUpdateAgentRequest>& agents);

  // Files: every record as one `EconomyEntities` in protobuf binary form.
  // Saving replaces the file atomically; loading replaces the whole store,
  // or leaves it untouched on any error.
  Result<void> SaveEntities(const std::string& file_path) const;
  Result<void> LoadEntities(const std::string& file_path);

  // Calculations; each runs under the store lock from start to end.
  Result<TaxResult> CalculateTaxesDue(int32_t org_id, std::span<const int32_t> agent_ids,
                                      std::span<const float> incomes, bool enable_redistribution);
  Result<ConsumptionResult> CalculateConsumption(std::span<const int32_t> firm_ids,
                                                 int32_t agent_id, std::span<const int32_t> demands,
                                                 bool consumption_accumulation);
  Result<InterestResult> CalculateInterest(int32_t bank_id, std::span<const int32_t> agent_ids);
  Result<float> CalculateRealGDP(int32_t nbs_id);

 private:
  // Helpers below expect `mu_` held.
  Org* FindOrg(int32_t id);
  const Org* FindOrg(int32_t id) const;
  Agent* FindAgent(int32_t id);
  const Agent* FindAgent(int32_t id) const;
  // The organisation `id` when its type is `type`; otherwise "organization %d
  // not found" or "only <kind> type organization can <verb> <what>".
  Result<Org*> FindOrgOfType(int32_t id, OrgType type, std::string_view verb,
                             std::string_view what);
  Result<const Org*> FindOrgOfType(int32_t id, OrgType type, std::string_view verb,
                                   std::string_view what) const;
  // Where the money of `id` is kept: an organisation allowed to hold money
  // or, when no organisation has the id, an agent.
  struct CurrencyHolder;
  Result<CurrencyHolder> FindCurrencyHolder(int32_t id);
  Result<void> ApplyOrgDelta(const DeltaUpdateOrgRequest& delta);
  Result<void> ApplyAgentDelta(const DeltaUpdateAgentRequest& delta);

  mutable std::mutex mu_;
  // Held by a save from its snapshot to the end of its write, so that saves
  // reach the disk in the order of their snapshots: of two saves to one path
  // the newer snapshot is the one left. Taken before `mu_`.
  mutable std::mutex save_mu_;
  std::unordered_map<int32_t, Agent> agents_;
  std::unordered_map<int32_t, Org> orgs_;
};

}  // namespace veloria::economy

#endif  // VELORIA_ECONOMY_ECONOMY_STORE_H_
