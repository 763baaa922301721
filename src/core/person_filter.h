#ifndef VELORIA_CORE_PERSON_FILTER_H_
#define VELORIA_CORE_PERSON_FILTER_H_

// Narrows the loaded population by the command-line options `input.person_ids`
// (comma-separated ids, each an unsigned 32-bit decimal number exactly, with
// no blanks), `input.person_limit` (the first N persons; 0 or less keeps all)
// and `input.schedule_limit` (the first N schedules of each person), and
// refuses duplicate person ids among those kept.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "city/person/v2/person.pb.h"
#include "core/options.h"

namespace veloria::core {

// The ids of `input.person_ids`; the error is the stop message naming the
// first piece that is not a number.
Result<std::vector<uint32_t>> ParsePersonIds(std::string_view text);

// Filters `persons` in place, keeping their order. Logs at error rank when
// no person is left after the id filter.
Result<void> FilterPersons(const InputOptions& options, city::person::v2::Persons* persons);

}  // namespace veloria::core

#endif  // VELORIA_CORE_PERSON_FILTER_H_
