// Loading a population of 100,000 persons: from a protocol-buffer file, and
// from a MongoDB wire-protocol server (CongoDB, started here) with the
// decoding, migration check and position check a download does. Reported
// as persons (items) per second.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/panic.h"
#include "congodb_server.h"
#include "core/input.h"
#include "core/mongo_client.h"
#include "core/proto_file.h"
#include "core/record_upload.h"
#include "input_test_data.h"

namespace veloria::core {
namespace {

namespace fs = std::filesystem;

constexpr int kPersons = 100000;
constexpr char kDb[] = "bench";

// The population, its files and the server, made once for all benchmarks.
class Fixture {
 public:
  // The process id in the directory name keeps two runs at the same time from writing over each
  // other's files.
  Fixture()
      : dir_(fs::temp_directory_path() / fmt::format("veloria_input_bench_{}", getpid())),
        server_(VELORIA_CONGODB_DIR) {
    fs::create_directories(dir_);
    city::person::v2::Persons persons = testing::SmallPopulation(kPersons);
    Check(WriteProtoFile(map_file(), testing::SmallMap()));
    Check(WriteProtoFile(person_file(), persons));
    std::string error = server_.Start();
    if (!error.empty()) Panic(error);
    auto client = MongoClient::Connect(server_.uri());
    if (!client.ok()) Panic(client.error());
    // Uploads the same records that went into the person file, so both benchmarks load one
    // population. The collection name has to match the one BM_LoadPersonsFromMongoDb asks for.
    Result<int64_t> written = UploadRecord(**client, kDb, "person", persons);
    if (!written.ok()) Panic(written.error());
  }
  ~Fixture() { fs::remove_all(dir_); }

  std::string map_file() const { return (dir_ / "map.pb").string(); }
  std::string person_file() const { return (dir_ / "persons.pb").string(); }
  const std::string& uri() const { return server_.uri(); }

 private:
  static void Check(const Result<void>& result) {
    if (!result.ok()) Panic(result.error());
  }

  fs::path dir_;
  testing::CongoDbServer server_;
};

// Built on the first call, which each benchmark makes while filling its config, so the setup stays
// outside the timed loop. The file benchmark needs the server to start too, since the constructor
// panics otherwise.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Times one full Init per iteration, including the destruction of the loaded input at the end of
// the loop body. The count check stops a load that dropped records from passing as a fast one.
void Load(benchmark::State& state, const InputConfig& config) {
  for (auto _ : state) {
    Input input = Init("", config, {});
    if (input.persons.persons_size() != kPersons) Panic("lost persons");
    benchmark::DoNotOptimize(input);
  }
  state.SetItemsProcessed(state.iterations() * kPersons);
}

void BM_LoadPersonsFromFile(benchmark::State& state) {
  InputConfig config;
  config.map.file = Shared().map_file();
  config.person.emplace().file = Shared().person_file();
  Load(state, config);
}
// Rates use wall time, because time spent waiting or on other threads is missing from the main
// thread's CPU time.
BENCHMARK(BM_LoadPersonsFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadPersonsFromMongoDb(benchmark::State& state) {
  InputConfig config;
  config.uri = Shared().uri();
  // The map still comes from the file, so the two benchmarks differ only in where the persons come
  // from.
  config.map.file = Shared().map_file();
  InputPath& person = config.person.emplace();
  person.db = kDb;
  person.col = "person";
  Load(state, config);
}
BENCHMARK(BM_LoadPersonsFromMongoDb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veloria::core
