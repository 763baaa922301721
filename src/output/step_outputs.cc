/*
 * Builds the table writers of a day and feeds them one batch per table as steps come in.
 * StepOutputs::New picks CSV files or PostgreSQL from the configuration, writes the run
 * description rows and starts the database writers. StartStep then queues one task per present
 * set; each task collects rows from the road network and the persons in parallel and passes them
 * to the writers. The database writers borrow the pool that StepOutputs owns, so Close ends both
 * sets before it drops the pool.
 */
#include "output/step_outputs.h"

#include <tbb/parallel_invoke.h>

#include <filesystem>
#include <memory>

#include "base/log.h"
#include "map/aoi_manager.h"
#include "map/junction_manager.h"
#include "map/road_manager.h"
#include "output/csv_file_writer.h"
#include "output/pg_pool.h"
#include "output/pg_table_writer.h"
#include "output/run_description.h"

namespace veloria::output {
namespace {

// The logger is never deleted, so the reference stays valid even while static objects are
// destroyed at exit.
const Logger& CommonLogger() {
  static const Logger* logger = new Logger("output/common");
  return *logger;
}

const Logger& SimpleLogger() {
  static const Logger* logger = new Logger("output/simple");
  return *logger;
}

// Connections: enough for every worker of a busy step to store at once
// without holding one per worker all day.
constexpr int kPoolConnections = 16;
// Queue setting given to each PostgreSQL writer; the CSV writers get kCsvQueue.
constexpr size_t kDatabaseQueue = 10;
constexpr size_t kCsvQueue = 4;

// `pool` is borrowed and has to outlive the writer. Tables whose batch is a single record pass
// BatchShape::kOneRow instead of the default.
template <typename Row>
std::unique_ptr<PgTableWriter<Row>> PgTable(PgPool* pool, const std::string& job,
                                            std::string suffix, std::vector<std::string> keys,
                                            int workers, BatchShape shape = BatchShape::kList) {
  return std::make_unique<PgTableWriter<Row>>(
      pool, job,
      PgTableOptions{std::move(suffix), std::move(keys), workers, kDatabaseQueue, shape});
}

// A writer that cannot start is fatal, so a caller that gets past this line has a running writer.
template <typename Writer>
void Start(Writer& writer) {
  if (Result<void> started = writer.Start(); !started.ok()) PgLogger().FatalLine(started.error());
}

// Copies id and state in the same order and leaves the position out; the source rows stay
// unchanged.
std::vector<CommonTrafficLightRow> CommonLights(const std::vector<map::TrafficLightRow>& rows) {
  std::vector<CommonTrafficLightRow> out;
  out.reserve(rows.size());
  for (const map::TrafficLightRow& row : rows) out.push_back({row.id, row.state});
  return out;
}

}  // namespace

// Uses the table name rule itself, so a job such as "day_1" passes while "1_day" and "day-1" do
// not.
bool IsValidJobName(const std::string& job) { return CheckTableName(job).ok(); }

// The nine common tables, in the order they are created and closed.
class CommonOutput {
 public:
  // Six tables have 4 workers and the three one-row tables have 1, which makes 27 workers sharing
  // a pool opened with kPoolConnections (16).
  CommonOutput(PgPool* pool, const std::string& job)
      : people_(PgTable<CommonPersonRow>(pool, job, "people", {"lng", "lat"}, 4)),
        cars_(PgTable<CommonVehicleRow>(pool, job, "cars", {"lng", "lat"}, 4)),
        special_cars_(PgTable<SpecialVehicleRow>(pool, job, "special_cars", {"lng", "lat"}, 4)),
        roads_(PgTable<map::CommonRoadRow>(pool, job, "road_state", {"id"}, 4)),
        restricted_roads_(PgTable<map::RestrictedRoadsRow>(pool, job, "restricted_roads", {}, 1,
                                                           BatchShape::kOneRow)),
        lights_(PgTable<CommonTrafficLightRow>(pool, job, "traffic_light", {}, 4)),
        bad_lights_(PgTable<map::BadTrafficLightsRow>(pool, job, "bad_traffic_lights", {}, 1,
                                                      BatchShape::kOneRow)),
        aois_(PgTable<map::CommonAoiRow>(pool, job, "aoi", {"id"}, 4)),
        stats_(PgTable<map::StatRow>(pool, job, "traffic_stat", {}, 1, BatchShape::kOneRow)) {}

