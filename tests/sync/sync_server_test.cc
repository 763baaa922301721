/*
 * Runs a real barrier server on loopback and drives it through gRPC clients that play the
 * participants. `ServerFixture` binds a port and serves in the background, and `Participant` turns
 * the blocking enter and exit calls into futures, so one test thread can hold several calls open
 * at once. `Cycle` plays one round: the enters go out together and are awaited, then the exits.
 * Held and released are told apart by time alone: a future still pending after `kSettle` counts as
 * held, one ready within `kDone` as released.
 */
#include "sync/sync_server.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/sync/v2/sync.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "rpc/grpc_client.h"

namespace veloria::sync {
namespace {

using namespace std::chrono_literals;
namespace pb = ::city::sync::v2;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A slow machine can let a "still held" check pass too easily but cannot make it fail, so this may
// stay short.
constexpr auto kSettle = 150ms;  // for "is still held" checks
constexpr auto kDone = 10s;      // for "has been released" checks
// Passed as the limit of each client call. It equals `kDone`, so a call that is never released
// ends in an error instead of blocking the test forever.
constexpr auto kCallLimit = std::chrono::milliseconds(10000);

// A barrier server on a free loopback port, serving on its own thread.
class ServerFixture {
 public:
  // Port 0 lets the system choose a free port, so the address can be put together only after
  // `Listen` has bound it.
  ServerFixture(std::vector<std::string> apps, std::vector<std::string> services)
      : server_("127.0.0.1:0", std::move(apps), std::move(services), Logger("syncer")) {
    // Listening happens here and not on the serving thread, so that `port()` is known and a bind
    // failure is reported before `Serve` starts.
    rpc::Status status = server_.Listen();
    EXPECT_TRUE(status.ok()) << status.message;
    address_ = "127.0.0.1:" + std::to_string(server_.port());
    serving_ = std::async(std::launch::async, [this] { server_.Serve(); });
  }
  // `Close` has to come before the wait: `Serve` returns only when the server closes, so the other
  // order would hang in tests that leave it open. The wait keeps `server_` alive until the serving
  // thread is done with it.
  ~ServerFixture() {
    server_.Close();
    serving_.wait();
  }

  const std::string& address() const { return address_; }
  SyncServer& server() { return server_; }
  // True once `Serve` has returned, i.e. the server closed.
  bool Closed(std::chrono::milliseconds wait) {
    // Waiting does not consume the future, so this can be asked repeatedly and the destructor can
    // still wait. With 0ms it is a plain poll.
    return serving_.wait_for(wait) == std::future_status::ready;
  }

 private:
  SyncServer server_;
  std::string address_;
  std::future<void> serving_;
};

// One participant, calling the barrier through its own client as a separate
// process would.
class Participant {
 public:
  Participant(const std::string& address, std::string name)
      : client_(std::make_shared<rpc::GrpcClient>(address)), name_(std::move(name)) {}

  // The lambda copies the client pointer and the name, so the call does not depend on this object
  // staying alive. A future from `std::async` blocks in its destructor, so dropping it waits for
  // the call instead of abandoning it.
  std::future<rpc::Status> Enter() {
    return std::async(std::launch::async, [client = client_, name = name_] {
      pb::EnterStepSyncRequest request;
      request.set_name(name);
      pb::EnterStepSyncResponse response;
      return client->Call("/city.sync.v2.SyncService/EnterStepSync", request, &response,
                          kCallLimit);
    });
  }

  // `close` here is the server's decision, not the wish sent with the request, and it means
  // something only when `status` is ok.
  struct Verdict {
    rpc::Status status;
    bool close = false;
  };
  std::future<Verdict> Exit(bool close) {
    return std::async(std::launch::async, [client = client_, name = name_, close] {
      pb::ExitStepSyncRequest request;
      request.set_name(name);
      request.set_close(close);
      pb::ExitStepSyncResponse response;
      rpc::Status status = client->Call("/city.sync.v2.SyncService/ExitStepSync", request,
                                        &response, kCallLimit);
      return Verdict{status, response.close()};
    });
  }

  rpc::GrpcClient& client() { return *client_; }

 private:
  std::shared_ptr<rpc::GrpcClient> client_;
  std::string name_;
};

// A late result is recorded as a failure, yet `get` still blocks until the call ends, so the
// returned value is a real one. `get` also empties the future, so each future can be passed here
// only once.
template <typename T>
T Get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(kDone), std::future_status::ready);
  return f.get();
}

