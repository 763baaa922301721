// veloria-step: drives the simulator's step barrier as the partner
// "within-syncer" when no other program does, so that a run advances.
//
//   veloria -syncer http://localhost:53001 -config run.yaml &
//   veloria-step -syncer http://localhost:53001 -config run.yaml
//
// It enters and exits the barrier once per step, as many times as the run
// has steps (from the configuration, or -steps), and asks to close on the
// last one, together with the simulator, so that the barrier server ends
// cleanly. Exit status: 0 when every step was taken, 1 when the barrier went
// away or refused a call, 2 for a bad command line.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/flags.h"
#include "city/sync/v2/sync.pb.h"
#include "core/config.h"
#include "progress.h"
#include "rpc/grpc_client.h"
#include "rpc/status.h"
#include "step_plan.h"

namespace veloria::step {
namespace {

namespace pb = ::city::sync::v2;
using SteadyClock = std::chrono::steady_clock;

constexpr char kName[] = "within-syncer";
constexpr char kSimulatorName[] = "city";
constexpr char kGetUrlPath[] = "/city.sync.v2.SyncService/GetURL";
constexpr char kEnterPath[] = "/city.sync.v2.SyncService/EnterStepSync";
constexpr char kExitPath[] = "/city.sync.v2.SyncService/ExitStepSync";

struct Options {
  std::string syncer = "http://localhost:53001";
  std::string config;
  std::string config_data;
  int64_t steps = 0;
  double wait = 60;
};

[[noreturn]] void Fail(const std::string& message) {
  std::fflush(stdout);
  fmt::print(stderr, "veloria-step: {}\n", message);
  std::exit(1);
}

std::string StatusText(const rpc::Status& status) {
  return fmt::format("{}: {}", rpc::CodeName(status.code), status.message);
}

StepPlan MakePlan(const Options& options) {
  std::optional<std::string> bytes;
  if (!options.config.empty()) {
    Result<std::string> read = ReadFile(options.config);
    if (!read.ok()) Fail("cannot read the configuration: " + read.error());
    bytes = std::move(read).value();
  } else if (!options.config_data.empty()) {
    Result<std::string> decoded = DecodeBase64(options.config_data);
    if (!decoded.ok()) Fail("bad -config-data: " + decoded.error());
    bytes = std::move(decoded).value();
  }
  if (!bytes) {
    if (options.steps <= 0) Fail("give the run's configuration (-config) or a step count (-steps)");
    return StepPlan(options.steps);
  }
  Result<core::Config> config = core::ParseConfig(*bytes);
  if (!config.ok()) Fail("bad configuration: " + config.error());
  StepPlan plan(config->control);
  if (options.steps > 0) plan.set_total(options.steps);
  return plan;
}

// Waits until the barrier answers and the simulator has joined it (it
// publishes its address when it does), so that a stepper started together
// with the simulator does not give up while the simulator starts.
void WaitForSimulator(rpc::GrpcClient& client, const Options& options) {
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                               std::chrono::duration<double>(options.wait));
  pb::GetURLRequest request;
  request.set_name(kSimulatorName);
  for (;;) {
    pb::GetURLResponse response;
    const rpc::Status status =
        client.Call(kGetUrlPath, request, &response, std::chrono::milliseconds(1000));
    if (status.ok()) return;
    if (SteadyClock::now() >= deadline) {
      Fail(fmt::format("no simulator at the step barrier {} after {} s ({})", options.syncer,
                       options.wait, StatusText(status)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int Run(const Options& options) {
  const StepPlan plan = MakePlan(options);
  if (plan.total() <= 0) {
    fmt::print("veloria-step: the run has no steps\n");
    return 0;
  }
  rpc::GrpcClient client(options.syncer);
  WaitForSimulator(client, options);

  ProgressBar bar(stdout, isatty(STDOUT_FILENO) == 1);
  pb::EnterStepSyncRequest enter;
  enter.set_name(kName);
  pb::ExitStepSyncRequest exit;
  exit.set_name(kName);
  pb::EnterStepSyncResponse entered;
  pb::ExitStepSyncResponse verdict;

  const auto start = SteadyClock::now();
  auto rate = [&](int64_t done) {
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return seconds > 0 ? done / seconds : 0.0;
  };
  auto lost = [&](int64_t done, const rpc::Status& status) {
    bar.Finish();
    const std::string what = status.code == rpc::Code::kNotFound
                                 ? "no longer has this stepper as a participant"
                                 : "went away";
    Fail(fmt::format("the step barrier at {} {} after {} of {} steps ({})", options.syncer, what,
                     done, plan.total(), StatusText(status)));
  };

  int64_t done = 0;
  while (done < plan.total()) {
    if (rpc::Status status = client.Call(kEnterPath, enter, &entered); !status.ok()) {
      lost(done, status);
    }
    exit.set_close(done + 1 == plan.total());
    if (rpc::Status status = client.Call(kExitPath, exit, &verdict); !status.ok()) {
      lost(done, status);
    }
    ++done;
    bar.Update(done, plan.total(), rate(done), plan.TimeAfter(done));
    if (verdict.close()) break;
  }
  bar.Finish();

  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::string summary = fmt::format("veloria-step: {} steps in {:.3f} s ({:.0f} steps/s)", done,
                                    seconds, rate(done));
  if (auto time = plan.TimeAfter(done)) summary += ", simulated up to " + *time;
  if (done < plan.total()) summary += fmt::format(", closed early by the barrier");
  fmt::print("{}\n", summary);
  return 0;
}

}  // namespace
}  // namespace veloria::step

int main(int argc, char** argv) {
  veloria::step::Options options;
  veloria::FlagSet flags("veloria-step");
  flags.String(&options.syncer, "syncer", "address of the simulator's step barrier (its -syncer)");
  flags.String(&options.config, "config",
               "configuration file of the run, to know how many steps it has");
  flags.String(&options.config_data, "config-data", "the same configuration as base64 text");
  flags.Int(&options.steps, "steps",
            "barrier steps to take, closing on the last (0: as many as the configuration says)");
  flags.Double(&options.wait, "wait", "seconds to wait for the simulator to join the barrier");
  flags.ParseOrExit(argc, argv);
  return veloria::step::Run(options);
}
