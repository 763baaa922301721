// A sidecar serving the organisation service over a store of 100 agents
// (ids 1 to 100) and one firm (id 1000), as the target of economy_load.sh.
// Writes the request bodies the load tool sends into <body dir>, prints the
// bound port on a line of its own once it serves, serves until SIGINT or
// SIGTERM, then prints the money of agent 1 (one unit per BatchDeltaUpdate
// call that reached the store).
//
// usage: economy_server <body dir> [listen address, default 127.0.0.1:0]
//
// Bodies: get_currency.{proto,grpc} ask for agent 1's money;
// batch_delta.{proto,grpc} add 1 to the money of all 100 agents in one call.
// .proto is the bare message (Connect), .grpc one length-prefixed message.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "base/log.h"
#include "city/economy/v2/org_service.pb.h"
#include "economy/economy_store.h"
#include "economy/org_service.h"
#include "sync/sidecar.h"

namespace {

namespace pb = ::city::economy::v2;

constexpr int kAgents = 100;

void WriteBodies(const std::string& dir, const std::string& name,
                 const google::protobuf::Message& message) {
  std::string bytes = message.SerializeAsString();
  std::ofstream(dir + "/" + name + ".proto", std::ios::binary) << bytes;
  std::string frame(5, '\0');
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(bytes.size() >> (8 * (3 - i)));
  std::ofstream(dir + "/" + name + ".grpc", std::ios::binary) << frame << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veloria;
  if (argc < 2) {
    std::fprintf(stderr, "usage: economy_server <body dir> [listen address]\n");
    return 2;
  }
  const std::string body_dir = argv[1];
  const std::string listen_address = argc > 2 ? argv[2] : "127.0.0.1:0";

  auto store = std::make_shared<economy::EconomyStore>();
  for (int id = 1; id <= kAgents; ++id) {
    economy::Agent agent;
    agent.set_id(id);
    agent.set_currency(0);
    if (!store->AddAgent(agent).ok()) return 1;
  }
  economy::Org firm;
  firm.set_id(1000);
  firm.set_type(pb::ORG_TYPE_FIRM);
  if (!store->AddOrg(firm).ok()) return 1;

  pb::GetCurrencyRequest get_currency;
  get_currency.set_org_id(1);
  WriteBodies(body_dir, "get_currency", get_currency);
  pb::BatchDeltaUpdateRequest batch;
  for (int id = 1; id <= kAgents; ++id) {
    auto* delta = batch.add_agents();
    delta->set_agent_id(id);
    delta->set_delta_currency(1);
  }
  WriteBodies(body_dir, "batch_delta", batch);

  // Blocked before any thread starts, so that only the sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SetLogLevel(LogLevel::kWarning);
  sync::Sidecar sidecar("economy", listen_address, "");
  economy::RegisterEconomy(sidecar, store);
  auto serving = std::async(std::launch::async, [&] { sidecar.Serve(); });
  std::printf("%d\n", sidecar.WaitServing());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  sidecar.Close();
  serving.wait();
  std::printf("agent 1 currency %.0f\n", store->GetCurrency(1).value());
  return 0;
}
