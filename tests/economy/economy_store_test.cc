/*
 * Checks the economy store directly, without a server: lookups, access by organisation kind, unset
 * values, and single and batched updates. Each test gets its own store, filled in the fixture's
 * constructor, calls it, and then reads the records back to see what was kept. Failures are
 * compared by their exact text through ErrorOf, which gives "ok" for success. Several tests pin
 * down that an update which fails halfway keeps the changes made before the failure.
 */
#include "economy/economy_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "economy_test_util.h"

namespace veloria::economy {
namespace {

namespace pb = ::city::economy::v2;
using ::testing::ElementsAre;
using testing::EqualsProto;
using testing::ErrorOf;
using ::testing::IsEmpty;
using testing::Parse;
using ::testing::UnorderedElementsAre;

class EconomyStoreTest : public ::testing::Test {
 protected:
  EconomyStoreTest() { testing::FillStore(store_); }

  // Meant for ids known to exist; tests that expect a missing record call the store and read the
  // error instead.
  Org StoredOrg(int32_t id) { return store_.GetOrg(id).value(); }
  Agent StoredAgent(int32_t id) { return store_.GetAgent(id).value(); }

  EconomyStore store_;
};

TEST_F(EconomyStoreTest, RecordsAreKeyedByIdAndTheFirstOfTwoStays) {
  // A bank is offered under the firm's id, so the type read next shows which of the two records
  // was kept.
  EXPECT_EQ(ErrorOf(store_.AddOrg(Parse<Org>("id: 1 type: ORG_TYPE_BANK"))),
            "organization 1 already exists in simulation system");
  EXPECT_EQ(StoredOrg(1).type(), pb::ORG_TYPE_FIRM);
  EXPECT_EQ(ErrorOf(store_.AddAgent(Parse<Agent>("id: 100"))),
            "agent 100 already exists in simulation system");
  EXPECT_EQ(StoredAgent(100).currency(), 50);

  EXPECT_EQ(ErrorOf(store_.GetOrg(9)), "organization 9 not found");
  EXPECT_EQ(ErrorOf(store_.GetAgent(9)), "agent 9 not found");
  // Removing an unknown id has a longer error text than getting one, so the two are checked
  // separately.
  EXPECT_EQ(ErrorOf(store_.RemoveOrg(9)), "organization 9 not found in simulation system");
  EXPECT_EQ(ErrorOf(store_.RemoveAgent(9)), "agent 9 not found in simulation system");
  EXPECT_TRUE(store_.RemoveOrg(1).ok());
  EXPECT_TRUE(store_.RemoveAgent(100).ok());
  EXPECT_EQ(ErrorOf(store_.GetOrg(1)), "organization 1 not found");
  EXPECT_EQ(ErrorOf(store_.GetAgent(100)), "agent 100 not found");
}

// Each field belongs to one kind of organisation; ids 1 firm, 2 bank,
// 3 government, 4 NBS, 5 untyped, 6 firm without inventory and price.
TEST_F(EconomyStoreTest, FieldAccessIsCheckedAgainstTheStoredKind) {
  // The cases capture this array by reference, so it has to outlive them.
  const float kValues[] = {1.0f};
  struct Case {
    // Runs one store call and reduces its result to text, which lets calls with different result
    // types share one table.
    std::function<std::string(EconomyStore&)> call;
    std::string error;
  };
  // All cases share one store, and only the depression list of organisation 4 is really written,
  // so their order does not matter. The kind is checked before the value: adding to the inventory
  // of bank 2 reports the wrong kind, while firm 6, which is of the right kind, reports that the
  // inventory is not set. An unknown id is reported ahead of either.
  const std::vector<Case> cases = {
      {[](auto& s) { return ErrorOf(s.GetList(1, OrgList::kNominalGdp)); },
       "only NBS type organization can get nominal GDP"},
      {[&](auto& s) { return ErrorOf(s.SetList(2, OrgList::kRealGdp, kValues)); },
       "only NBS type organization can set real GDP"},
      {[](auto& s) { return ErrorOf(s.GetList(1, OrgList::kUnemployment)); },
       "only NBS type organization can get unemployment rate"},
      {[&](auto& s) { return ErrorOf(s.SetList(3, OrgList::kWages, kValues)); },
       "only NBS type organization can set wages"},
      {[](auto& s) { return ErrorOf(s.GetList(1, OrgList::kPrices)); },
       "only NBS type organization can get prices"},
      {[](auto& s) { return ErrorOf(s.GetList(4, OrgList::kBracketCutoffs)); },
       "only government type organization can get bracket cutoffs"},
      {[&](auto& s) { return ErrorOf(s.SetList(1, OrgList::kBracketRates, kValues)); },
       "only government type organization can set bracket rates"},
      {[](auto& s) { return ErrorOf(s.GetList(9, OrgList::kDepression)); },
       "organization 9 not found"},
      {[&](auto& s) { return ErrorOf(s.SetList(4, OrgList::kDepression, kValues)); }, "ok"},
      {[](auto& s) { return ErrorOf(s.GetInventory(2)); },
       "only firm type organization can get inventory"},
      {[](auto& s) { return ErrorOf(s.SetInventory(2, 1)); },
       "only firm type organization can set inventory"},
      {[](auto& s) { return ErrorOf(s.AddInventory(2, 1)); },
       "only firm type organization can modify inventory"},
      {[](auto& s) { return ErrorOf(s.AddInventory(9, 1)); }, "organization 9 not found"},
      {[](auto& s) { return ErrorOf(s.AddInventory(6, 1)); }, "inventory is not set"},
      {[](auto& s) { return ErrorOf(s.GetPrice(4)); }, "only firm type organization can get price"},
      {[](auto& s) { return ErrorOf(s.SetPrice(4, 1)); },
       "only firm type organization can set price"},
      {[](auto& s) { return ErrorOf(s.AddPrice(4, 1)); },
       "only firm type organization can modify price"},
      {[](auto& s) { return ErrorOf(s.GetPrice(6)); }, "price is not set for firm 6"},
      {[](auto& s) { return ErrorOf(s.AddPrice(6, 1)); }, "price is not set for firm 6"},
      {[](auto& s) { return ErrorOf(s.GetInterestRate(1)); },
       "only bank type organization can get interest rate"},
      {[](auto& s) { return ErrorOf(s.SetInterestRate(1, 1)); },
       "only bank type organization can set interest rate"},
      {[](auto& s) { return ErrorOf(s.AddInterestRate(1, 1)); },
       "only bank type organization can modify interest rate"},
      {[](auto& s) { return ErrorOf(s.GetCurrency(4)); },
       "organization type ORG_TYPE_NBS does not support currency operations"},
      {[](auto& s) { return ErrorOf(s.SetCurrency(5, 1)); },
       "organization type ORG_TYPE_UNSPECIFIED does not support currency operations"},
      {[](auto& s) { return ErrorOf(s.AddCurrency(9, 1)); },
       "ID 9 neither in Organizations nor Agents"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index in the message is the position in the table, counted from 0.
    EXPECT_EQ(cases[i].call(store_), cases[i].error) << "case " << i;
  }
}

TEST_F(EconomyStoreTest, UnsetValuesDifferFromZero) {
  // An inventory of 0 can be added to; a missing one cannot.
  EXPECT_EQ(store_.GetInventory(6).value(), std::nullopt);
  // Setting works on a missing value and is what makes the later addition possible.
  ASSERT_TRUE(store_.SetInventory(6, 0).ok());
  EXPECT_EQ(store_.GetInventory(6).value(), 0);
  EXPECT_EQ(store_.AddInventory(6, 3).value(), 3);

  ASSERT_TRUE(store_.AddOrg(Parse<Org>("id: 7 type: ORG_TYPE_BANK")).ok());
  // Reading a rate that is not set succeeds with an empty optional; only adding to it is an error.
  EXPECT_EQ(store_.GetInterestRate(7).value(), std::nullopt);
  EXPECT_EQ(ErrorOf(store_.AddInterestRate(7, 0.01f)), "interest rate is not set");
  // 0.05 + 0.01 is not exact in floats, hence the tolerant comparison.
  EXPECT_FLOAT_EQ(store_.AddInterestRate(2, 0.01f).value(), 0.06f);
  EXPECT_FLOAT_EQ(store_.AddPrice(1, 0.5f).value(), 2.5f);

  // Money that is not set reads as 0, for organisations as for agents.
  EXPECT_EQ(store_.GetCurrency(101).value(), 0.0f);
  // Unlike inventory, price and interest rate, money needs no earlier value: 0 + 5 = 5.
  EXPECT_EQ(store_.AddCurrency(101, 5).value(), 5.0f);
  EXPECT_EQ(store_.AddCurrency(3, 7).value(), 7.0f);
  EXPECT_EQ(store_.GetCurrency(3).value(), 7.0f);
}

TEST_F(EconomyStoreTest, AnIdOfBothKindsReachesTheOrganisationsMoney) {
  // Agents and organisations have separate id spaces, so agent 1 can be added beside firm 1.
  ASSERT_TRUE(store_.AddAgent(Parse<Agent>("id: 1 currency: 99")).ok());
  // The organisation is found first and takes the 12, while the agent keeps its 99.
  ASSERT_TRUE(store_.SetCurrency(1, 12).ok());
  EXPECT_EQ(store_.GetCurrency(1).value(), 12.0f);
  EXPECT_EQ(StoredAgent(1).currency(), 99.0f);
}

TEST_F(EconomyStoreTest, ListsAndIdsByKind) {
  const float kWages[] = {1.5f, 2.5f};
  ASSERT_TRUE(store_.SetList(4, OrgList::kWages, kWages).ok());
  EXPECT_THAT(store_.GetList(4, OrgList::kWages).value(), ElementsAre(1.5f, 2.5f));
  // A list that was never set reads as empty and is not an error, unlike the price of a firm
  // without one.
  EXPECT_THAT(store_.GetList(4, OrgList::kPrices).value(), IsEmpty());
  // Setting replaces the whole list, so an empty one clears it.
  ASSERT_TRUE(store_.SetList(4, OrgList::kWages, {}).ok());
  EXPECT_THAT(store_.GetList(4, OrgList::kWages).value(), IsEmpty());
  // The lists without a kind of their own are kept for any organisation.
  ASSERT_TRUE(store_.SetList(1, OrgList::kWorkingHours, kWages).ok());
  EXPECT_THAT(store_.GetList(1, OrgList::kWorkingHours).value(), ElementsAre(1.5f, 2.5f));

  // Compared without regard to order, so the test does not depend on how the store walks its
  // records.
  EXPECT_THAT(store_.GetOrgEntityIds(pb::ORG_TYPE_FIRM), UnorderedElementsAre(1, 6));
  EXPECT_THAT(store_.GetOrgEntityIds(pb::ORG_TYPE_UNSPECIFIED), ElementsAre(5));
}

TEST_F(EconomyStoreTest, UpdateOrgTakesOverWhatIsGivenAndBatchUpdateReplacesTheRecord) {
  ASSERT_TRUE(store_
                  .AddOrg(Parse<Org>("id: 7 type: ORG_TYPE_NBS wages: [1, 2] demand: 3 sales: 4 "
                                     "inventory: 5 employees: [8]"))
                  .ok());
  // Leaves out type, wages, inventory and employees, and gives a different demand and sales, so
  // the two kinds of update lead to different records.
  const Org update = Parse<Org>("id: 7 prices: [9] demand: 70 sales: 80 currency: 10");
  ASSERT_TRUE(store_.UpdateOrg(update).ok());
  // Prices and currency are taken over, and what the update leaves out stays. Demand and sales are
  // the exception: they remain 3 and 4 although 70 and 80 were given.
  EXPECT_THAT(StoredOrg(7),
              EqualsProto("id: 7 type: ORG_TYPE_NBS wages: [1, 2] prices: [9] demand: 3 sales: 4 "
                          "inventory: 5 currency: 10 employees: [8]"));
  EXPECT_EQ(ErrorOf(store_.UpdateOrg(Parse<Org>("id: 9"))), "organization 9 not found");

  RecordList<Org> orgs;
  *orgs.Add() = update;
  // The same message now replaces the record, so type, wages, inventory and employees are gone and
  // demand and sales become 70 and 80.
  ASSERT_TRUE(store_.BatchUpdate(orgs, {}).ok());
  EXPECT_THAT(StoredOrg(7), EqualsProto(update.ShortDebugString()));

  ASSERT_TRUE(store_.UpdateAgent(Parse<Agent>("id: 100 skill: 2 income: 3")).ok());
  // Only the fields given are changed, so the 50 in currency survives.
  EXPECT_THAT(StoredAgent(100), EqualsProto("id: 100 currency: 50 skill: 2 income: 3"));
  EXPECT_EQ(ErrorOf(store_.UpdateAgent(Parse<Agent>("id: 9"))), "agent 9 not found");
}

TEST_F(EconomyStoreTest, BatchesStopAtTheFirstUnknownId) {
  // Not in ascending order, to show that the results follow the request and not the ids.
  const int32_t kAgents[] = {101, 100};
  auto agents = store_.BatchGet(kAgents, "agent").value();
  ASSERT_EQ(agents.agents.size(), 2);
  EXPECT_EQ(agents.agents[0].id(), 101);
  EXPECT_EQ(agents.agents[1].id(), 100);
  EXPECT_TRUE(agents.orgs.empty());
  const int32_t kOrgs[] = {1, 9, 2};
  // One unknown id makes the whole read an error, even though organisation 1 was found before it.
  EXPECT_EQ(ErrorOf(store_.BatchGet(kOrgs, "org")), "org 9 not found");
  EXPECT_EQ(ErrorOf(store_.BatchGet(kAgents, "agents")), "invalid type: agents");
  // The type is checked even when there are no ids; the accepted words are the singular "agent"
  // and "org".
  EXPECT_EQ(ErrorOf(store_.BatchGet({}, "orgs")), "invalid type: orgs");

  // The first organisation is replaced before the unknown one ends the batch;
  // the agents are not reached.
  RecordList<Org> orgs;
  *orgs.Add() = Parse<Org>("id: 1 type: ORG_TYPE_FIRM inventory: 1");
  *orgs.Add() = Parse<Org>("id: 9");
  RecordList<Agent> new_agents;
  *new_agents.Add() = Parse<Agent>("id: 100 currency: 1");
  EXPECT_EQ(ErrorOf(store_.BatchUpdate(orgs, new_agents)), "org 9 not found");
  // There is no rollback: the inventory of 10 has already become 1 when id 9 fails.
  EXPECT_EQ(StoredOrg(1).inventory(), 1);
  EXPECT_EQ(StoredAgent(100).currency(), 50);
  *new_agents.Add() = Parse<Agent>("id: 9");
  // With no organisations in the way, agent 100 is replaced before agent 9 ends the batch, so its
  // currency is now 1.
  EXPECT_EQ(ErrorOf(store_.BatchUpdate({}, new_agents)), "agent 9 not found");
  EXPECT_EQ(StoredAgent(100).currency(), 1);
}

TEST_F(EconomyStoreTest, InventoryDeltasAreTruncatedTowardZero) {
  // The delta is cut before it is added, not the sum: -2.9 becomes -2 and gives 8, while cutting
  // 10 - 2.9 = 7.1 would give 7. Likewise 2.9 adds 2, 0.5 adds nothing and -10.99 takes away 10.
  for (auto [delta, expected] : {std::pair{2.9f, 12}, {-2.9f, 8}, {0.5f, 10}, {-10.99f, 0}}) {
    // Resets the stock, so each delta starts from 10 and not from the previous result.
    ASSERT_TRUE(store_.SetInventory(1, 10).ok());
    auto request = Parse<DeltaUpdateOrgRequest>("org_id: 1");
    request.set_delta_inventory(delta);
    ASSERT_TRUE(store_.DeltaUpdateOrg(request).ok());
    EXPECT_EQ(StoredOrg(1).inventory(), expected) << delta;
  }
}

TEST_F(EconomyStoreTest, OrgDeltasApplyInOrderAndKeepWhatCameBeforeAFailure) {
  // Inventory and interest-rate deltas to values that are not set do nothing;
  // money starts from 0.
  ASSERT_TRUE(store_
                  .DeltaUpdateOrg(Parse<DeltaUpdateOrgRequest>(
                      "org_id: 6 delta_inventory: 4 delta_currency: 3"))
                  .ok());
  // The delta of 4 left no trace, not even an inventory of 0, while the currency became 0 + 3.
  EXPECT_THAT(StoredOrg(6), EqualsProto("id: 6 type: ORG_TYPE_FIRM currency: 3"));
  // A price that is not set is treated more strictly than inventory: the delta is an error and is
  // not skipped.
  EXPECT_EQ(
      ErrorOf(store_.DeltaUpdateOrg(Parse<DeltaUpdateOrgRequest>("org_id: 6 delta_price: 1"))),
      "price is not set for firm 6");

  // A bank's price delta fails after its inventory delta, before its money.
  ASSERT_TRUE(store_.UpdateOrg(Parse<Org>("id: 2 inventory: 10 currency: 100")).ok());
  EXPECT_EQ(ErrorOf(store_.DeltaUpdateOrg(Parse<DeltaUpdateOrgRequest>(
                "org_id: 2 delta_inventory: 5 delta_price: 1 delta_currency: 5"))),
            "price field only available for firm type organizations");
  // 10 + 5 was stored before the price delta failed, and the currency delta after it was never
  // applied.
  EXPECT_EQ(StoredOrg(2).inventory(), 15);
  EXPECT_EQ(StoredOrg(2).currency(), 100);

  ASSERT_TRUE(store_
                  .DeltaUpdateOrg(Parse<DeltaUpdateOrgRequest>(
                      "org_id: 2 delta_interest_rate: 0.01 delta_currency: -5"))
                  .ok());
  // 0.05 + 0.01; the failed request before had not touched the rate.
  EXPECT_FLOAT_EQ(StoredOrg(2).interest_rate(), 0.06f);
  EXPECT_EQ(StoredOrg(2).currency(), 95);
  EXPECT_EQ(ErrorOf(store_.DeltaUpdateOrg(Parse<DeltaUpdateOrgRequest>("org_id: 9"))),
            "org 9 not found");
}

TEST_F(EconomyStoreTest, EmployeeDeltasAppendNewIdsAndDropRemovedOnes) {
  ASSERT_TRUE(store_.UpdateOrg(Parse<Org>("id: 1 employees: [1, 2, 5]")).ok());
  // 2 was there before; 3 is new and listed twice, so it is appended twice.
  ASSERT_TRUE(store_
                  .DeltaUpdateOrg(Parse<DeltaUpdateOrgRequest>(
                      "org_id: 1 add_employees: [2, 3, 3] remove_employees: [1]"))
                  .ok());
  // From [1, 2, 5], 1 is removed and 2 is not added again. The check for known ids looks at the
  // list as it was before the request, so the first 3 does not stop the second.
  EXPECT_THAT(StoredOrg(1).employees(), ElementsAre(2, 5, 3, 3));
  ASSERT_TRUE(store_
                  .DeltaUpdateOrg(Parse<DeltaUpdateOrgRequest>(
                      "org_id: 1 add_employees: [7] remove_employees: [3, 7]"))
                  .ok());
  // An id both added and removed in one request ends up absent, as 7 shows, and removing 3 drops
  // both of its entries.
  EXPECT_THAT(StoredOrg(1).employees(), ElementsAre(2, 5));
}

TEST_F(EconomyStoreTest, AgentDeltasAddOnlyToSetValuesExceptMoney) {
  // Only income is set, so the deltas that follow meet one set value and three that are not.
  ASSERT_TRUE(store_.AddAgent(Parse<Agent>("id: 102 income: 10")).ok());
  ASSERT_TRUE(store_
                  .DeltaUpdateAgent(Parse<DeltaUpdateAgentRequest>(
                      "agent_id: 102 delta_currency: 4 delta_skill: 1 "
                      "delta_consumption: 2 delta_income: 3"))
                  .ok());
  // Income becomes 10 + 3 and currency 0 + 4, while skill and consumption stay unset instead of
  // starting from 0.
  EXPECT_THAT(StoredAgent(102), EqualsProto("id: 102 currency: 4 income: 13"));
  EXPECT_EQ(ErrorOf(store_.DeltaUpdateAgent(Parse<DeltaUpdateAgentRequest>("agent_id: 9"))),
            "agent 9 not found");

  // Organisations first, then agents; the first error ends the batch.
  RecordList<DeltaUpdateOrgRequest> orgs;
  *orgs.Add() = Parse<DeltaUpdateOrgRequest>("org_id: 3 delta_currency: 1");
  RecordList<DeltaUpdateAgentRequest> agents;
  *agents.Add() = Parse<DeltaUpdateAgentRequest>("agent_id: 101 delta_currency: 1");
  *agents.Add() = Parse<DeltaUpdateAgentRequest>("agent_id: 9 delta_currency: 1");
  *agents.Add() = Parse<DeltaUpdateAgentRequest>("agent_id: 100 delta_currency: 1");
  // Organisation 3 and agent 101 have received their 1 by the time agent 9 fails, and both keep
  // it. Agent 100 comes after the failure, so it stays at 50.
  EXPECT_EQ(ErrorOf(store_.BatchDeltaUpdate(orgs, agents)), "agent 9 not found");
  EXPECT_EQ(StoredOrg(3).currency(), 1);
  EXPECT_EQ(StoredAgent(101).currency(), 1);
  EXPECT_EQ(StoredAgent(100).currency(), 50);
}

}  // namespace
}  // namespace veloria::economy
