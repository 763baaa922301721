#ifndef VELORIA_PERSON_ROUTE_ROUTE_LOG_H_
#define VELORIA_PERSON_ROUTE_ROUTE_LOG_H_

// The logger of the routes ("person/route") and the small map lookups the
// route types share.

#include "base/log.h"
#include "map/aoi.h"
#include "map/lane.h"
#include "map/road.h"

namespace veloria::person {

const Logger& RouteLog();

// The lane of `road` at which a vehicle enters or leaves `aoi`: the road's
// rightmost driving lane when the AOI has a driving position on it, else the
// first of the AOI's driving lanes on that road; null when the AOI has none
// on the road.
map::Lane* AoiDrivingLaneOnRoad(const map::Aoi& aoi, const map::Road& road);

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_ROUTE_LOG_H_
