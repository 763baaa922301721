#ifndef VELORIA_PERSON_ROUTE_ROUTE_WAIT_H_
#define VELORIA_PERSON_ROUTE_ROUTE_WAIT_H_

// The pending request of a route: the router answers on a background task
// and the person waits for the answer in a later step before it reads the
// route. The completion function writes only into the route it belongs to.

#include <future>

namespace veloria::person {

class RouteWait {
 public:
  void Set(std::shared_future<void> done) { done_ = std::move(done); }
  // Blocks until the answer has been taken in; no-op without a request.
  void Wait() {
    if (done_.valid()) {
      done_.wait();
      done_ = {};
    }
  }
  bool Pending() const { return done_.valid(); }

 private:
  std::shared_future<void> done_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_ROUTE_ROUTE_WAIT_H_
