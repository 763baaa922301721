/*
 * Returns nothing, so after a failed write is logged the writer thread simply carries on with its
 * next piece of text.
 */
#include "output/csv_log_file.h"

#include "output/csv_file_writer.h"

namespace veloria::output {

void WriteCsvLogText(std::FILE* file, const std::string& text) {
  if (Result<void> written = WriteCsvText(file, text); !written.ok()) {
    LogFileLogger().Error("marshal chan failed: {}", written.error());
  }
}

}  // namespace veloria::output
