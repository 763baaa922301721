#ifndef VELORIA_OUTPUT_RUN_DESCRIPTION_H_
#define VELORIA_OUTPUT_RUN_DESCRIPTION_H_

// The run description rows, one per job, in the tables "metadata" (common
// output) and "meta_simple" (simple output in the database). The tables are
// shared by every job writing to the same database: created when missing,
// and the job's own row replaced.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "core/runtime_config.h"
#include "output/pg_pool.h"

namespace veloria::output {

Result<void> WriteMetadata(PgPool& pool, const std::string& job, int32_t num_persons,
                           const core::Config& config);
Result<void> WriteMetaSimple(PgPool& pool, const std::string& job, int32_t num_persons,
                             const core::Config& config);

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_RUN_DESCRIPTION_H_
