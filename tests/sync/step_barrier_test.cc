/*
 * Tests the two-stage step barrier, mostly through its service handlers and once directly. A
 * fixture runs the barrier's loop on one thread and each call on another, since a call blocks
 * until its stage is complete. In a cycle the remaining participants enter, then exit with a close
 * flag, and each exit returns a verdict; whoever closed is dropped from later cycles. The loop's
 * result tells how it ended: true once the last application has closed, false after a stop or with
 * no participants. The address registry behind the same service has its own test.
 */
#include "sync/step_barrier.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "city/sync/v2/sync.pb.h"
#include "sync/sync_service.h"

namespace veloria::sync {
namespace {

using namespace std::chrono_literals;
namespace pb = ::city::sync::v2;

constexpr auto kSettle = 100ms;  // for "is still held" checks
constexpr auto kDone = 5s;       // for "has been released" checks

// Drives the service handlers from threads, as the RPC layer would, with
// `Run` waiting on its own thread.
class BarrierFixture {
 public:
  BarrierFixture(std::vector<std::string> apps, std::vector<std::string> services)
      : barrier_(apps, services, Logger("syncer")),
        service_(MakeSyncService(&barrier_, &urls_)),
        loop_(std::async(std::launch::async, [this] { return barrier_.Run(); })) {}
  // Stop must come first: it makes Run return. The members are then destroyed in reverse order,
  // and loop_, being last, waits for its thread while the barrier still exists.
  ~BarrierFixture() { barrier_.Stop(); }

  void Stop() { barrier_.Stop(); }

  // The call gets its own thread because it may be held. The thread uses the fixture through
  // `this`, so the returned future has to be finished before the fixture goes.
  std::future<rpc::Status> Enter(std::string name) {
    return std::async(std::launch::async, [this, name] {
      pb::EnterStepSyncRequest request;
      request.set_name(name);
      pb::EnterStepSyncResponse response;
      return Call("EnterStepSync", request, &response);
    });
  }

  struct ExitResult {
    rpc::Status status;
    bool close = false;
  };
  // Returns status and verdict together: a false `close` means "go on" only when the status is ok.
  std::future<ExitResult> Exit(std::string name, bool close) {
    return std::async(std::launch::async, [this, name, close] {
      pb::ExitStepSyncRequest request;
      request.set_name(name);
      request.set_close(close);
      pb::ExitStepSyncResponse response;
      rpc::Status status = Call("ExitStepSync", request, &response);
      return ExitResult{status, response.close()};
    });
  }

  rpc::Status Call(const std::string& method, const google::protobuf::Message& request,
                   google::protobuf::Message* response) {
    rpc::CallContext context;
    // Looks the handler up by its bare method name and runs it on the calling thread, with no
    // network or encoding in between.
    return service_->FindMethod(method)->handler(request, response, context);
  }

  std::future<bool>& loop() { return loop_; }