  // New calls this after the metadata row is written and before the object is published in
  // common_, so Write does not meet an unstarted writer.
  void Start() {
    Start(*people_), Start(*cars_), Start(*special_cars_), Start(*roads_);
    Start(*restricted_roads_), Start(*lights_), Start(*bad_lights_), Start(*aois_), Start(*stats_);
  }

  // Five parts at once, each filling its fields of the statistics row, then
  // the row itself.
  void Write(int32_t step, const map::RoadNetwork& network, const PersonRowsSource* persons) {
    // Shared by reference with the parts below. It can live on the stack because parallel_invoke
    // returns only after all of them have finished.
    map::StatRow stat;
    tbb::parallel_invoke(
        [&] {
          // Without persons an empty batch is passed on and `stat` keeps its defaults for whatever
          // the persons would have filled in.
          people_->Output(
              step, persons ? persons->ToCommonPersonOutput(stat) : std::vector<CommonPersonRow>{});
        },
        [&] {
          // One call yields both the ordinary and the special vehicles, so these two tables are
          // served by the same part.
          CommonVehicleRows rows;
          if (persons) rows = persons->ToCommonVehicleOutput(stat);
          cars_->Output(step, std::move(rows.vehicles));
          special_cars_->Output(step, std::move(rows.special));
        },
        [&] {
          map::JunctionCommonOutput lights = network.junctions().ToCommonOutput(stat);
          lights_->Output(step, CommonLights(lights.rows));
          // The braces wrap the single record into a batch of one row, as the kOneRow tables need;
          // restricted_roads_ and stats_ are fed the same way.
          bad_lights_->Output(step, {std::move(lights.bad)});
        },
        [&] {
          map::RoadCommonOutput roads = network.roads().ToCommonOutput(stat);
          roads_->Output(step, std::move(roads.rows));
          restricted_roads_->Output(step, {std::move(roads.restricted)});
        },
        [&] { aois_->Output(step, network.aois().ToCommonOutput()); });
    // Has to stay after parallel_invoke: earlier, the row would be moved away while other parts
    // are still filling it.
    stats_->Output(step, {std::move(stat)});
  }

  void Close() {
    people_->Close(), cars_->Close(), special_cars_->Close(), roads_->Close();
    restricted_roads_->Close(), lights_->Close(), bad_lights_->Close(), aois_->Close();
    stats_->Close();
  }

 private:
  // The member Start() hides the function of the same name in the namespace, and finding a member
  // also turns off argument-dependent lookup. This overload lets Start(*people_) compile and
  // forwards with a qualified call.
  template <typename Row>
  static void Start(PgTableWriter<Row>& writer) {
    output::Start(writer);
  }

  std::unique_ptr<PgTableWriter<CommonPersonRow>> people_;
  std::unique_ptr<PgTableWriter<CommonVehicleRow>> cars_;
  std::unique_ptr<PgTableWriter<SpecialVehicleRow>> special_cars_;
  std::unique_ptr<PgTableWriter<map::CommonRoadRow>> roads_;
  std::unique_ptr<PgTableWriter<map::RestrictedRoadsRow>> restricted_roads_;
  std::unique_ptr<PgTableWriter<CommonTrafficLightRow>> lights_;
  std::unique_ptr<PgTableWriter<map::BadTrafficLightsRow>> bad_lights_;
  std::unique_ptr<PgTableWriter<map::CommonAoiRow>> aois_;
  std::unique_ptr<PgTableWriter<map::StatRow>> stats_;
};

// The five simple tables or files, in the order they are created and closed.
class SimpleOutput {
 public:
  // Takes the writers through the TableWriter interface, so the same Write and Close serve both
  // database tables and CSV files. Database writers arrive already started. The settings are
  // copied, so the configuration need not outlive this object.
  SimpleOutput(const core::SimpleOutputConfig& settings,
               std::unique_ptr<TableWriter<SimplePersonRow>> people,
               std::unique_ptr<TableWriter<SimpleVehicleRow>> cars,
               std::unique_ptr<TableWriter<map::TrafficLightRow>> lights,
               std::unique_ptr<TableWriter<map::SimpleRoadRow>> roads,
               std::unique_ptr<TableWriter<map::SimpleAoiRow>> aois)
      : settings_(settings),
        people_(std::move(people)),
        cars_(std::move(cars)),
        lights_(std::move(lights)),
        roads_(std::move(roads)),
        aois_(std::move(aois)) {}

