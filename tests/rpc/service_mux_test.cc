/*
 * Checks how ServiceMux resolves a request path of the form /service/method. Services built by one
 * helper are registered under chosen names, and Find() tells an unknown service from an unknown
 * method. Registering a name again replaces the service in place, while routes already handed out
 * stay valid.
 */
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "city/ping/v1/ping.pb.h"
#include "rpc/service.h"

namespace veloria::rpc {
namespace {

using city::ping::v1::PingRequest;
using city::ping::v1::PingResponse;
using Lookup = ServiceMux::Lookup;

// The handler does nothing, since these tests look up methods but do not call them.
std::shared_ptr<Service> PingService(std::string name, std::string method = "Ping") {
  auto service = std::make_shared<Service>(std::move(name));
  service->Unary<PingRequest, PingResponse>(
      std::move(method),
      [](const PingRequest&, PingResponse&, CallContext&) { return Status::Ok(); });
  return service;
}

TEST(ServiceMuxTest, FindsServiceAndMethodByPath) {
  ServiceMux mux;
  mux.Register(PingService("city.ping.v1.PingService"));
  // The service name has to match as a whole, up to the slash: "city.ping.v1" must not capture
  // paths that go on with ".PingService".
  mux.Register(PingService("city.ping.v1", "PingService"));  // a prefix of the other's path

  auto found = mux.Find("/city.ping.v1.PingService/Ping");
  EXPECT_EQ(found.result, Lookup::kFound);
  ASSERT_NE(found.method, nullptr);
  EXPECT_EQ(found.method->name, "Ping");
  EXPECT_EQ(found.service->full_name(), "city.ping.v1.PingService");
  // Compares addresses: the method must point at the generated default instance, not at an equal
  // copy.
  EXPECT_EQ(found.method->request_prototype, &PingRequest::default_instance());

  EXPECT_EQ(mux.Find("/city.ping.v1/PingService").service->full_name(), "city.ping.v1");

  // A path with no second slash names no service, while one that ends in the slash has a known
  // service and an empty method. Matching is case-sensitive and needs the leading slash.
  const std::pair<const char*, Lookup> cases[] = {
      {"/city.ping.v1.PingService/Pong", Lookup::kUnknownMethod},
      {"/city.ping.v1.PingService/", Lookup::kUnknownMethod},
      {"/city.ping.v1.PingService/ping", Lookup::kUnknownMethod},
      {"/city.ping.v1.pingservice/Ping", Lookup::kUnknownService},
      {"/city.ping.v1.PingService", Lookup::kUnknownService},
      {"city.ping.v1.PingService/Ping", Lookup::kUnknownService},
      {"/x/city.ping.v1.PingService/Ping", Lookup::kUnknownService},
      {"/", Lookup::kUnknownService},
      {"", Lookup::kUnknownService},
  };
  for (const auto& [path, result] : cases) EXPECT_EQ(mux.Find(path).result, result) << path;
}

TEST(ServiceMuxTest, ReRegisteringReplacesAndKeepsTheOrder) {
  ServiceMux mux;
  mux.Register(PingService("b.B"));
  mux.Register(PingService("a.A"));
  // Taken before the replacement, so the last check reads a method of the service the mux has
  // since dropped.
  auto old_route = mux.Find("/b.B/Ping");
  mux.Register(PingService("b.B", "Other"));
  EXPECT_THAT(mux.ServiceNames(), ::testing::ElementsAre("b.B", "a.A"));
  EXPECT_EQ(mux.Find("/b.B/Ping").result, Lookup::kUnknownMethod);
  EXPECT_EQ(mux.Find("/b.B/Other").result, Lookup::kFound);
  // A route found earlier keeps its service alive.
  EXPECT_EQ(old_route.method->name, "Ping");
}

}  // namespace
}  // namespace veloria::rpc
