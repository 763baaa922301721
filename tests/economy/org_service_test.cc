/*
 * Checks the organization service through its method table: which calls it serves, what errors
 * they give and what they return. The fixture fills a store, builds the service over it and offers
 * Call, which turns a method name and a request in protobuf text into a code and a text. The table
 * tests pass their rows through Call and compare both values. GoogleTest builds a new fixture for
 * each test, but the rows of one test share a store, so a row that changes data affects later
 * ones.
 */
#include "economy/org_service.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "city/economy/v2/org_service.pb.h"
#include "economy_test_util.h"

namespace veloria::economy {
namespace {

using rpc::Code;

// A call made straight through the service's table, as the protocol layer
// makes it.
struct Outcome {
  Code code = Code::kOk;
  std::string text;  // the error message, or the response as protobuf text
};

class OrgServiceTest : public ::testing::Test {
 protected:
  // The service is already built when this body runs, as member initialisers come first. It was
  // given the same store through a shared pointer, so the data filled in here reaches its
  // handlers.
  OrgServiceTest() { testing::FillStore(*store_); }

  // Finds the method by name, makes empty messages of its types from the prototypes, parses the
  // request text and runs the handler directly. The response text is used when the handler reports
  // success; otherwise the status message takes its place.
  Outcome Call(const std::string& method_name, const std::string& request_text) {
    const rpc::Method* method = service_->FindMethod(method_name);
    if (method == nullptr) return {Code::kUnimplemented, "no method " + method_name};
    // New gives an empty message of the prototype's concrete type and leaves the caller to own it,
    // hence the unique pointers.
    std::unique_ptr<google::protobuf::Message> request(method->request_prototype->New());
    std::unique_ptr<google::protobuf::Message> response(method->response_prototype->New());
    // EXPECT is used since ASSERT needs a function that returns void. After a failed parse the
    // test is marked as failed, yet the handler still runs.
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(request_text, request.get()))
        << request_text;
    rpc::CallContext context;
    rpc::Status status = method->handler(*request, response.get(), context);
    if (!status.ok()) return {status.code, status.message};
    return {Code::kOk, response->ShortDebugString()};
  }

  // Must stay above service_: members are initialised in declaration order, and the initialiser of
  // service_ reads store_.
  std::shared_ptr<EconomyStore> store_ = std::make_shared<EconomyStore>();
  std::shared_ptr<rpc::Service> service_ = MakeOrgService(store_);
};

TEST_F(OrgServiceTest, ServesEveryCallOfTheSchemaWithItsMessages) {
  const auto* schema =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kOrgServiceName);
  ASSERT_NE(schema, nullptr);
  EXPECT_EQ(service_->full_name(), schema->full_name());
  // Stops the test on a mismatch, because the loop below indexes the service's methods with the
  // schema's positions.
  ASSERT_EQ(service_->methods().size(), static_cast<std::size_t>(schema->method_count()));
  // Pins the size of the schema: adding or dropping a call there fails here until the number is
  // changed too.
  EXPECT_EQ(schema->method_count(), 66);
  for (int i = 0; i < schema->method_count(); ++i) {
    const auto* expected = schema->method(i);
    const rpc::Method& served = service_->methods()[i];
    EXPECT_EQ(served.name, expected->name());
    EXPECT_EQ(served.kind, rpc::MethodKind::kUnary);
    // Descriptors are compared by address, which works because a message type has a single
    // descriptor in the generated pool.
    EXPECT_EQ(served.request_prototype->GetDescriptor(), expected->input_type()) << served.name;
    EXPECT_EQ(served.response_prototype->GetDescriptor(), expected->output_type()) << served.name;
  }
}

