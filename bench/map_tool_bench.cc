// The two large jobs of veloria-map, end to end as the command runs them
// (files written): generating a 30 x 30 city with 100,000 residents, and
// importing a 50 x 50 netgenerate grid with 50,000 trips routed by
// duarouter. Each iteration runs in a child process, so that the peak
// resident memory reported (the child's maximum resident set) is the job's
// own.
//
//   build/bin/map_tool_bench
//
// The SUMO inputs are made once (duarouter takes minutes) and kept in
// $VELORIA_BENCH_DIR (default /tmp/veloria-map-bench).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/map/commands.h"

namespace veloria {
namespace {

std::filesystem::path BenchDir() {
  const char* dir = std::getenv("VELORIA_BENCH_DIR");
  std::filesystem::path path = dir && *dir ? dir : "/tmp/veloria-map-bench";
  std::filesystem::create_directories(path);
  return path;
}

// Runs `command` of veloria-map with `args` in a child; false when it failed.
bool RunChild(int (*command)(int, char**), std::vector<std::string> args, double* seconds,
              double* peak_mib) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Progress lines would clutter the table.
    std::freopen("/dev/null", "w", stderr);
    _exit(command(static_cast<int>(args.size()), argv.data()));
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *peak_mib = double(usage.ru_maxrss) / 1024;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The iteration's time, and the largest peak of all iterations so far.
void Report(benchmark::State& state, double seconds, double peak) {
  state.SetIterationTime(seconds);
  auto it = state.counters.find("peak_MiB");
  if (it == state.counters.end() || it->second.value < peak) state.counters["peak_MiB"] = peak;
}

void BM_Generate30x30With100kResidents(benchmark::State& state) {
  const std::string out = (BenchDir() / "gen30").string();
  for (auto _ : state) {
    double seconds = 0, peak = 0;
    if (!RunChild(maptool::RunGen,
                  {"gen", "-rows", "30", "-cols", "30", "-persons", "100000", "-seed", "1", "-out", out},
                  &seconds, &peak)) {
      state.SkipWithError("veloria-map gen failed");
      return;
    }
    Report(state, seconds, peak);
  }
}
BENCHMARK(BM_Generate30x30With100kResidents)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

void BM_Generate50x50With500kResidents(benchmark::State& state) {
  const std::string out = (BenchDir() / "gen50").string();
  for (auto _ : state) {
    double seconds = 0, peak = 0;
    if (!RunChild(maptool::RunGen,
                  {"gen", "-rows", "50", "-cols", "50", "-persons", "500000", "-seed", "1", "-out", out},
                  &seconds, &peak)) {
      state.SkipWithError("veloria-map gen failed");
      return;
    }
    Report(state, seconds, peak);
  }
}
BENCHMARK(BM_Generate50x50With500kResidents)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

void BM_ImportSumo50x50With50kTrips(benchmark::State& state) {
  const std::filesystem::path dir = BenchDir();
  if (!std::filesystem::exists(dir / "grid50.rou.xml")) {
    const std::string make =
        "cd '" + dir.string() +
        "' && export SUMO_HOME=/usr/share/sumo && "
        "netgenerate --grid --grid.number 50 --grid.length 200 --default.lanenumber 2 --tls.guess true "
        "-o grid50.net.xml && "
        "python3 $SUMO_HOME/tools/randomTrips.py -n grid50.net.xml -e 50000 -p 1 --seed 1 -o grid50.trips.xml && "
        "duarouter -n grid50.net.xml --route-files grid50.trips.xml -o grid50.rou.xml.part --no-warnings && "
        "mv grid50.rou.xml.part grid50.rou.xml";
    if (std::system((make + " > make.log 2>&1").c_str()) != 0) {
      state.SkipWithError("cannot make the SUMO inputs (sumo and sumo-tools installed?); see make.log");
      return;
    }
  }
  for (auto _ : state) {
    double seconds = 0, peak = 0;
    if (!RunChild(maptool::RunImportSumo,
                  {"import-sumo", "-net", (dir / "grid50.net.xml").string(), "-routes",
                   (dir / "grid50.rou.xml").string(), "-out", (dir / "imported50").string()},
                  &seconds, &peak)) {
      state.SkipWithError("veloria-map import-sumo failed");
      return;
    }
    Report(state, seconds, peak);
  }
}
BENCHMARK(BM_ImportSumo50x50With50kTrips)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
}  // namespace veloria
