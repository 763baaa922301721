// Merging the proposals of the driving policies.

#include "person/person_state.h"
#include "person/vehicle/vehicle_internal.h"

namespace veloria::person {

void DriveAction::Update(const DriveAction& other) {
  if (other.A < A) A = other.A;
  if (other.LCTarget != nullptr) {
    if (LCTarget != nullptr) vehicle_internal::Log().Error("start lane change conflict");
    LCTarget = other.LCTarget;
    LCPhi = other.LCPhi;
  }
}

}  // namespace veloria::person
