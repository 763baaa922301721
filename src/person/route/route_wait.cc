#include "person/route/route_wait.h"

#include <chrono>

namespace veloria::person {

void RouteWait::Start(routing::IRouter* router, city::routing::v2::GetRouteRequest request,
                      Take take) {
  Drop();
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

void RouteWait::Wait() {
  if (state_ == nullptr) return;
  if (done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
      !state_->taken.exchange(true)) {
    // The search has not answered yet: answer here rather than wait for a
    // task that may be queued behind this thread's own work.
    state_->take(state_->router->GetRouteSync(state_->request));
  } else {
    done_.wait();  // the background task has taken it in, or is doing so now
  }
  state_.reset();
  done_ = {};
}

void RouteWait::Drop() {
  if (state_ == nullptr) return;
  if (state_->taken.exchange(true)) done_.wait();
  state_.reset();
  done_ = {};
}

}  // namespace veloria::person