// One full cycle; returns the verdicts in the order of `participants`.
std::vector<bool> Cycle(std::vector<Participant*> participants, std::vector<bool> close) {
  // Start all enters before awaiting the first. With two participants, awaiting the first before
  // sending the second would block until the call limit, since neither is released alone.
  std::vector<std::future<rpc::Status>> enters;
  for (auto* p : participants) enters.push_back(p->Enter());
  for (auto& e : enters) {
    rpc::Status status = Get(e);
    EXPECT_TRUE(status.ok()) << status.message;
  }
  std::vector<std::future<Participant::Verdict>> exits;
  // `close` is matched to `participants` by index and must be at least as long.
  for (size_t i = 0; i < participants.size(); ++i) exits.push_back(participants[i]->Exit(close[i]));
  std::vector<bool> verdicts;
  for (auto& e : exits) {
    auto verdict = Get(e);
    EXPECT_TRUE(verdict.status.ok()) << verdict.status.message;
    verdicts.push_back(verdict.close);
  }
  return verdicts;
}

TEST(SyncServerTest, OneApplicationLeavesThenTheLastClosesTheServer) {
  ServerFixture server({"a", "b"}, {});
  Participant a(server.address(), "a");
  Participant b(server.address(), "b");

  // Nobody is released before both have entered.
  auto enter_a = a.Enter();
  EXPECT_EQ(enter_a.wait_for(kSettle), std::future_status::timeout);
  auto enter_b = b.Enter();
  EXPECT_TRUE(Get(enter_a).ok());
  EXPECT_TRUE(Get(enter_b).ok());
  // Wanting to leave does not free "a" early: its exit is held until "b" exits too, and then each
  // gets its own verdict.
  auto exit_a = a.Exit(true);
  EXPECT_EQ(exit_a.wait_for(kSettle), std::future_status::timeout);
  auto exit_b = b.Exit(false);
  EXPECT_TRUE(Get(exit_a).close);
  EXPECT_FALSE(Get(exit_b).close);

  // "a" has left; "b" goes on alone.
  auto late = a.Enter();
  rpc::Status late_status = Get(late);
  EXPECT_EQ(late_status.code, rpc::Code::kNotFound);
  EXPECT_EQ(late_status.message, "the name is not found");
  // A cycle of "b" alone can finish only if the barrier no longer counts "a".
  EXPECT_EQ(Cycle({&b}, {false}), std::vector<bool>{false});
  EXPECT_FALSE(server.Closed(0ms));

  EXPECT_EQ(Cycle({&b}, {true}), std::vector<bool>{true});
  EXPECT_TRUE(server.Closed(kDone)) << "the server closes once no application is left";
}

TEST(SyncServerTest, EverybodyClosingInOneCycleClosesTheServer) {
  struct Case {
    std::vector<std::string> apps;
    std::vector<std::string> services;
    std::vector<bool> close;     // in the order apps, then services
    std::vector<bool> verdicts;  // same order
  };
  // Each row reads apps, services, wishes, verdicts. In the second, "a" sends true and "s" sends
  // false, yet both are told true.
  const std::vector<Case> cases = {
      {{"a", "b"}, {}, {true, true}, {true, true}},
      // The service asks to go on, but with no application left it is told to close.
      {{"a"}, {"s"}, {true, false}, {true, true}},
  };
  for (const Case& c : cases) {
    ServerFixture server(c.apps, c.services);
    std::vector<std::unique_ptr<Participant>> owned;
    std::vector<Participant*> all;
    // Apps before services, to match the order of `close` and `verdicts`.
    for (const auto* names : {&c.apps, &c.services}) {
      for (const auto& name : *names) {
        owned.push_back(std::make_unique<Participant>(server.address(), name));
        all.push_back(owned.back().get());
      }
    }
    EXPECT_EQ(Cycle(all, c.close), c.verdicts);
    // This must hold before the next call, which could otherwise still reach an open listener.
    ASSERT_TRUE(server.Closed(kDone));

    // The listener is gone: a new call cannot even connect.
    Participant late(server.address(), c.apps[0]);
    auto enter = late.Enter();
    EXPECT_EQ(Get(enter).code, rpc::Code::kUnavailable);
  }
}

// The simulator hosts the server and closes it once its own participant has
// left, even though its partner never sent close.
TEST(SyncServerTest, AHostThatLeftClosesItAfterTheLastAnswers) {
  ServerFixture server({"city", "within-syncer"}, {});
  Participant city(server.address(), "city");
  Participant partner(server.address(), "within-syncer");
  auto enter_city = city.Enter();
  auto enter_partner = partner.Enter();
  ASSERT_TRUE(Get(enter_city).ok());
  ASSERT_TRUE(Get(enter_partner).ok());
  // The partner exits first but is answered only once "city" has exited as well, so its answer may
  // still be pending when the host closes.
  auto exit_partner = partner.Exit(false);
  auto exit_city = city.Exit(true);
  const Participant::Verdict city_verdict = Get(exit_city);
  ASSERT_TRUE(city_verdict.status.ok());
  EXPECT_TRUE(city_verdict.close);

  // The partner's verdict of the same cycle may still be on its way.
  server.server().CloseAfterLastAnswers();
  // An ok status shows that closing let the pending answer out first; cutting the connection would
  // have given an error here.
  const Participant::Verdict partner_verdict = Get(exit_partner);
  EXPECT_TRUE(partner_verdict.status.ok()) << partner_verdict.status.message;
  EXPECT_FALSE(partner_verdict.close);
  EXPECT_TRUE(server.Closed(kDone));
  auto again = partner.Enter();
  EXPECT_EQ(Get(again).code, rpc::Code::kUnavailable);
}

