#ifndef VELORIA_PERSON_PERSON_SERVICE_H_
#define VELORIA_PERSON_PERSON_SERVICE_H_

// `city.person.v2.PersonService`: queries of the population, persons added
// and changed while the city runs, and the per-step exchange with an
// outside program that drives chosen vehicles (person/remote_control.h).
//
// Registered with the step lock, so calls run beside the update phase only:
// queries read the snapshots the last prepare published; an added person
// joins at the next prepare; schedules and position resets are stored for
// the person's next prepare or update. Every refusal is an
// invalid-argument error naming what is wrong.

#include <memory>

#include "rpc/service.h"

namespace veloria::person {

class PersonManager;

inline constexpr char kPersonServiceName[] = "city.person.v2.PersonService";

// `manager` must outlive the service.
std::shared_ptr<rpc::Service> MakePersonService(PersonManager* manager);

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PERSON_SERVICE_H_
