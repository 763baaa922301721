#ifndef VELORIA_ROUTING_ROUTE_REQUEST_H_
#define VELORIA_ROUTING_ROUTE_REQUEST_H_

// Route requests as the persons and the routing service send them: a
// `GetRouteRequest` is answered by the matching search of a `Router` and
// wrapped into journeys. `IRouter` is what a person holds: it answers on a
// background task.

#include <tbb/task_group.h>

#include <functional>
#include <future>
#include <memory>

#include "city/routing/v2/routing_service.pb.h"
#include "routing/router.h"
#include "rpc/grpc_client.h"

namespace veloria::routing {

// Answers one request. On success, and when no route exists (the response
// then has no journeys), the status is ok or kNoPath; a request the router
// cannot use gives kInvalid or kNotFound and an empty response.
//
// Driving and taxi: one journey with the roads. Walking: one journey with the
// segments. Public transport: a walk to the first station (when the trip does
// not start there), the rides, a walk from the last station (when it does not
// end there); or a single walk where a walk serves the trip best.
SearchStatus AnswerRoute(const Router& router, const city::routing::v2::GetRouteRequest& request,
                         city::routing::v2::GetRouteResponse* response);

class IRouter {
 public:
  using Done = std::function<void(const city::routing::v2::GetRouteResponse&)>;

  virtual ~IRouter() = default;
  // Searches on a background task and calls `done` there with the response
  // (without journeys when the search failed). The returned future is ready
  // once `done` has returned.
  virtual std::shared_future<void> GetRoute(city::routing::v2::GetRouteRequest request,
                                            Done done) = 0;
  virtual city::routing::v2::GetRouteResponse GetRouteSync(
      const city::routing::v2::GetRouteRequest& request) = 0;
};

// The in-process router. Failed searches are logged at warning rank.
class LocalRouter : public IRouter {
 public:
  explicit LocalRouter(std::shared_ptr<const Router> router) : router_(std::move(router)) {}
  // Waits for the searches still running.
  ~LocalRouter() override;

  std::shared_future<void> GetRoute(city::routing::v2::GetRouteRequest request, Done done) override;
  city::routing::v2::GetRouteResponse GetRouteSync(
      const city::routing::v2::GetRouteRequest& request) override;

 private:
  std::shared_ptr<const Router> router_;
  // Held through a pointer: its destructor may throw, ours may not.
  std::unique_ptr<tbb::task_group> tasks_ = std::make_unique<tbb::task_group>();
};

// A client of a routing service elsewhere (such as veloria-router), over
// gRPC on cleartext HTTP/2. A call that fails stops the process at panic
// rank: the persons waiting for routes could not go on.
class RemoteRouter : public IRouter {
 public:
  explicit RemoteRouter(const std::string& address) : client_(address) {}
  // Waits for the searches still running.
  ~RemoteRouter() override;

  std::shared_future<void> GetRoute(city::routing::v2::GetRouteRequest request, Done done) override;
  city::routing::v2::GetRouteResponse GetRouteSync(
      const city::routing::v2::GetRouteRequest& request) override;

 private:
  rpc::GrpcClient client_;
  std::unique_ptr<tbb::task_group> tasks_ = std::make_unique<tbb::task_group>();
};

// The remote router when `address` is not empty, else the in-process one.
std::unique_ptr<IRouter> NewRouter(const std::string& address,
                                   std::shared_ptr<const Router> router);

}  // namespace veloria::routing

#endif  // VELORIA_ROUTING_ROUTE_REQUEST_H_
