/*
 * Checks the store's money calculations: income tax with optional redistribution, purchases from
 * firms, bank interest and real GDP. The tests share a small set of organizations and agents and
 * read balances back after each call, so both the returned figures and the stored records are
 * pinned. The failure cases matter as much: a refused purchase leaves everything untouched,
 * whereas tax and interest calls that meet an unknown agent keep what they already did for earlier
 * ones. Some results are compared bit for bit because the rounding is part of the contract.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "economy/economy_store.h"
#include "economy/tax_brackets.h"
#include "economy_test_util.h"

namespace veloria::economy {
namespace {

using ::testing::ElementsAre;
using testing::EqualsProto;
using testing::ErrorOf;
using ::testing::FloatEq;
using ::testing::IsEmpty;
using testing::Parse;

TEST(IncomeTaxTest, DefaultBracketsTaxEachPartAtItsRate) {
  struct Case {
    float income;
    float tax;
  };
  // An income of 808.33 lies entirely in the 0.10 bracket and owes 80.833. Zero and negative
  // incomes owe nothing.
  for (const Case& c :
       {Case{1000, 103.8334f},  // 0.12 * 191.67 + 0.10 * 808.33
        Case{500, 50}, Case{0, 0}, Case{-10, 0}, Case{808.33f, 80.833f}, Case{50000, 15582.292f}}) {
    EXPECT_FLOAT_EQ(IncomeTax(c.income, kDefaultBracketCutoffs, kDefaultBracketRates), c.tax)
        << c.income;
  }
  // Each bracket's share is one fused multiply-add: two roundings would give
  // 81.1533966 here.
  EXPECT_EQ(IncomeTax(811, kDefaultBracketCutoffs, kDefaultBracketRates), 81.1534042f);
  // Six cutoffs cannot be paired with the seven default rates, and the result is a tax of 0, not a
  // partial sum.
  const float six_cutoffs[] = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(IncomeTax(1000, six_cutoffs, kDefaultBracketRates), 0.0f);
}

// GoogleTest builds a new fixture for each test, so balances never carry over. Firm 6 has no
// inventory, firm 7 has no price and agent 101 has no currency; the error cases and the expected
// sums depend on these gaps.
class CalculationsTest : public ::testing::Test {
 protected:
  CalculationsTest() {
    for (const char* org : {
             "id: 1 type: ORG_TYPE_GOVERNMENT",
             "id: 2 type: ORG_TYPE_BANK interest_rate: 0.05 currency: 100",
             "id: 3 type: ORG_TYPE_FIRM inventory: 5 price: 2",
             "id: 4 type: ORG_TYPE_FIRM inventory: 100 price: 3",
             "id: 5 type: ORG_TYPE_NBS",
             "id: 6 type: ORG_TYPE_FIRM price: 1",
             "id: 7 type: ORG_TYPE_FIRM inventory: 1",
         }) {
      // ASSERT macros return from the enclosing function and cannot be used in a constructor,
      // hence EXPECT.
      EXPECT_TRUE(store_.AddOrg(Parse<Org>(org)).ok());
    }
    for (const char* agent : {"id: 100 currency: 5", "id: 101", "id: 102 currency: 50"}) {
      EXPECT_TRUE(store_.AddAgent(Parse<Agent>(agent)).ok());
    }
  }

  // Serves organizations and agents alike, since the tests pass ids of both kinds.
  float Money(int32_t id) { return store_.GetCurrency(id).value(); }

  EconomyStore store_;
};

TEST_F(CalculationsTest, TaxesGoToTheGovernment) {
  const int32_t ids[] = {100, 101};
  const float incomes[] = {1000, 500};
  auto taxes = store_.CalculateTaxesDue(1, ids, incomes, false).value();
  EXPECT_FLOAT_EQ(taxes.total_tax, 153.8334f);
  EXPECT_THAT(taxes.updated_incomes, ElementsAre(FloatEq(896.1666f), 450.0f));
  // The 5 already held plus the net income of 896.1666.
  EXPECT_FLOAT_EQ(Money(100), 901.1666f);
  EXPECT_EQ(Money(101), 450);
  EXPECT_FLOAT_EQ(Money(1), 153.8334f);
}

TEST_F(CalculationsTest, RedistributionSharesTheTaxPerListedId) {
  const int32_t ids[] = {100, 101, 102};
  const float incomes[] = {100, 100, 100};
  // Each agent pays 10, and the pot of 30 is split over three ids. Agent 100 ends with 5 + 90 + 10
  // = 105, while the updated incomes leave the share out and stay at 90.
  auto taxes = store_.CalculateTaxesDue(1, ids, incomes, true).value();
  EXPECT_EQ(taxes.total_tax, 30);
  EXPECT_THAT(taxes.updated_incomes, ElementsAre(90, 90, 90));
  EXPECT_EQ(Money(100), 105);
  EXPECT_EQ(Money(101), 100);
  EXPECT_EQ(Money(102), 150);
  // The government's currency field is not even set, which differs from holding 0.
  EXPECT_FALSE(store_.GetOrg(1)->has_currency());

  // An id listed twice is taxed and paid twice.
  const int32_t twice[] = {101, 101};
  const float two[] = {100, 100};
  ASSERT_TRUE(store_.CalculateTaxesDue(1, twice, two, true).ok());
  // Agent 101 had 100. Each listing adds 90 net and half of the 20 collected, so 100 + 2 * 100 =
  // 300.
  EXPECT_EQ(Money(101), 300);
}

TEST_F(CalculationsTest, TheGovernmentsOwnBracketsReplaceTheDefaultsOneListAtATime) {
  const int32_t ids[] = {101};
  const float incomes[] = {1000};
  // Own rates with the default cutoffs.
  ASSERT_TRUE(store_.SetList(1, OrgList::kBracketRates, std::vector<float>(7, 0.5f)).ok());
  // With the same rate in every bracket, the cutoffs cannot affect the sum: 1000 * 0.5.
  EXPECT_FLOAT_EQ(store_.CalculateTaxesDue(1, ids, incomes, false)->total_tax, 500);
  // Six cutoffs against seven rates collect nothing.
  ASSERT_TRUE(
      store_.SetList(1, OrgList::kBracketCutoffs, std::vector<float>{0, 1, 2, 3, 4, 5}).ok());
  auto none = store_.CalculateTaxesDue(1, ids, incomes, false).value();
  EXPECT_EQ(none.total_tax, 0);
  EXPECT_THAT(none.updated_incomes, ElementsAre(1000));
}

TEST_F(CalculationsTest, TaxErrorsKeepTheAgentsAlreadyTaxed) {
  const int32_t ids[] = {101, 9, 102};
  const float incomes[] = {500, 500, 500};
  EXPECT_EQ(ErrorOf(store_.CalculateTaxesDue(8, ids, incomes, false)),
            "the required Org 8 not in Simulation System");
  EXPECT_EQ(ErrorOf(store_.CalculateTaxesDue(1, ids, std::span(incomes, 2), false)),
            "length of agent IDs and incomes must match");
  EXPECT_EQ(ErrorOf(store_.CalculateTaxesDue(1, ids, incomes, false)), "agent 9 not found");
  // A single net payment of 500 - 50. The two calls refused before it therefore paid nobody.
  EXPECT_EQ(Money(101), 450);
  // Listed after the unknown agent 9, so never reached.
  EXPECT_EQ(Money(102), 50);
  EXPECT_EQ(Money(1), 0);
}

TEST_F(CalculationsTest, ConsumptionSellsWhatTheFirmHas) {
  const int32_t firms[] = {3};
  const int32_t demands[] = {8};
  // The firm has 5 of the 8 units wanted and sells those at 2 each, so the cost is 10. Its demand
  // then grows by the 5 sold, not by the 8 asked for.
  auto bought = store_.CalculateConsumption(firms, 102, demands, true).value();
  EXPECT_EQ(bought.actual_consumption, 10);
  EXPECT_TRUE(bought.success);
  EXPECT_THAT(store_.GetAgent(102).value(), EqualsProto("id: 102 currency: 40 consumption: 10"));
  EXPECT_THAT(store_.GetOrg(3).value(),
              EqualsProto("id: 3 type: ORG_TYPE_FIRM inventory: 0 price: 2 currency: 10 "
                          "demand: 5 sales: 5"));
  // The firm is sold out now; accumulation adds to the consumption so far.
  bought = store_.CalculateConsumption(firms, 102, demands, true).value();
  // Buying from an empty stock counts as success at no cost; only lack of money makes it false.
  EXPECT_TRUE(bought.success);
  EXPECT_EQ(bought.actual_consumption, 0);
  EXPECT_EQ(store_.GetAgent(102)->consumption(), 10);
  // Without accumulation the consumption is replaced.
  const int32_t other[] = {4};
  const int32_t one[] = {1};
  // One unit at 3 replaces the earlier 10. The accumulating purchase after it gives 3 + 3 = 6.
  ASSERT_TRUE(store_.CalculateConsumption(other, 102, one, false)->success);
  EXPECT_EQ(store_.GetAgent(102)->consumption(), 3);
  ASSERT_TRUE(store_.CalculateConsumption(other, 102, one, true)->success);
  EXPECT_EQ(store_.GetAgent(102)->consumption(), 6);
}

// The comparison has to be exact: the two possible sums are neighbouring floats, and
// EXPECT_FLOAT_EQ would accept either.
TEST_F(CalculationsTest, TheCostIsSummedWithFusedMultiplyAdds) {
  ASSERT_TRUE(store_.AddOrg(Parse<Org>("id: 8 type: ORG_TYPE_FIRM inventory: 9 price: 0.1")).ok());
  ASSERT_TRUE(store_.AddOrg(Parse<Org>("id: 9 type: ORG_TYPE_FIRM inventory: 9 price: 0.7")).ok());
  const int32_t firms[] = {8, 9};
  const int32_t demands[] = {3, 3};
  // Separate roundings would give 2.39999986.
  EXPECT_EQ(store_.CalculateConsumption(firms, 102, demands, true)->actual_consumption, 2.4000001f);
}

TEST_F(CalculationsTest, AnAgentWhoCannotPayBuysNothing) {
  // 20 units at 3 cost 60; the agent has 50.
  const int32_t firms[] = {3, 4};
  const int32_t demands[] = {0, 20};
  auto bought = store_.CalculateConsumption(firms, 102, demands, true).value();
  EXPECT_FALSE(bought.success);
  EXPECT_EQ(bought.actual_consumption, 0);
  EXPECT_THAT(store_.GetAgent(102).value(), EqualsProto("id: 102 currency: 50"));
  EXPECT_EQ(store_.GetInventory(4)->value(), 100);
  // The demand field is still unset, so the refused purchase wrote nothing to the firm.
  EXPECT_EQ(store_.GetOrg(4)->has_demand(), false);
}

TEST_F(CalculationsTest, AFirmListedTwiceSellsTwiceFromTheSameStock) {
  const int32_t firms[] = {3, 3};
  const int32_t demands[] = {4, 4};
  auto bought = store_.CalculateConsumption(firms, 102, demands, true).value();
  // Both entries are measured against the starting stock of 5, so each sells its full 4: 8 units
  // at 2 cost 16, and the stock falls to 5 - 8 = -3.
  EXPECT_EQ(bought.actual_consumption, 16);
  EXPECT_THAT(store_.GetOrg(3).value(),
              EqualsProto("id: 3 type: ORG_TYPE_FIRM inventory: -3 price: 2 currency: 16 "
                          "demand: 8 sales: 8"));
  // Stock below zero sells nothing.
  const int32_t one[] = {3};
  const int32_t demand[] = {1};
  EXPECT_EQ(store_.CalculateConsumption(one, 102, demand, true)->actual_consumption, 0);
  EXPECT_EQ(store_.GetInventory(3)->value(), -3);
}

TEST_F(CalculationsTest, ConsumptionErrorsChangeNothing) {
  struct Case {
    std::vector<int32_t> firms;
    int32_t agent;
    std::vector<int32_t> demands;
    std::string error;
  };
  // Where the second firm is at fault, firm 3 comes first and could sell. Its stock of 5 at the
  // end shows that the whole list is checked before anything is sold.
  const std::vector<Case> cases = {
      {{3, 4}, 102, {1}, "number of firms and demands must match"},
      {{3}, 9, {1}, "agent 9 not found"},
      {{3, 9}, 102, {1, 1}, "firm 9 not found"},
      {{3, 2}, 102, {1, 1}, "organization 2 must be firm type"},
      {{3, 6}, 102, {1, 1}, "inventory is not set for firm 6"},
      {{3, 7}, 102, {1, 1}, "price is not set for firm 7"},
      {{3, 4}, 102, {1, -1}, "demand -1 for firm 4 is negative"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf(store_.CalculateConsumption(c.firms, c.agent, c.demands, true)), c.error);
  }
  EXPECT_EQ(store_.GetInventory(3)->value(), 5);
  EXPECT_EQ(Money(102), 50);
}

TEST_F(CalculationsTest, TheBankPaysInterestOnTheAgentsMoney) {
  ASSERT_TRUE(store_.SetCurrency(101, 200).ok());
  const int32_t ids[] = {101, 102};
  // At a rate of 0.05, 200 earns 10 and 50 earns 2.5. The bank pays the 12.5 out of its 100.
  auto interest = store_.CalculateInterest(2, ids).value();
  EXPECT_FLOAT_EQ(interest.total_interest, 12.5f);
  EXPECT_THAT(interest.updated_currencies, ElementsAre(210, 52.5f));
  EXPECT_EQ(Money(101), 210);
  EXPECT_FLOAT_EQ(Money(2), 87.5f);

  // An unknown agent ends the call: those before keep their interest, the
  // bank pays nothing.
  const int32_t broken[] = {101, 9};
  EXPECT_EQ(ErrorOf(store_.CalculateInterest(2, broken)), "agent 9 not found");
  // Interest applies to the current balance: 210 * 1.05 = 220.5.
  EXPECT_FLOAT_EQ(Money(101), 220.5f);
  EXPECT_FLOAT_EQ(Money(2), 87.5f);

  // Bank 2 has a rate, so a bank without one is added to reach the last error.
  ASSERT_TRUE(store_.AddOrg(Parse<Org>("id: 8 type: ORG_TYPE_BANK")).ok());
  EXPECT_EQ(ErrorOf(store_.CalculateInterest(9, ids)), "bank 9 not found");
  EXPECT_EQ(ErrorOf(store_.CalculateInterest(3, ids)), "organization must be bank type");
  EXPECT_EQ(ErrorOf(store_.CalculateInterest(8, ids)), "interest rate is not set");
}

TEST_F(CalculationsTest, RealGdpSumsConsumptionAndAppendsToTheSeries) {
  ASSERT_TRUE(store_.UpdateAgent(Parse<Agent>("id: 100 consumption: 10")).ok());
  ASSERT_TRUE(store_.UpdateAgent(Parse<Agent>("id: 101 consumption: 20")).ok());
  EXPECT_EQ(store_.CalculateRealGDP(5).value(), 30);
  ASSERT_TRUE(store_.UpdateAgent(Parse<Agent>("id: 102 consumption: 0.5")).ok());
  // The sum is recomputed from the agents' present consumption, giving 30.5 rather than adding to
  // the earlier 30.
  EXPECT_EQ(store_.CalculateRealGDP(5).value(), 30.5f);
  EXPECT_THAT(store_.GetList(5, OrgList::kRealGdp).value(), ElementsAre(30, 30.5f));

  EXPECT_EQ(ErrorOf(store_.CalculateRealGDP(9)), "NBS agent with ID 9 not found");
  EXPECT_EQ(ErrorOf(store_.CalculateRealGDP(1)), "org 1 is not a NBS agent");
  // The two failed calls appended nothing to the series.
  EXPECT_THAT(store_.GetList(5, OrgList::kRealGdp).value(), ElementsAre(30, 30.5f));
}

}  // namespace
}  // namespace veloria::economy
