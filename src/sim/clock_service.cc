/*
 * Builds the service whose Now method answers from the clock reading last published.
 */
#include "sim/clock_service.h"

#include "city/clock/v1/clock.pb.h"

namespace veloria::sim {

std::shared_ptr<rpc::Service> MakeClockService(const ClockReading* reading) {
  namespace pb = ::city::clock::v1;
  auto service = std::make_shared<rpc::Service>(kClockServiceName);
  service->Unary<pb::NowRequest, pb::NowResponse>(
      "Now", [reading](const pb::NowRequest&, pb::NowResponse& response, rpc::CallContext&) {
        double t = 0;
        int32_t day = 0;
        // A single Read fetches both values under one lock, so t and day belong to the same step.
        reading->Read(&t, &day);
        response.set_t(t);
        response.set_day(day);
        return rpc::Status::Ok();
      });
  return service;
}

}  // namespace veloria::sim
