#ifndef VELORIA_BENCH_LEAVING_RESIDENTS_H_
#define VELORIA_BENCH_LEAVING_RESIDENTS_H_

// A generated city whose population is cut down to its residents (no
// fleets), each on its first trip only, leaving at `departure`: for
// benchmarks that time a whole population setting off at once.

#include <cstdint>
#include <utility>

#include "tools/citygen/city.h"

namespace veloria::bench {

// `change` may alter each resident's trip (its mode, say).
template <typename ChangeTrip>
citygen::City LeavingResidents(const citygen::CityOptions& options, double departure,
                               ChangeTrip&& change) {
  citygen::City made = citygen::MakeCity(options);
  const int64_t residents = options.population.residents;
  google::protobuf::RepeatedPtrField<city::person::v2::Person> kept;
  for (city::person::v2::Person& person : *made.persons.mutable_persons()) {
    if (person.id() > residents || person.schedules_size() == 0) continue;
    city::trip::v2::Schedule* schedule = person.mutable_schedules(0);
    schedule->clear_departure_time();
    schedule->clear_wait_time();
    schedule->set_loop_count(1);
    city::trip::v2::Trip* trip = schedule->mutable_trips(0);
    trip->clear_wait_time();
    trip->set_departure_time(departure);
    change(*trip);
    *kept.Add() = std::move(person);
  }
  made.persons.mutable_persons()->Swap(&kept);
  return made;
}

}  // namespace veloria::bench

#endif  // VELORIA_BENCH_LEAVING_RESIDENTS_H_
