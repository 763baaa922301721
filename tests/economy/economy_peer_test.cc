// The organisation service of the running simulator, called by real
// third-party clients while the stepper drives its steps: Python grpcio
// (gRPC over HTTP/2) and Connect-ES (Connect JSON). One in-process sidecar
// shows the registration without the step lock.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../app/process.h"
#include "city/economy/v2/org_service.pb.h"
#include "economy/org_service.h"
#include "economy_test_util.h"
#include "rpc/grpc_client.h"
#include "sync/sidecar.h"

namespace veloria::economy {
namespace {

namespace fs = std::filesystem;
namespace v2 = ::city::economy::v2;
using namespace std::chrono_literals;
using testing::Parse;
using ::testing::StartsWith;

// Replays one table of calls through two outside clients against a live simulator and compares
// each printed outcome with the table; a further test loads the service from eight processes and
// adds up what they report. The fixture starts the simulator and the stepper afresh for each test
// and waits until a call answers and a heartbeat is logged. A scenario travels from Step values to
// a JSON file, into the client's standard input, and back as one output line per step in the same
// order. Its steps build on each other, so they need an empty economy and their given order.
const fs::path kPeers = fs::path(VELORIA_TEST_DATA).parent_path() / "peers";
const fs::path kNpmPeers = veloria::testing::NpmPeersDir();

using veloria::testing::CommandResult;
using veloria::testing::InstallNpmPeers;
using veloria::testing::Lines;
using veloria::testing::RunCommand;

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One call of a scenario and what it must give: a response (protobuf JSON,
// floats compared to 32-bit precision) or an error "<code> <message>".
struct Step {
  // The bare method name; the service name is put in front of it both when the call is written and
  // when the response type is looked up.
  std::string method;
  // Spliced into the calls file as it stands, so it must be a valid JSON object.
  std::string request;
  std::string response;
  // Empty means the call must succeed. If it is set, the response above is ignored and the text
  // must match exactly, starting with the numeric gRPC code, such as 13 for INTERNAL or 12 for
  // UNIMPLEMENTED.
  std::string error = {};
};

// The simulator on an empty map, stepped by the stepper until the test
// stops it; its log shows a heartbeat every few steps.
class EconomyPeerTest : public veloria::testing::RunFixture {
 protected:
  static constexpr char kHeartbeat[] = "] [INFO] DAY ";

  void SetUp() override {
    // Long enough never to end by itself; 1 ms per step at least.
    WriteConfig(EmptyCityInput() + "control:\n  step: {total: 1000000, interval: 1}\n");
    // RunWhileStepping measures progress by heartbeats, so they must come often: a long interval
    // could let a short command end without a new one.
    veloria_ = StartVeloria({"-config", "run.yaml", "-run.min_step_time", "1",
                             "-log.heartbeat_interval", "10"});
    stepper_ = StartStepper({"-config", "run.yaml"});
    // Both processes are started before the first assertion because TearDown still runs after a
    // fatal failure here and uses both pointers.
    ASSERT_TRUE(WaitForEconomy()) << veloria_->Stderr();
    ASSERT_TRUE(veloria_->WaitForOutput(kHeartbeat)) << veloria_->Stderr();
  }

  void TearDown() override {
    // The run is far too long to finish, so it is ended by a signal, and the simulator must answer
    // that with a normal exit and status 0.
    veloria_->Signal(SIGTERM);
    const veloria::testing::Ending ran = veloria_->Wait();
    EXPECT_TRUE(ran.exited);
    EXPECT_EQ(ran.status, 0) << veloria_->Stderr();
    stepper_->Wait(10s);  // it says the barrier went away and ends
  }

  // The economy is registered once the simulator has started serving.
  bool WaitForEconomy() {
    // Up to 200 tries with 50 ms between them give about 10 s of waiting, plus at most 1 s for
    // each call that hangs.
    for (int i = 0; i < 200; ++i) {
      v2::GetOrgEntityIdsResponse response;
      // Only the status matters: on the empty map there is nothing to list, and an answer shows
      // that the method is registered.
      if (client_.Call(Path("GetOrgEntityIds"), v2::GetOrgEntityIdsRequest(), &response, 1s)
              .ok()) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A gRPC request path has the form "/<full service name>/<method>".
  static std::string Path(const std::string& method) {
    return fmt::format("/{}/{}", kOrgServiceName, method);
  }

  // One call through the test's own client; an error fails the test.
  template <typename Response, typename Request>
  Response MustCall(const std::string& method, const std::string& request_text) {
    Response response;
    // A non-fatal check, since gtest's fatal ones cannot be used in a function that returns a
    // value. The caller therefore carries on with whatever the response holds and must check for
    // failures itself if later steps depend on it.
    const rpc::Status status =
        client_.Call(Path(method), Parse<Request>(request_text), &response, 5s);
    EXPECT_TRUE(status.ok()) << method << " " << request_text << ": " << status.message;
    return response;
  }

  // The id may be an agent's as well as an organisation's, as GetCurrency looks up both despite
  // the field name.
  float Currency(int32_t id) {
    return MustCall<v2::GetCurrencyResponse, v2::GetCurrencyRequest>(
               "GetCurrency", fmt::format("org_id: {}", id))
        .currency();
  }

  // Runs `command`; the simulator must go on stepping meanwhile.
  CommandResult RunWhileStepping(const std::string& command) {
    // Counted before the command starts, so that only heartbeats logged during or right after it
    // can raise the number. The command has to last long enough for at least one.
    const int before = Count(veloria_->Stdout(), kHeartbeat);
    CommandResult result = RunCommand(command);
    EXPECT_GT(Count(veloria_->Stdout(), kHeartbeat), before) << "no step ran during the calls";
    return result;
  }

  std::string WriteCalls(const std::vector<Step>& steps) {
    std::string json = "[";
    for (const Step& step : steps) {
      // Only the opening bracket is there before the first call, so the separator starts with the
      // second.
      if (json.size() > 1) json += ",\n";
      // The doubled braces are fmt escapes for literal ones. The request goes in unquoted, as a
      // nested object and not as a string.
      json += fmt::format(R"({{"protocol":"connect","httpVersion":"1.1","binary":false,)"
                          R"("method":"city.economy.v2.OrgService/{}","request":{}}})",
                          step.method, step.request);
    }
    json += "]";
    std::string path = (dir_ / "calls.json").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a client reads it.
    std::ofstream(path) << json;
    return path;
  }

  void ExpectOutcomes(const std::vector<Step>& steps, const CommandResult& result) {
    ASSERT_EQ(result.exit_code, 0) << result.out;
    std::vector<std::string> lines = Lines(result.out);
    // Must be fatal, since the loop indexes the lines by step number.
    ASSERT_EQ(lines.size(), steps.size()) << result.out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(fmt::format("step {}: {} {}", i, steps[i].method, steps[i].request));
      if (!steps[i].error.empty()) {
        EXPECT_EQ(lines[i], "error " + steps[i].error);
        continue;
      }
      // Also guards the substr(3) below, which cuts off these three characters.
      ASSERT_THAT(lines[i], StartsWith("ok "));
      // The response type comes from the method's descriptor, so a step need not name it. The
      // lookup takes the full dotted name and finds only services whose generated code is linked
      // in.
      const auto* method = google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(
          std::string(kOrgServiceName) + "." + steps[i].method);
      ASSERT_NE(method, nullptr);
      const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(
          method->output_type());
      // The factory keeps the prototype; the two messages made from it belong to this scope.
      std::unique_ptr<google::protobuf::Message> got(prototype->New());
      std::unique_ptr<google::protobuf::Message> want(prototype->New());
      // Parsing both sides makes field order and spacing irrelevant, while a field the response
      // type does not know still fails. Presence counts for optional fields: an inventory of 0 is
      // not the same as none.
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(lines[i].substr(3), got.get()).ok());
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(steps[i].response, want.get()).ok());
      google::protobuf::util::MessageDifferencer differ;
      // Decimal values such as 153.8334 have no exact float form, so an exact comparison would be
      // too strict.
      differ.set_float_comparison(google::protobuf::util::MessageDifferencer::APPROXIMATE);
      std::string difference;
      // Has to be set before Compare, which fills the string.
      differ.ReportDifferencesToString(&difference);
      EXPECT_TRUE(differ.Compare(*want, *got)) << difference;
    }
  }

  // Government 1, bank 2, firms 3, 4 and 7, NBS 5 and agents 100 to 102
  // through tax, consumption, interest, real GDP, a save, a change and a
  // load, and errors with their codes.
  std::vector<Step> Scenario() {
    const std::string saved = (dir_ / "economy.pb").string();
    // Never created, so loading it must fail.
    const std::string missing = (dir_ / "missing.pb").string();
    // Its parent directory does not exist, so the file cannot be opened for writing.
    const std::string nowhere = (dir_ / "no" / "economy.pb").string();
    // The path is inserted without JSON escaping, so it must not contain quotes or backslashes.
    auto path = [](const std::string& p) { return fmt::format(R"({{"filePath":"{}"}})", p); };
    // The balances carry over from step to step. Agent 101 gets 450 after tax, then 90 and a share
    // of 30 / 3 = 10, making 550; buying 5 units at 2 leaves 540; interest of 5 % adds 27, making
    // 567, and the last delta of 3 gives 570. The bank pays that interest: 1000 - 27 = 973. Agent
    // 102 goes from 50 to 50 + 90 + 10 = 150. Changing an early amount means working out the later
    // ones again.
    return {
        {"AddOrg", R"({"org":{"id":1,"type":"ORG_TYPE_GOVERNMENT"}})", "{}"},
        {"AddOrg", R"({"org":{"id":2,"type":"ORG_TYPE_BANK","interestRate":0.05,"currency":1000}})",
         "{}"},
        {"AddOrg", R"({"org":{"id":3,"type":"ORG_TYPE_FIRM","inventory":5,"price":2}})", "{}"},
        {"AddOrg", R"({"org":{"id":4,"type":"ORG_TYPE_FIRM","inventory":100,"price":3}})", "{}"},
        {"AddOrg", R"({"org":{"id":5,"type":"ORG_TYPE_NBS"}})", "{}"},
        {"AddOrg", R"({"org":{"id":7,"type":"ORG_TYPE_FIRM","price":1}})", "{}"},
        {"AddAgent", R"({"agent":{"id":100}})", "{}"},
        {"AddAgent", R"({"agent":{"id":101}})", "{}"},
        {"AddAgent", R"({"agent":{"id":102,"currency":50}})", "{}"},
        {"GetOrgEntityIds", R"({"type":"ORG_TYPE_BANK"})", R"({"orgIds":[2]})"},
        // Tax without redistribution goes to the government.
        {"CalculateTaxesDue", R"({"governmentId":1,"agentIds":[100,101],"incomes":[1000,500]})",
         R"({"taxesDue":153.8334,"updatedIncomes":[896.1666,450]})"},
        {"GetCurrency", R"({"orgId":1})", R"({"currency":153.8334})"},
        // With redistribution every listed agent gets an equal share back.
        {"CalculateTaxesDue",
         R"({"governmentId":1,"agentIds":[100,101,102],"incomes":[100,100,100],)"
         R"("enableRedistribution":true})",
         R"({"taxesDue":30,"updatedIncomes":[90,90,90]})"},
        {"GetCurrency", R"({"orgId":1})", R"({"currency":153.8334})"},
        {"BatchGet", R"({"ids":[100,101,102],"type":"agent"})",
         R"({"agents":[{"id":100,"currency":996.1666},{"id":101,"currency":550},)"
         R"({"id":102,"currency":150}]})"},
        // Consumption that succeeds: 8 wanted, 5 in stock at 2.
        {"CalculateConsumption", R"({"firmIds":[3],"agentId":101,"demands":[8]})",
         R"({"actualConsumption":10,"success":true})"},
        {"GetOrg", R"({"orgId":3})",
         R"({"org":{"id":3,"type":"ORG_TYPE_FIRM","inventory":0,"price":2,"currency":10,)"
         R"("demand":5,"sales":5}})"},
        // ... and one that cannot be paid: 180 against 150.
        {"CalculateConsumption", R"({"firmIds":[4],"agentId":102,"demands":[60]})", "{}"},
        {"GetInventory", R"({"orgId":4})", R"({"inventory":100})"},
        {"GetAgent", R"({"agentId":102})", R"({"agent":{"id":102,"currency":150}})"},
        {"CalculateInterest", R"({"bankId":2,"agentIds":[101]})",
         R"({"totalInterest":27,"updatedCurrencies":[567]})"},
        {"GetCurrency", R"({"orgId":2})", R"({"currency":973})"},
        {"CalculateRealGDP", R"({"nbsAgentId":5})", R"({"realGdp":10})"},
        {"GetRealGDP", R"({"orgId":5})", R"({"realGdp":[10]})"},
        // Save, change, load: the saved state is back.
        {"SaveEconomyEntities", path(saved), "{}"},
        {"AddCurrency", R"({"orgId":100,"deltaCurrency":4})", R"({"currency":1000.1666})"},
        {"AddOrg", R"({"org":{"id":6,"type":"ORG_TYPE_FIRM"}})", "{}"},
        {"RemoveAgent", R"({"agentId":102})", "{}"},
        {"LoadEconomyEntities", path(saved), "{}"},
        {"GetCurrency", R"({"orgId":100})", R"({"currency":996.1666})"},
        {"GetOrg", R"({"orgId":6})", "", "13 failed to get org: organization 6 not found"},
        {"GetAgent", R"({"agentId":102})", R"({"agent":{"id":102,"currency":150}})"},
        // A failed load keeps the store.
        {"LoadEconomyEntities", path(missing), "",
         "13 failed to load entities: failed to read file: open " + missing +
             ": no such file or directory"},
        {"GetCurrency", R"({"orgId":100})", R"({"currency":996.1666})"},
        {"SaveEconomyEntities", path(nowhere), "",
         "13 failed to save entities: failed to write file: open " + nowhere +
             ": no such file or directory"},
        // Errors with their codes.
        {"GetPrices", R"({"orgId":3})", "",
         "13 failed to get prices: only NBS type organization can get prices"},
        {"AddEmployee", R"({"orgId":3,"employeeId":100})", "",
         "12 city.economy.v2.OrgService.AddEmployee is not implemented"},
        {"CalculateRealGDP", R"({"nbsAgentId":99})", "", "2 NBS agent with ID 99 not found"},
        {"GetInventory", R"({"orgId":7})", "{}"},
        {"AddInventory", R"({"orgId":7,"deltaInventory":1})", "",
         "13 failed to add inventory: inventory is not set"},
        {"DeltaUpdateOrg", R"({"orgId":2,"deltaPrice":1,"deltaCurrency":5})", "",
         "2 price field only available for firm type organizations"},
        {"GetCurrency", R"({"orgId":2})", R"({"currency":973})"},
        {"BatchGet", R"({"ids":[1],"type":"orgs"})", "",
         "13 failed to batch get: invalid type: orgs"},
        {"GetCurrency", R"({"orgId":5})", "",
         "13 failed to get currency: organization type ORG_TYPE_NBS does not support currency "
         "operations"},
        {"CalculateConsumption", R"({"firmIds":[3,4],"agentId":101,"demands":[1]})", "",
         "2 number of firms and demands must match"},
        {"BatchDeltaUpdate", R"({"agents":[{"agentId":101,"deltaCurrency":3}]})", "{}"},
        {"GetCurrency", R"({"orgId":101})", R"({"currency":570})"},
    };
  }

  // Built before the simulator runs, so early calls may fail; WaitForEconomy retries them.
  rpc::GrpcClient client_{listen_};
  std::unique_ptr<veloria::testing::Process> veloria_;
  std::unique_ptr<veloria::testing::Process> stepper_;
};

TEST_F(EconomyPeerTest, PythonGrpcioRunsTheScenario) {
  const std::vector<Step> steps = Scenario();
  std::string calls = WriteCalls(steps);
  // The calls arrive on standard input, and the address is passed as a plain gRPC target without a
  // scheme.
  ExpectOutcomes(steps, RunWhileStepping(fmt::format(
                            "PYTHONIOENCODING=utf-8 /usr/bin/python3 {} {} {} < {}",
                            (kPeers / "grpcio_calls.py").string(), VELORIA_DESCRIPTOR_SET,
                            listen_, calls)));
}

TEST_F(EconomyPeerTest, ConnectEsJsonRunsTheScenario) {
  // The script needs its packages in place before node starts, so a failed install ends the test
  // here.
  ASSERT_TRUE(InstallNpmPeers());
  const std::vector<Step> steps = Scenario();
  std::string calls = WriteCalls(steps);
  ExpectOutcomes(steps, RunWhileStepping(fmt::format("node {} {} http://{} < {}",
                                                     (kNpmPeers / "connect_calls.mjs").string(),
                                                     VELORIA_DESCRIPTOR_SET, listen_, calls)));
}

// Eight clients at once move money between pool agents (in one batch each
// time) and add to counter agents and a firm, mixed with reads. No update may
// be lost and no read may see a batch half applied.
TEST_F(EconomyPeerTest, ConcurrentClientsLoseNoUpdate) {
  constexpr int kClients = 8;
  constexpr double kSeconds = 3;
  const std::vector<int32_t> pool = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<int32_t> counters = {11, 12, 13, 14};
  constexpr int32_t kFirm = 20;
  constexpr float kPoolMoney = 1000;
  for (int32_t id : pool) {
    MustCall<v2::AddAgentResponse, v2::AddAgentRequest>(
        "AddAgent", fmt::format("agent {{ id: {} currency: {} }}", id, kPoolMoney));
  }
  // Counters and the firm start without money, which reads as 0, so their final balance must equal
  // the sum of what the clients added.
  for (int32_t id : counters) {
    MustCall<v2::AddAgentResponse, v2::AddAgentRequest>("AddAgent",
                                                        fmt::format("agent {{ id: {} }}", id));
  }
  MustCall<v2::AddOrgResponse, v2::AddOrgRequest>(
      "AddOrg", fmt::format("org {{ id: {} type: ORG_TYPE_FIRM }}", kFirm));
  // MustCall does not stop the test, so this does if any of the setup calls failed.
  ASSERT_FALSE(HasFailure());

  // 10 agents with 1000 each make 10000. Clients get this total to recognise a read that sees only
  // part of a transfer.
  const float pool_total = kPoolMoney * static_cast<float>(pool.size());
  std::string command;
  for (int i = 0; i < kClients; ++i) {
    // Each client runs in the background and writes to a file of its own, so their outputs cannot
    // mix.
    command += fmt::format("/usr/bin/python3 {} {} {} {} {} {} {} {} {} > {}/client{} & ",
                           (kPeers / "grpcio_load.py").string(), VELORIA_DESCRIPTOR_SET, listen_,
                           i, kSeconds, fmt::join(pool, ","), fmt::join(counters, ","), kFirm,
                           pool_total, dir_.string(), i);
  }
  // The shell's wait without arguments returns 0 whatever the clients returned, so a client that
  // broke off is noticed only by the counts read below.
  ASSERT_EQ(RunWhileStepping(command + "wait").exit_code, 0);

  std::map<int32_t, double> added;
  double firm_added = 0;
  long calls = 0;
  for (int i = 0; i < kClients; ++i) {
    std::ifstream in(dir_ / fmt::format("client{}", i));
    std::string word;
    // The value -1 stands for a count that was not reported, and it fails each of the three checks
    // after the loop.
    long client_calls = -1, errors = -1, torn = -1;
    while (in >> word) {
      if (word == "calls") in >> client_calls;
      if (word == "errors") in >> errors;
      if (word == "torn_reads") in >> torn;
      if (word == "firm") {
        double value;
        in >> value;
        firm_added += value;
      }
      if (word == "counter") {
        int32_t id;
        double value;
        in >> id >> value;
        // Several clients add to the same counter: 5 from one and 7 from another must end up as
        // 12.
        added[id] += value;
      }
    }
    EXPECT_GT(client_calls, 0) << "client " << i;
    EXPECT_EQ(errors, 0) << "client " << i;
    EXPECT_EQ(torn, 0) << "client " << i;
    calls += client_calls;
  }
  std::printf("%d clients made %ld calls in %.0f s\n", kClients, calls, kSeconds);

  float pool_sum = 0;
  for (int32_t id : pool) pool_sum += Currency(id);
  // Moving money leaves the sum unchanged. Equality is exact, so the amounts must stay
  // representable as floats, as whole numbers up to 16777216 are.
  EXPECT_EQ(pool_sum, pool_total);
  // Every counter must have been reported; otherwise added[id] below would silently create a 0.
  ASSERT_EQ(added.size(), counters.size());
  for (int32_t id : counters) EXPECT_EQ(Currency(id), added[id]) << id;
  EXPECT_EQ(Currency(kFirm), firm_added);
}

// The registration itself, in-process: a call answers while a step holds the
// step lock (a service behind the lock would time out here).
TEST(EconomyRegistrationTest, AnswersWhileAStepHoldsTheStepLock) {
  auto store = std::make_shared<EconomyStore>();
  ASSERT_TRUE(store->AddAgent(Parse<Agent>("id: 100 currency: 50")).ok());
  // Port 0 lets the system pick a free port, which WaitServing then returns.
  sync::Sidecar sidecar{"economy", "127.0.0.1:0", ""};
  RegisterEconomy(sidecar, store);
  // Serve blocks until Close, so it needs a thread of its own.
  std::future<void> serving = std::async(std::launch::async, [&] { sidecar.Serve(); });
  const int port = sidecar.WaitServing();
  // Declared outside the block so that the result can be checked after the shutdown.
  rpc::Status status;
  v2::GetCurrencyResponse response;
  {
    rpc::GrpcClient client(fmt::format("127.0.0.1:{}", port));
    sidecar.Step(false);
    // The call falls between Step and NotifyStepReady, and the 2 s limit turns a blocked call into
    // an error instead of a hang.
    status = client.Call(fmt::format("/{}/GetCurrency", kOrgServiceName),
                         Parse<v2::GetCurrencyRequest>("org_id: 100"), &response, 2s);
    sidecar.NotifyStepReady();
  }
  sidecar.Close();
  serving.wait();
  // Checked only now because a fatal failure before Close would return early, and the destructor
  // of the async future would then wait for a Serve that nobody ends.
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(response.currency(), 50);
}

}  // namespace
}  // namespace veloria::economy
