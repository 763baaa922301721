// Records per second through the record logs, from `Write` until the file
// is closed: trips into "trip.csv" from one or several threads, and carbon
// records into a container file (each record its own block, as the file
// format of the log asks) from one or several threads.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "output/log_file_group.h"

namespace veloria::output {
namespace {

constexpr int kRecords = 100000;

std::string ScratchDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "veloria-logbench-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// Splits `kRecords` writes over `threads` threads.
template <typename WriteOne>
void WriteFromThreads(int threads, WriteOne write_one) {
  std::vector<std::thread> writers;
  for (int w = 0; w < threads; ++w) {
    writers.emplace_back([&, w] {
      for (int k = w; k < kRecords; k += threads) write_one(k);
    });
  }
  for (std::thread& t : writers) t.join();
}

void BM_TripLog(benchmark::State& state) {
  const std::string dir = ScratchDir();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Result<std::unique_ptr<LogFileGroup>> group =
        LogFileGroup::New({.enable_trip_life_time = true}, dir, 0, LogOpenMode::kTruncate);
    if (!group.ok()) {
      state.SkipWithError(group.error().c_str());
      break;
    }
    person::ITripLog* log = (*group)->trip_log();
    WriteFromThreads(threads, [&](int k) {
      log->Write(person::TripLifetime{.id = k,
                                      .start_time = 28800 + k * 0.5,
                                      .end_time = 30000.25 + k,
                                      .distance = 1234.5 + k,
                                      .mode = "drive",
                                      .uacc = 0.125 * k,
                                      .uroll = 0.3,
                                      .uaero = 1e-4 * k,
                                      .low_cd_distance = 0});
    });
    (*group)->Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TripLog)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CarbonLog(benchmark::State& state) {
  const std::string dir = ScratchDir();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Result<std::unique_ptr<LogFileGroup>> group =
        LogFileGroup::New({.enable_carbon_footprint = true}, dir, 0, LogOpenMode::kTruncate);
    if (!group.ok()) {
      state.SkipWithError(group.error().c_str());
      break;
    }
    AvroLogFile* log = (*group)->carbon_log();
    WriteFromThreads(threads, [&](int k) {
      log->Write(CarbonFootprint{.t = 1, .id = k, .lane = k % 977, .s = 12.5f, .v = 13.9f});
    });
    (*group)->Close();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CarbonLog)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veloria::output
