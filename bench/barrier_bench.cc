// Throughput of the step barrier over the network: two sidecars, each on its
// own thread, step together through a barrier server on loopback as fast as
// they can. One iteration is one step of both.

#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "sync/sidecar.h"
#include "sync/sync_server.h"

namespace veloria::sync {
namespace {

void BM_BarrierStep(benchmark::State& state) {
  // The server logs every cycle at info rank; that would measure the log.
  const LogLevel saved_level = GetLogLevel();
  SetLogLevel(LogLevel::kWarning);

  SyncServer server("127.0.0.1:0", {"a", "b"}, {}, Logger("syncer"));
  if (!server.Listen().ok()) {
    state.SkipWithError("cannot listen on loopback");
    SetLogLevel(saved_level);
    return;
  }
  const std::string barrier = "127.0.0.1:" + std::to_string(server.port());
  std::thread serving([&] { server.Serve(); });

  Sidecar a("a", "", barrier);
  Sidecar b("b", "", barrier);
  const benchmark::IterationCount steps = state.max_iterations;
  std::thread other([&] {
    for (benchmark::IterationCount i = 0; i < steps; ++i) {
      b.Step(false);
      b.NotifyStepReady();
    }
    b.Step(true);
    b.NotifyStepReady();
  });

  for (auto _ : state) {
    a.Step(false);
    a.NotifyStepReady();
  }
  // Both leave in one last step; the server then closes itself.
  a.Step(true);
  a.NotifyStepReady();
  other.join();
  serving.join();

  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  SetLogLevel(saved_level);
}
BENCHMARK(BM_BarrierStep)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veloria::sync