  void Write(int32_t step, const map::RoadNetwork& network, const PersonRowsSource* persons) {
    // With an interval of 300, roads are written at steps 0, 300 and 600. An interval of 0 or less
    // turns them off, and testing it first keeps the modulo from dividing by zero.
    const bool roads_due =
        settings_.road_status_interval > 0 && step % settings_.road_status_interval == 0;
    tbb::parallel_invoke(
        [&] {
          people_->Output(
              step, persons ? persons->ToSimplePersonOutput() : std::vector<SimplePersonRow>{});
        },
        [&] {
          // The cars writer gets two batches for the same step, first the vehicles and then the
          // subway rows, one after the other within this part.
          cars_->Output(
              step, persons ? persons->ToSimpleVehicleOutput() : std::vector<SimpleVehicleRow>{});
          cars_->Output(
              step, persons ? persons->ToSimpleSubwayOutput() : std::vector<SimpleVehicleRow>{});
        },
        [&] {
          // Lights and roads are skipped as the settings say, while the AOI rows go out at every
          // step. A skipped table still has a writer, which Close closes too.
          if (!settings_.disable_tl) lights_->Output(step, network.junctions().ToSimpleOutput());
          if (roads_due) {
            roads_->Output(step, network.roads().ToSimpleOutput(settings_.road_status_v_min));
          }
          aois_->Output(step, network.aois().ToSimpleOutput());
        });
  }

  void Close() {
    SimpleLogger().Debug("closing simple output");
    people_->Close(), cars_->Close(), lights_->Close(), roads_->Close(), aois_->Close();
  }