 private:
  StepBarrier barrier_;
  UrlRegistry urls_;
  std::shared_ptr<rpc::Service> service_;
  std::future<bool> loop_;
};

template <typename T>
T Get(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(kDone), std::future_status::ready);
  return f.get();
}

// Runs one full cycle for `names`, returning each participant's verdict.
std::vector<bool> Cycle(BarrierFixture& fx, const std::vector<std::string>& names,
                        const std::vector<bool>& close) {
  std::vector<std::future<rpc::Status>> enters;
  // All the enters are started before the first is awaited. Waiting for one at a time would never
  // finish, since the first is held until the last has arrived. The exits below follow the same
  // rule.
  for (const auto& n : names) enters.push_back(fx.Enter(n));
  for (auto& e : enters) EXPECT_TRUE(Get(e).ok());
  std::vector<std::future<BarrierFixture::ExitResult>> exits;
  // close[i] is the flag of names[i], and the verdicts come back in that order, so `close` needs
  // at least as many entries as `names`.
  for (size_t i = 0; i < names.size(); ++i) exits.push_back(fx.Exit(names[i], close[i]));
  std::vector<bool> verdicts;
  for (auto& e : exits) {
    auto result = Get(e);
    EXPECT_TRUE(result.status.ok()) << result.status.message;
    verdicts.push_back(result.close);
  }
  return verdicts;
}

TEST(StepBarrierTest, HoldsEachStageUntilEveryParticipantHasArrived) {
  BarrierFixture fx({"a", "b"}, {});
  auto enter_a = fx.Enter("a");
  EXPECT_EQ(enter_a.wait_for(kSettle), std::future_status::timeout);
  auto enter_b = fx.Enter("b");
  EXPECT_TRUE(Get(enter_a).ok());
  EXPECT_TRUE(Get(enter_b).ok());

  // The exits arrive in the opposite order to the enters, so the result does not hang on who comes
  // first.
  auto exit_b = fx.Exit("b", false);
  EXPECT_EQ(exit_b.wait_for(kSettle), std::future_status::timeout);
  auto exit_a = fx.Exit("a", false);
  EXPECT_FALSE(Get(exit_a).close);
  EXPECT_FALSE(Get(exit_b).close);
}

TEST(StepBarrierTest, AnEarlyExitWaitsForTheOthersToEnter) {
  BarrierFixture fx({"a", "b"}, {});
  auto enter_a = fx.Enter("a");
  // "a" skips ahead to exit before "b" has entered: its exit is simply held.
  auto enter_b_later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(kSettle);
    return fx.Enter("b");
  });
  // Returns only once "b" has entered, about 100 ms later, so the exit of "a" is sent after that.
  EXPECT_TRUE(Get(enter_a).ok());
  auto exit_a = fx.Exit("a", false);
  // The outer future yields the inner one, which stands for the enter call of "b" itself.
  auto enter_b = Get(enter_b_later);
  EXPECT_TRUE(Get(enter_b).ok());
  // Both have entered, and "a" is still held: the exit stage waits for the exit of "b".
  EXPECT_EQ(exit_a.wait_for(kSettle), std::future_status::timeout);
  auto exit_b = fx.Exit("b", false);
  EXPECT_FALSE(Get(exit_a).close);
  EXPECT_FALSE(Get(exit_b).close);
}

TEST(StepBarrierTest, OneApplicationLeavesAndTheOtherGoesOnAlone) {
  BarrierFixture fx({"a", "b"}, {});
  // Verdicts differ within one cycle: "a" asked to close and is told so, while "b" is told to go
  // on.
  EXPECT_EQ(Cycle(fx, {"a", "b"}, {true, false}), (std::vector<bool>{true, false}));

  // "a" has left for good: its calls fail at once, and the next cycle needs "b" only.
  auto late_a = fx.Enter("a");
  rpc::Status status = Get(late_a);
  EXPECT_EQ(status.code, rpc::Code::kNotFound);
  EXPECT_EQ(status.message, "the name is not found");
  EXPECT_EQ(Cycle(fx, {"b"}, {false}), (std::vector<bool>{false}));
  // One application is left, so the loop must still be running.
  EXPECT_EQ(fx.loop().wait_for(kSettle), std::future_status::timeout);

  EXPECT_EQ(Cycle(fx, {"b"}, {true}), (std::vector<bool>{true}));
  EXPECT_TRUE(Get(fx.loop())) << "the loop reports that the last application closed";
}

TEST(StepBarrierTest, BothApplicationsCloseInOneCycle) {
  BarrierFixture fx({"a", "b"}, {});
  // A cycle without close flags first, which shows that the barrier starts over cleanly for the
  // second.
  EXPECT_EQ(Cycle(fx, {"a", "b"}, {false, false}), (std::vector<bool>{false, false}));
  EXPECT_EQ(Cycle(fx, {"a", "b"}, {true, true}), (std::vector<bool>{true, true}));
  EXPECT_TRUE(Get(fx.loop()));
}

// Applications keep the barrier going, services do not. Once "app" closes, "svc" gets a true
// verdict although its own flag was false, and it is dropped as well.
TEST(StepBarrierTest, ServiceIsToldToCloseWhenNoApplicationIsLeft) {
  BarrierFixture fx({"app"}, {"svc"});
  // A service's own close flag does not end the barrier while an application remains...
  EXPECT_EQ(Cycle(fx, {"app", "svc"}, {false, false}), (std::vector<bool>{false, false}));
  // ...and when the last application closes, the service's verdict is true too.
  EXPECT_EQ(Cycle(fx, {"app", "svc"}, {true, false}), (std::vector<bool>{true, true}));
  EXPECT_TRUE(Get(fx.loop()));
  auto late_svc = fx.Enter("svc");
  EXPECT_EQ(Get(late_svc).code, rpc::Code::kNotFound);
}

