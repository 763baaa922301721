#ifndef VELORIA_OUTPUT_CARBON_FOOTPRINT_H_
#define VELORIA_OUTPUT_CARBON_FOOTPRINT_H_

// One vehicle's motion and energy terms in one internal step: a record of
// the carbon files. The energy terms are worked out by the emission model.

#include <cstdint>

namespace veloria::output {

struct CarbonFootprint {
  float t = 0;             // clock time of the step, seconds
  int32_t id = 0;          // person id
  bool automatic = false;  // under automatic control (field "auto" in the file)
  int32_t lane = 0;        // lane id
  float s = 0;             // position along the lane
  float x = 0;
  float y = 0;
  float d = 0;  // distance of the step
  float v = 0;  // speed
  float a = 0;  // acceleration
  float uacc = 0;
  float uroll = 0;
  float uaero = 0;
  float cd = 0;
};

}  // namespace veloria::output

#endif  // VELORIA_OUTPUT_CARBON_FOOTPRINT_H_