 private:
  core::SimpleOutputConfig settings_;
  std::unique_ptr<TableWriter<SimplePersonRow>> people_;
  std::unique_ptr<TableWriter<SimpleVehicleRow>> cars_;
  std::unique_ptr<TableWriter<map::TrafficLightRow>> lights_;
  std::unique_ptr<TableWriter<map::SimpleRoadRow>> roads_;
  std::unique_ptr<TableWriter<map::SimpleAoiRow>> aois_;
};

namespace {

// Needs config.output.simple to be set, since it is dereferenced below; New calls this only then.
// With a csv target "out" and job "day1" the people go to out/day1/person.csv.
std::unique_ptr<SimpleOutput> NewSimpleCsv(const std::string& job, const core::Config& config) {
  const std::filesystem::path dir = std::filesystem::path(config.output.target.csv) / job;
  std::error_code ec;
  // The error_code overload reports a failure without throwing, and a directory that already
  // exists is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec) CsvLogger().Fatal("create directory {}: {}", dir.string(), ec.message());
  auto file = [&](const char* name) { return (dir / name).string(); };
  return std::make_unique<SimpleOutput>(
      *config.output.simple,
      std::make_unique<CsvFileWriter<SimplePersonRow>>(file("person.csv"), kCsvQueue),
      std::make_unique<CsvFileWriter<SimpleVehicleRow>>(file("vehicle.csv"), kCsvQueue),
      std::make_unique<CsvFileWriter<map::TrafficLightRow>>(file("tl.csv"), kCsvQueue),
      std::make_unique<CsvFileWriter<map::SimpleRoadRow>>(file("road.csv"), kCsvQueue),
      std::make_unique<CsvFileWriter<map::SimpleAoiRow>>(file("aoi.csv"), kCsvQueue));
}

}  // namespace

// Defined here and not in the header, where the classes held by the unique_ptr members are only
// declared; destroying them needs the complete types.
StepOutputs::StepOutputs() = default;
StepOutputs::~StepOutputs() { Close(); }

std::unique_ptr<StepOutputs> StepOutputs::New(const std::string& job, int32_t num_persons,
                                              const core::RuntimeConfig& runtime) {
  const core::Config& config = runtime.All;
  const core::OutputConfig& output = config.output;
  // A csv target takes precedence: once it is set, the database is not used, even if a sql target
  // is given too. CSV covers the simple set only, so a csv target without simple settings gives no
  // output at all, whatever enable_common says.
  const bool csv = !output.target.csv.empty() && output.simple.has_value();
  const bool sql = output.target.csv.empty() && !output.target.sql.empty() &&
                   (output.enable_common || output.simple.has_value());
  if (!csv && !sql) return nullptr;
  // The job names tables and a directory: refused before anything is touched.
  if (!IsValidJobName(job)) {
    (csv ? CsvLogger() : PgLogger())
        .Fatal(
            "job name {} cannot name output tables or files: use letters, digits and "
            "underscores, starting with a letter or underscore, at most 63 characters",
            job);
  }
  std::unique_ptr<StepOutputs> outputs(new StepOutputs());
  if (csv) {
    outputs->simple_ = NewSimpleCsv(job, config);
    return outputs;
  }
  // Every table name is checked by building its writer before the database
  // is contacted.
  std::unique_ptr<CommonOutput> common;
  std::unique_ptr<PgTableWriter<SimplePersonRow>> s_people;
  std::unique_ptr<PgTableWriter<SimpleVehicleRow>> s_cars;
  std::unique_ptr<PgTableWriter<map::TrafficLightRow>> s_lights;
  std::unique_ptr<PgTableWriter<map::SimpleRoadRow>> s_roads;
  std::unique_ptr<PgTableWriter<map::SimpleAoiRow>> s_aois;
  Result<std::unique_ptr<PgPool>> pool = PgPool::Connect(output.target.sql, kPoolConnections);
  if (!pool.ok()) PgLogger().Fatal("failed to connect to postgresql: {}", pool.error());
  // Stored before any writer is built, so that `outputs` owns the pool behind the plain pointer
  // `p` that the writers and the run description calls use.
  outputs->pool_ = std::move(pool).value();
  PgPool* p = outputs->pool_.get();
  if (output.enable_common) common = std::make_unique<CommonOutput>(p, job);
  if (output.simple) {
    s_people = PgTable<SimplePersonRow>(p, job, "s_people", {"lng", "lat"}, 4);
    s_cars = PgTable<SimpleVehicleRow>(p, job, "s_cars", {"lng", "lat"}, 4);
    s_lights = PgTable<map::TrafficLightRow>(p, job, "s_traffic_light", {"lng", "lat"}, 4);
    s_roads = PgTable<map::SimpleRoadRow>(p, job, "s_road", {}, 4);
    s_aois = PgTable<map::SimpleAoiRow>(p, job, "s_aoi", {}, 1);
  }
  if (common) {
    // The description row comes before the writers start, so a failure here stops the run before
    // any table worker is running.
    if (Result<void> r = WriteMetadata(*p, job, num_persons, config); !r.ok()) {
      CommonLogger().PanicLine(r.error());
    }
    common->Start();
    outputs->common_ = std::move(common);
  }
  if (output.simple) {
    if (Result<void> r = WriteMetaSimple(*p, job, num_persons, config); !r.ok()) {
      SimpleLogger().PanicLine(r.error());
    }
    // Must precede the moves below, which leave these pointers empty.
    Start(*s_people), Start(*s_cars), Start(*s_lights), Start(*s_roads), Start(*s_aois);
    outputs->simple_ =
        std::make_unique<SimpleOutput>(*output.simple, std::move(s_people), std::move(s_cars),
                                       std::move(s_lights), std::move(s_roads), std::move(s_aois));
  }
  return outputs;
}

// Each present set gets its own task, and the two may run at the same time. The tasks keep `this`,
// `persons` and a reference to `network`, so all three must stay alive, and Close must not be
// called, until `tasks` has been waited for.
void StepOutputs::StartStep(int32_t step, const map::RoadNetwork& network,
                            const PersonRowsSource* persons, tbb::task_group& tasks) {
  if (common_)
    tasks.run([this, step, &network, persons] { common_->Write(step, network, persons); });
  if (simple_)
    tasks.run([this, step, &network, persons] { simple_->Write(step, network, persons); });
}

// Resetting each pointer after closing makes a second call, such as the one from the destructor,
// do nothing. The pool goes last because the database writers hold a plain pointer to it.
void StepOutputs::Close() {
  if (simple_) {
    simple_->Close();
    simple_.reset();
  }
  if (common_) {
    common_->Close();
    common_.reset();
  }
  pool_.reset();
}

}  // namespace veloria::output