TEST(SyncServerTest, AddressRegistryAndUnknownNames) {
  ServerFixture server({"a"}, {});
  rpc::GrpcClient client(server.address());

  pb::GetURLRequest get;
  get.set_name("b");
  pb::GetURLResponse got;
  rpc::Status status = client.Call("/city.sync.v2.SyncService/GetURL", get, &got, kCallLimit);
  EXPECT_EQ(status.code, rpc::Code::kNotFound);
  EXPECT_EQ(status.message, "the name is not found");

  // "b" is not a participant of this server, so the registry takes names independently of the
  // barrier.
  pb::SetURLRequest set;
  set.set_name("b");
  set.set_url("localhost:51102");
  pb::SetURLResponse none;
  ASSERT_TRUE(client.Call("/city.sync.v2.SyncService/SetURL", set, &none, kCallLimit).ok());
  ASSERT_TRUE(client.Call("/city.sync.v2.SyncService/GetURL", get, &got, kCallLimit).ok());
  EXPECT_EQ(got.url(), "localhost:51102");

  // A name that never was a participant fails at once; the barrier is undisturbed.
  Participant stranger(server.address(), "b");
  auto enter = stranger.Enter();
  rpc::Status enter_status = Get(enter);
  EXPECT_EQ(enter_status.code, rpc::Code::kNotFound);
  EXPECT_EQ(enter_status.message, "the name is not found");
  Participant a(server.address(), "a");
  // "a" completes a cycle alone, so neither the registered address nor the refused enter made "b"
  // a member.
  EXPECT_EQ(Cycle({&a}, {false}), std::vector<bool>{false});
}

TEST(SyncServerTest, ParkedBarrierCallsDoNotDelayOtherCalls) {
  ServerFixture server({"a", "b", "c"}, {});
  Participant a(server.address(), "a");
  Participant b(server.address(), "b");
  auto enter_a = a.Enter();
  auto enter_b = b.Enter();
  EXPECT_EQ(enter_a.wait_for(kSettle), std::future_status::timeout);

  // Also on the very connection that carries a parked call.
  pb::GetURLRequest get;
  get.set_name("a");
  // The steady clock is immune to changes of the system time, which could distort the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  rpc::Status status =
      a.client().Call("/city.sync.v2.SyncService/GetURL", get, nullptr, kCallLimit);
  // The registry has no address for "a" although it is a participant. An answer from the handler,
  // not a timeout, shows that the call got through.
  EXPECT_EQ(status.code, rpc::Code::kNotFound);
  // Held behind the parked calls it would wait for its whole `kCallLimit`.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCallLimit / 2);

  Participant c(server.address(), "c");
  // The third enter completes the set and frees the two parked calls, which must still be within
  // their own call limit.
  auto enter_c = c.Enter();
  for (auto* f : {&enter_a, &enter_b, &enter_c}) EXPECT_TRUE(Get(*f).ok());
}

TEST(SyncServerTest, ReflectionListsTheSyncService) {
  ServerFixture server({"a"}, {});
  rpc::GrpcClient client(server.address());
  grpc::reflection::v1::ServerReflectionRequest request;
  // Setting this field selects the listing request among the alternatives of the message's oneof.
  request.set_list_services("");
  grpc::reflection::v1::ServerReflectionResponse response;
  rpc::Status status = client.Call("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                                   request, &response, kCallLimit);
  ASSERT_TRUE(status.ok()) << status.message;
  std::vector<std::string> names;
  for (const auto& service : response.list_services_response().service()) {
    names.push_back(service.name());
  }
  // The match is exact, so the reflection service must not list itself.
  EXPECT_THAT(names, ElementsAre("city.sync.v2.SyncService"));
}

TEST(SyncServerDeathTest, PortTakenStopsTheProcess) {
  // In this style the child process runs the test again from its start, so it binds its own
  // `first` and computes its own `taken` instead of inheriting threads and sockets in an unclear
  // state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SyncServer first("127.0.0.1:0", {"a"}, {}, Logger("syncer"));
  // Listening is enough to occupy the port; `first` never serves, but it must outlive the death
  // check.
  ASSERT_TRUE(first.Listen().ok());
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  EXPECT_DEATH(
      {
        SyncServer second(taken, {"a"}, {}, Logger("syncer"));
        second.Serve();
      },
      HasSubstr("failed to serve:"));
}

}  // namespace
}  // namespace veloria::sync
