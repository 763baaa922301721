#ifndef VELORIA_OUTPUT_TABLE_WRITER_H_
#define VELORIA_OUTPUT_TABLE_WRITER_H_

// The writer of one per-step table or file: the simulation hands it a batch
// of rows for an external step and goes on; the writer stores the batch in
// the background. `Output` waits only while the writer's queue is full.
// `Close` stores everything queued before it returns.

#include <cstdint>
#include <vector>

namespace veloria::output {

template <typename Row>
class TableWriter {
 public:
  virtual ~TableWriter() = default;
  virtual void Output(int32_t step, std::vector<Row> rows) = 0;
  virtual void Close() = 0;
};

template <typename Row>
struct Batch {
  int32_t step = 0;
  std::vector<Row> rows;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_TABLE_WRITER_H_
