#ifndef VELORIA_OUTPUT_STATISTICS_FILES_H_
#define VELORIA_OUTPUT_STATISTICS_FILES_H_

// Statistics files: one record per sampled step, in Protocol Buffers binary
// form, named after the clock time with two decimals ("3600.00.pb") in the
// statistics stream's directory. A file of the same name is overwritten.

#include <google/protobuf/message_lite.h>

#include <string>

#include "base/result.h"

namespace veloria::output {

// "3600.00.pb".
std::string StatisticsFileName(double t);

// Writes `record` to `dir`/StatisticsFileName(t); the error names the file.
Result<void> WriteStatisticsFile(const std::string& dir, double t,
                                 const google::protobuf::MessageLite& record);

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_STATISTICS_FILES_H_
