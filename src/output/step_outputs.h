#ifndef VELORIA_OUTPUT_STEP_OUTPUTS_H_
#define VELORIA_OUTPUT_STEP_OUTPUTS_H_

// The per-step state outputs of one day: the common set (nine PostgreSQL
// tables and a "metadata" row) and the simple set (five tables with a
// "meta_simple" row, or five CSV files), each present or not as the
// configuration says.
//
// At every whole external step the driver starts `StartStep` beside the
// managers' updates: it reads only what the prepare phase published, hands
// each table its batch and returns; the writers store in the background.
// `Close` (at the end of the day) drains every queue.
//
// Table and directory names contain the job name, so the job name must be a
// plain identifier (letters, digits, underscores; not starting with a
// digit); anything else stops the run before any table or file is touched.

#include <tbb/task_group.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime_config.h"
#include "map/road_network.h"
#include "output/person_rows_source.h"

namespace veloria::output {

class CommonOutput;
class SimpleOutput;
class PgPool;

class StepOutputs {
 public:
  // The day's outputs; null when the configuration asks for none. A
  // database that cannot be reached stops the process naming its
  // (password-masked) address; so do a bad job name and a run description
  // that cannot be written.
  static std::unique_ptr<StepOutputs> New(const std::string& job, int32_t num_persons,
                                          const core::RuntimeConfig& config);
  ~StepOutputs();

  // Starts the outputs of external step `step` on `tasks`; the caller waits
  // for `tasks` before the next prepare. `persons` may be null (no persons).
  void StartStep(int32_t step, const map::RoadNetwork& network, const PersonRowsSource* persons,
                 tbb::task_group& tasks);
  // Closes the simple output, then the common one, storing every queued
  // batch first. Idempotent.
  void Close();

  bool has_common() const { return common_ != nullptr; }
  bool has_simple() const { return simple_ != nullptr; }

 private:
  StepOutputs();

  std::unique_ptr<PgPool> pool_;
  std::unique_ptr<CommonOutput> common_;
  std::unique_ptr<SimpleOutput> simple_;
};

// Whether `job` may be part of table and directory names.
bool IsValidJobName(const std::string& job);

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_STEP_OUTPUTS_H_
