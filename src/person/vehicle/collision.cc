/*
 * Decides whether a vehicle would hit someone at the place its step takes it. The vehicle itself
 * is read from its runtime, the others from their snapshots, so the answer does not depend on who
 * else has already moved. A box query on the index yields candidates, exact shape tests sort them,
 * and for slow vehicles a yielding rule has the last word.
 */
#include "person/vehicle/collision.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/options.h"
#include "geometry/rect.h"
#include "person/person.h"
#include "person/vehicle/vehicle_internal.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;
using vehicle_internal::Log;

constexpr double kLongVehicle = 10;  // vehicles this long do not test walkers

geometry::Point Midpoint(const geometry::Point& a, const geometry::Point& b) {
  return {(a.X + b.X) / 2, (a.Y + b.Y) / 2, 0};
}

// Of two slow vehicles that touch, whether `self` (its square `own`)
// yields to `other` (its body `body`).
bool Yields(const Person& self, const geometry::Rect& own, const Person& other,
            const geometry::Rect& body) {
  // The common direction runs from the midpoint of both tails to the midpoint of both heads; each
  // head is projected onto it to tell who is ahead.
  const geometry::Point rear = Midpoint(own.Tail(), body.Tail());
  const geometry::Point front = Midpoint(own.Head(), body.Head());
  const geometry::Point along = front.Sub(rear);
  const double self_ahead = own.Head().Sub(rear).Dot2D(along);
  const double other_ahead = body.Head().Sub(rear).Dot2D(along);
  // All three conditions must hold. With different ids the last one can hold in one direction
  // only, so the two never both yield.
  return self_ahead <= other_ahead &&
         self.PublishedDriveStartTime() >= other.PublishedDriveStartTime() &&
         self.ID() >= other.ID();
}

}  // namespace

bool VehicleWillCollide(const Person& person, const CollisionAvoidance& index, double v0) {
  const PersonState& rt = person.runtime;
  const double width = person.VehicleAttr().width();
  // Half the side of the query box around the head: a car 5 m long and 2 m wide searches 10 m by
  // 10 m.
  const double half = std::max(person.vehicle.Length, width);
  const geometry::Rect own = geometry::NewRectByHead(rt.XYZ, width, width, rt.Direction);
  const double ped_radius = core::GetOptions().orca.ped_radius;
  // A vehicle brings several discs: each person is looked at once.
  std::array<const Person*, 32> seen;
  size_t seen_count = 0;
  bool collides = false;
  index.ForEachPersonInBox(
      rt.XYZ.X - half, rt.XYZ.Y - half, rt.XYZ.X + half, rt.XYZ.Y + half,
      [&](const Person& other) {
        // The callback cannot end the iteration, so after a hit the remaining candidates return at
        // once.
        if (collides || &other == &person) return;
        const PersonState& snap = other.snapshot;
        if (snap.Lane == rt.Lane) return;
        const auto end = seen.begin() + seen_count;
        if (std::find(seen.begin(), end, &other) != end) return;
        // When the array is full, further persons are no longer remembered. They may be tested
        // again, which costs time but does not change the result.
        if (seen_count < seen.size()) seen[seen_count++] = &other;
        if (snap.Status == pb::STATUS_DRIVING) {
          const geometry::Rect body = geometry::NewRectByHead(
              snap.XYZ, other.vehicle.Length, other.VehicleAttr().width(), snap.Direction);
          if (!own.OverlapWithRect(body)) return;
          // Above the slow speed any overlap counts, and Yields is not asked.
          if (v0 > kSlowCollisionSpeed || Yields(person, own, other, body)) {
            if (Log().Enabled(LogLevel::kDebug)) {
              Log().Debug("vehicle: vehicle {} will collide with vehicle {}", person.ID(),
                          other.ID());
            }
            collides = true;
          }
        } else if (snap.Status == pb::STATUS_WALKING && person.vehicle.Length < kLongVehicle) {
          const geometry::Circle disc{{snap.XYZ.X, snap.XYZ.Y, 0}, ped_radius};
          if (own.OverlapWithCircle(disc)) {
            if (Log().Enabled(LogLevel::kDebug)) {
              Log().Debug("vehicle: vehicle {} will collide with pedestrian {}", person.ID(),
                          other.ID());
            }
            collides = true;
          }
        }
      });
  return collides;
}

}  // namespace veloria::person
