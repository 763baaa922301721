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
  // background task or in `Wait`. An earlier request must have been waited for.
  void Start(routing::IRouter* router, city::routing::v2::GetRouteRequest request, Take take) {
    auto state = std::make_shared<State>();
    state->router = router;
    state->request = request;
    state->take = std::move(take);
    done_ = router->GetRoute(std::move(request),
                             [state](const city::routing::v2::GetRouteResponse& response) {
                               if (!state->taken.exchange(true)) state->take(response);
                             });
    state_ = std::move(state);
  }

  // Returns once the answer has been taken in; no-op without a request.
  void Wait() {
    if (state_ == nullptr) return;
    if (done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
        !state_->taken.exchange(true)) {
      state_->take(state_->router->GetRouteSync(state_->request));
    } else {
      done_.wait();  // the background task has taken it in, or is doing so now
    }
    state_.reset();
    done_ = {};
  }
  bool Pending() const { return state_ != nullptr; }

 private:
  struct State {
    std::atomic<bool> taken{false};
    routing::IRouter* router = nullptr;
    city::routing::v2::GetRouteRequest request;
    Take take;
  };

  void Drop() {
    if (state_ == nullptr) return;
    if (state_->taken.exchange(true)) done_.wait();
    state_.reset();
    done_ = {};
  }

  std::shared_ptr<State> state_;
  std::shared_future<void> done_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_ROUTE_WAIT_H_
