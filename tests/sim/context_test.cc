#include "sim/context.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "city/clock/v1/clock.pb.h"
#include "city/sync/v2/sync.pb.h"
#include "rpc/grpc_client.h"
#include "sync/sidecar.h"

namespace veloria::sim {
namespace {

using namespace std::chrono_literals;
namespace pb = ::city::sync::v2;

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The partner in the barrier, as the stepper would be.
class Partner {
 public:
  explicit Partner(const std::string& syncer) : client_(syncer) {}

  void Step() {
    pb::EnterStepSyncRequest enter;
    enter.set_name("within-syncer");
    pb::EnterStepSyncResponse entered;
    ASSERT_TRUE(client_.Call("/city.sync.v2.SyncService/EnterStepSync", enter, &entered, 10s).ok());
    pb::ExitStepSyncRequest exit;
    exit.set_name("within-syncer");
    pb::ExitStepSyncResponse verdict;
    ASSERT_TRUE(client_.Call("/city.sync.v2.SyncService/ExitStepSync", exit, &verdict, 10s).ok());
    EXPECT_FALSE(verdict.close());
  }

 private:
  rpc::GrpcClient client_;
};

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veloria-ctx-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::ofstream(dir_ / "empty.map");  // an empty map: no entities
  }
  ~ContextTest() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Context> NewContext(const std::string& syncer) {
    Result<core::Config> config = core::ParseConfig(
        "input:\n  map: {file: " + (dir_ / "empty.map").string() +
        "}\ncontrol:\n  step: {total: 1000000, interval: 1}\n");
    EXPECT_TRUE(config.ok()) << config.error();
    return Context::New(ContextOptions{.listen = "127.0.0.1:0",
                                       .syncer = syncer,
                                       .cache_dir = "",
                                       .config = std::move(config).value(),
                                       .probe = {.tries = 5, .timeout = 3000ms, .pause = 100ms}});
  }

  std::filesystem::path dir_;
};

// A stop arrives while the loop waits in the barrier, from two threads at
// once (the stop handler and the end of the run race the same way): both
// return once the context is closed, and the loop ends after the step in
// progress.
TEST_F(ContextTest, CloseFromOtherThreadsEndsTheLoopAfterTheStep) {
  // The phases run on this process's threads only: the uninstrumented oneTBB
  // would otherwise hide its hand-overs from ThreadSanitizer.
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  const std::string syncer = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  std::unique_ptr<Context> ctx = NewContext(syncer);
  auto running = std::async(std::launch::async, [&] { ctx->Run(); });
  Partner partner(syncer);
  for (int i = 0; i < 3; ++i) partner.Step();
  // Three barrier steps let the city process steps 1 to 3. Once its clock
  // reads step 3 it is past the barrier step before it, so it can only end
  // after the next one, which needs the partner.
  rpc::GrpcClient clock("127.0.0.1:" + std::to_string(ctx->WithinSidecar().WaitServing()));
  for (double t = 0; t != 3;) {
    city::clock::v1::NowResponse now;
    ASSERT_TRUE(clock.Call("/city.clock.v1.ClockService/Now", city::clock::v1::NowRequest(),
                           &now, 10s)
                    .ok());
    t = now.t();
  }

  auto first = std::async(std::launch::async, [&] { ctx->Close(); });
  auto second = std::async(std::launch::async, [&] { ctx->Close(); });
  EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ctx->closed());
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  partner.Step();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ctx->clock().InternalStep, 3);
  ctx.reset();
}

}  // namespace
}  // namespace veloria::sim