TEST(StepBarrierTest, ServiceThatClosesLeavesWhileApplicationsGoOn) {
  BarrierFixture fx({"app"}, {"svc"});
  EXPECT_EQ(Cycle(fx, {"app", "svc"}, {false, true}), (std::vector<bool>{false, true}));
  // Would never complete if "svc" were still counted, since nobody enters for it here.
  EXPECT_EQ(Cycle(fx, {"app"}, {false}), (std::vector<bool>{false}));
}

TEST(StepBarrierTest, RunCalledAfterTheLastApplicationClosedStillReportsIt) {
  // The cycles do not wait for `Run`: a lone participant gets through at once.
  StepBarrier barrier({"a"}, {}, Logger("syncer"));
  // Runs on the test's own thread: with one participant each stage is complete on arrival, so
  // neither call blocks.
  ASSERT_TRUE(barrier.Enter("a").ok());
  bool verdict = false;
  ASSERT_TRUE(barrier.Exit("a", true, &verdict).ok());
  EXPECT_TRUE(verdict);
  // The barrier remembers that the last application closed, so Run returns true at once instead of
  // waiting for an event that is already past.
  EXPECT_TRUE(barrier.Run());
}

TEST(StepBarrierTest, UnknownNamesFailAtOnceWithoutDisturbingTheCycle) {
  BarrierFixture fx({"a", "b"}, {});
  auto enter_a = fx.Enter("a");
  auto enter_nobody = fx.Enter("nobody");
  auto exit_nobody = fx.Exit("nobody", false);
  for (const rpc::Status& status : {Get(enter_nobody), Get(exit_nobody).status}) {
    EXPECT_EQ(status.code, rpc::Code::kNotFound);
    EXPECT_EQ(status.message, "the name is not found");
  }
  // "a" and "nobody" make two calls for two places, yet "a" is still held: a rejected name does
  // not count as an arrival.
  EXPECT_EQ(enter_a.wait_for(kSettle), std::future_status::timeout);
  auto enter_b = fx.Enter("b");
  EXPECT_TRUE(Get(enter_a).ok());
  EXPECT_TRUE(Get(enter_b).ok());
}

TEST(StepBarrierTest, NoParticipantsMeansNoLoop) {
  BarrierFixture fx({}, {});
  // The loop ends by itself, without Stop, and returns false because no application ever closed.
  EXPECT_FALSE(Get(fx.loop()));
}

TEST(StepBarrierTest, StopReleasesParkedCalls) {
  BarrierFixture fx({"a", "b"}, {});
  auto enter_a = fx.Enter("a");
  EXPECT_EQ(enter_a.wait_for(kSettle), std::future_status::timeout);
  fx.Stop();
  EXPECT_EQ(Get(enter_a).code, rpc::Code::kUnavailable);
  // False sets a stop apart from the regular end, which gives true.
  EXPECT_FALSE(Get(fx.loop()));
  // A call made after the stop is refused with the same code instead of being parked.
  auto enter_b = fx.Enter("b");
  EXPECT_EQ(Get(enter_b).code, rpc::Code::kUnavailable);
}

// Being a participant does not give "a" an address: the lookup fails until SetURL is called.
// Unlike the sidecar's ClientOpt, GetURL does not wait for one.
TEST(SyncServiceTest, AddressRegistry) {
  BarrierFixture fx({"a"}, {});
  pb::GetURLRequest get;
  get.set_name("a");
  pb::GetURLResponse got;
  rpc::Status status = fx.Call("GetURL", get, &got);
  EXPECT_EQ(status.code, rpc::Code::kNotFound);
  EXPECT_EQ(status.message, "the name is not found");

  for (const char* url : {"localhost:51102", "10.0.0.1:9"}) {
    pb::SetURLRequest set;
    set.set_name("a");
    set.set_url(url);
    pb::SetURLResponse none;
    ASSERT_TRUE(fx.Call("SetURL", set, &none).ok());
    ASSERT_TRUE(fx.Call("GetURL", get, &got).ok());
    EXPECT_EQ(got.url(), url) << "stored as given, the later address replacing the earlier";
  }
}

}  // namespace
}  // namespace veloria::sync
