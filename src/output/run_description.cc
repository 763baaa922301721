/*
 * Stores one row per job describing the run, in one table for the common output and another for
 * the simple output. Both public functions build a positional parameter list and hand it to Write,
 * which creates the table, deletes the job's old row and inserts the new one. The simple list
 * starts with the common values and appends its own, so the order of the pushes has to match the
 * column order of the INSERT text.
 */
#include "output/run_description.h"

#include <optional>
#include <vector>

#include "output/cell_text.h"

namespace veloria::output {
namespace {

using Params = std::vector<std::optional<std::string>>;

// IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach a
// database that already has the table.
constexpr char kCreateMetadata[] =
    "CREATE TABLE IF NOT EXISTS metadata(\n\tname TEXT PRIMARY KEY NOT NULL,\n\tstart INT NOT "
    "NULL,\n\tsteps INT NOT NULL,\n\ttime FLOAT NOT NULL,\n\ttotal_agents INT NOT NULL\n);";
constexpr char kInsertMetadata[] =
    "INSERT INTO metadata(name,start,steps,time,total_agents) VALUES ($1,$2,$3,$4,$5);";
constexpr char kCreateMetaSimple[] =
    "CREATE TABLE IF NOT EXISTS meta_simple(\n\tname TEXT PRIMARY KEY NOT NULL,\n\tstart INT NOT "
    "NULL,\n\tsteps INT NOT NULL,\n\ttime FLOAT NOT NULL,\n\ttotal_agents INT NOT NULL,\n\tmap "
    "TEXT NOT NULL,\n\tmin_lng FLOAT NOT NULL,\n\tmin_lat FLOAT NOT NULL,\n\tmax_lng FLOAT NOT "
    "NULL,\n\tmax_lat FLOAT NOT NULL,\n\troad_status_v_min FLOAT,\n\troad_status_interval "
    "INT,\n\tversion INT NOT NULL);";
constexpr char kInsertMetaSimple[] =
    "INSERT INTO "
    "meta_simple(name,start,steps,time,total_agents,map,min_lng,min_lat,max_lng,max_lat,road_"
    "status_v_min,road_status_interval,version) VALUES "
    "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13);";

template <typename T>
std::optional<std::string> Text(T value) {
  return SqlText(MakeCell(value));
}

// The order matches $1 to $5: name, start, steps, time, total_agents. The step interval goes into
// the time column.
Params CommonParams(const std::string& job, int32_t num_persons, const core::Config& config) {
  const core::StepConfig& step = config.control.step;
  return {job, Text(step.start), Text(step.total), Text(step.interval), Text(num_persons)};
}

// Each statement may take 10 seconds at most.
constexpr int kTimeoutMs = 10000;

// `create`, `table` and `insert` must name the same table. name is its primary key, so without the
// DELETE a second run of a job would fail at the INSERT.
Result<void> Write(PgPool& pool, const char* create, const char* table, const char* insert,
                   const std::string& job, const Params& params) {
  // One transaction: the job's old row is never gone without the new one.
  // The table name is a constant; the job goes as a parameter.
  return pool.ExecInTransaction({{create, {}},
                                 {std::string("DELETE FROM ") + table + " WHERE name=$1;", {job}},
                                 {insert, params}},
                                kTimeoutMs);
}

}  // namespace

Result<void> WriteMetadata(PgPool& pool, const std::string& job, int32_t num_persons,
                           const core::Config& config) {
  return Write(pool, kCreateMetadata, "metadata", kInsertMetadata, job,
               CommonParams(job, num_persons, config));
}

Result<void> WriteMetaSimple(PgPool& pool, const std::string& job, int32_t num_persons,
                             const core::Config& config) {
  Params params = CommonParams(job, num_persons, config);
  params.push_back(config.input.map.db + "." + config.input.map.col);
  // The four bounds are NOT NULL columns, so without a microscopic range the defaults of
  // LngLatRange are stored.
  const core::LngLatRange range = config.control.microscopic_range.value_or(core::LngLatRange{});
  params.push_back(Text(range.min_longitude));
  params.push_back(Text(range.min_latitude));
  params.push_back(Text(range.max_longitude));
  params.push_back(Text(range.max_latitude));
  const core::SimpleOutputConfig simple = config.output.simple.value_or(core::SimpleOutputConfig{});
  params.push_back(Text(simple.road_status_v_min));
  params.push_back(Text(simple.road_status_interval));
  // Parameter $13, version: 5 common values, 1 map name, 4 bounds and 2 road status settings come
  // before it.
  params.push_back(Text(int32_t{2}));
  return Write(pool, kCreateMetaSimple, "meta_simple", kInsertMetaSimple, job, params);
}

}  // namespace veloria::output
