/*
 * Builds a service with one unary method that ignores its request, leaves the response untouched
 * and returns OK, so it needs no state.
 */
#include "sync/ping_service.h"

#include "city/ping/v1/ping.pb.h"

namespace veloria::sync {

std::shared_ptr<rpc::Service> MakePingService() {
  namespace pb = ::city::ping::v1;
  auto service = std::make_shared<rpc::Service>(kPingServiceName);
  service->Unary<pb::PingRequest, pb::PingResponse>(
      "Ping", [](const pb::PingRequest&, pb::PingResponse&, rpc::CallContext&) {
        return rpc::Status::Ok();
      });
  return service;
}

}  // namespace veloria::sync
