#ifndef VELORIA_PERSON_ROUTE_ROUTE_WAIT_H_
#define VELORIA_PERSON_ROUTE_ROUTE_WAIT_H_

// The pending request of a route: the router answers on a background task
// and the person waits for the answer in a later step before it reads the
// route. The answer is taken in exactly once and writes only into the route
// it belongs to.
//
// The person waits from inside the parallel step, on a worker thread of the
// same task scheduler that runs the router's searches. When the search has
// not run yet (with one thread it may sit behind the waiting task for good),
// the waiting thread answers the request itself instead of blocking; the
// background search, when it runs later, finds the answer taken and drops
// its own.

#include <atomic>
#include <functional>
#include <future>
#include <memory>

#include "city/routing/v2/routing_service.pb.h"
#include "routing/route_request.h"

namespace veloria::person {

class RouteWait {
 public:
  using Take = std::function<void(const city::routing::v2::GetRouteResponse&)>;

  RouteWait() = default;
  // A copy of a route does not share its pending request.
  RouteWait(const RouteWait&) {}
  RouteWait& operator=(const RouteWait& other) {
    if (this != &other) Wait();
    return *this;
  }
  // A request still pending is dropped (or, when its answer is being taken
  // in right now, waited for): nothing writes into a route that is gone.
  ~RouteWait() { Drop(); }

  // Sends `request` to `router`; `take` gets the answer once, on the
  // background task or in `Wait`. A request still pending is dropped.
  void Start(routing::IRouter* router, city::routing::v2::GetRouteRequest request, Take take);
  // Returns once the answer has been taken in; no-op without a request.
  void Wait();
  // Forgets a pending request: its answer, when it comes, is not taken in
  // (one being taken in right now is waited for).
  void Drop();
  bool Pending() const { return state_ != nullptr; }

 private:
  struct State {
    std::atomic<bool> taken{false};
    routing::IRouter* router = nullptr;
    city::routing::v2::GetRouteRequest request;
    Take take;
  };

  std::shared_ptr<State> state_;
  std::shared_future<void> done_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_ROUTE_WAIT_H_
