#ifndef VELORIA_OUTPUT_PERSON_ROWS_SOURCE_H_
#define VELORIA_OUTPUT_PERSON_ROWS_SOURCE_H_

// What the per-step outputs read of the persons; declared with the persons'
// rows and implemented by the person manager.

#include "person/output_rows.h"

namespace veloria::output {

using person::CommonVehicleRows;
using person::PersonRowsSource;

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_PERSON_ROWS_SOURCE_H_