TEST_F(OrgServiceTest, FailuresCarryTheirCodeAndWrappedMessage) {
  struct Case {
    std::string method;
    std::string request;
    Code code;
    std::string message;
  };
  // The ids pick the failure: 9 is absent from the store, 4 is the NBS organization, 2 is not a
  // firm, and 6 is a firm with neither inventory nor price set. Rows with kInternal expect a
  // prefix that names the action, such as "failed to add org: ", before the cause.
  const std::vector<Case> cases = {
      {"AddOrg", "org { id: 1 }", Code::kInternal,
       "failed to add org: organization 1 already exists in simulation system"},
      {"GetOrg", "org_id: 9", Code::kInternal, "failed to get org: organization 9 not found"},
      {"RemoveAgent", "agent_id: 9", Code::kInternal,
       "failed to remove agent: agent 9 not found in simulation system"},
      {"GetPrices", "org_id: 1", Code::kInternal,
       "failed to get prices: only NBS type organization can get prices"},
      {"SetUnemployment", "org_id: 1", Code::kInternal,
       "failed to set unemployment: only NBS type organization can set unemployment rate"},
      {"GetWorkingHours", "org_id: 9", Code::kInternal,
       "failed to get working hours: organization 9 not found"},
      {"AddInventory", "org_id: 6 delta_inventory: 1", Code::kInternal,
       "failed to add inventory: inventory is not set"},
      {"GetPrice", "org_id: 6", Code::kInternal,
       "failed to get price: price is not set for firm 6"},
      {"AddCurrency", "org_id: 4", Code::kInternal,
       "failed to add currency: organization type ORG_TYPE_NBS does not support currency "
       "operations"},
      {"SetBracketRates", "org_id: 4", Code::kInternal,
       "failed to set bracket rates: only government type organization can set bracket rates"},
      {"CalculateTaxesDue", "government_id: 9", Code::kInternal,
       "failed to calculate taxes: the required Org 9 not in Simulation System"},
      {"CalculateInterest", "bank_id: 1", Code::kInternal,
       "failed to calculate interest: organization must be bank type"},
      {"SaveEconomyEntities", "file_path: '/nonexistent-dir/economy.pb'", Code::kInternal,
       "failed to save entities: failed to write file: open /nonexistent-dir/economy.pb: no such "
       "file or directory"},
      {"LoadEconomyEntities", "", Code::kInternal,
       "failed to load entities: failed to read file: open : no such file or directory"},
      {"BatchGet", "ids: 1 type: 'orgs'", Code::kInternal,
       "failed to batch get: invalid type: orgs"},
      {"BatchUpdate", "agents { id: 9 }", Code::kInternal,
       "failed to batch update: agent 9 not found"},
      {"DeltaUpdateAgent", "agent_id: 9", Code::kInternal,
       "failed to delta update agent: agent 9 not found"},
      {"BatchDeltaUpdate", "orgs { org_id: 9 }", Code::kInternal,
       "failed to batch delta update: org 9 not found"},
      // These three pass the store's message on bare.
      {"CalculateConsumption", "agent_id: 9", Code::kUnknown, "agent 9 not found"},
      {"DeltaUpdateOrg", "org_id: 2 delta_price: 1", Code::kUnknown,
       "price field only available for firm type organizations"},
      {"CalculateRealGDP", "nbs_agent_id: 9", Code::kUnknown, "NBS agent with ID 9 not found"},
      {"AddEmployee", "org_id: 1 employee_id: 100", Code::kUnimplemented,
       "city.economy.v2.OrgService.AddEmployee is not implemented"},
      {"GetCitizens", "", Code::kUnimplemented,
       "city.economy.v2.OrgService.GetCitizens is not implemented"},
  };
  for (const Case& c : cases) {
    Outcome outcome = Call(c.method, c.request);
    EXPECT_EQ(outcome.code, c.code) << c.method;
    EXPECT_EQ(outcome.text, c.message) << c.method;
  }
}

// AddPrice leaves organization 1 at a price of 2.5 and AddCurrency leaves agent 100 with 50.5. A
// demand of 2 then costs 2 * 2.5 = 5, so currency drops to 45.5 and consumption grows from 1 to 6.
// The same purchase without accumulation drops currency to 40.5 and sets consumption to 5.
TEST_F(OrgServiceTest, ResponsesCarryTheResults) {
  struct Case {
    std::string method;
    std::string request;
    std::string response;
  };
  // Run in order against one store. Zeros do not show in protobuf text.
  const std::vector<Case> cases = {
      {"GetInventory", "org_id: 6", ""},
      {"GetInterestRate", "org_id: 2", "interest_rate: 0.05"},
      {"SetInterestRate", "org_id: 2 interest_rate: 0", ""},
      {"GetInterestRate", "org_id: 2", ""},
      {"AddInventory", "org_id: 1 delta_inventory: -3", "inventory: 7"},
      {"AddPrice", "org_id: 1 delta_price: 0.5", "price: 2.5"},
      {"AddCurrency", "org_id: 100 delta_currency: 0.5", "currency: 50.5"},
      {"SetWages", "org_id: 4 wages: [1, 2]", ""},
      {"GetWages", "org_id: 4", "wages: 1 wages: 2"},
      {"GetOrgEntityIds", "type: ORG_TYPE_BANK", "org_ids: 2"},
      {"BatchGet", "ids: [101] type: 'agent'", "agents { id: 101 }"},
      // Accumulation is on unless the request turns it off.
      {"UpdateAgent", "agent { id: 100 consumption: 1 }", ""},
      {"CalculateConsumption", "firm_ids: 1 agent_id: 100 demands: 2",
       "actual_consumption: 5 success: true"},
      {"GetAgent", "agent_id: 100", "agent { id: 100 currency: 45.5 consumption: 6 }"},
      {"CalculateConsumption",
       "firm_ids: 1 agent_id: 100 demands: 2 consumption_accumulation: false",
       "actual_consumption: 5 success: true"},
      {"GetAgent", "agent_id: 100", "agent { id: 100 currency: 40.5 consumption: 5 }"},
      {"CalculateConsumption", "firm_ids: 1 agent_id: 101 demands: 1", ""},
      {"CalculateRealGDP", "nbs_agent_id: 4", "real_gdp: 5"},
      {"CalculateTaxesDue", "government_id: 3 agent_ids: 101 incomes: 500",
       "taxes_due: 50 updated_incomes: 450"},
      {"CalculateInterest", "bank_id: 2 agent_ids: 101", "updated_currencies: 450"},
  };
  // The last rows lean on earlier ones: a tax of 50 on 500 leaves agent 101 with 450, and the
  // interest row still gives 450 because the rate of organization 2 was set to 0 above. An empty
  // text can also mean success false, as in the purchase by agent 101.
  for (const Case& c : cases) {
    Outcome outcome = Call(c.method, c.request);
    EXPECT_EQ(outcome.code, Code::kOk) << c.method << ": " << outcome.text;
    EXPECT_EQ(outcome.text, c.response) << c.method << " " << c.request;
  }
}

}  // namespace
}  // namespace veloria::economy
