#ifndef VELORIA_SYNC_EXCHANGE_TRACKER_H_
#define VELORIA_SYNC_EXCHANGE_TRACKER_H_

// Counts the HTTP exchanges whose response has not been finished yet, so that
// a server that closes itself can first let its last answers go out (closing
// a connection drops whatever it has not written).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "rpc/http_types.h"

namespace veloria::sync {

class ExchangeTracker : public std::enable_shared_from_this<ExchangeTracker> {
 public:
  // `next`, with every exchange counted from its head until its response is
  // finished or dropped. The tracker must be owned by a shared_ptr.
  rpc::HttpHandler Wrap(rpc::HttpHandler next);

  // True once no exchange is open; false if `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  friend class TrackedWriter;
  void Opened();
  void Ended();

  std::mutex mutex_;
  std::condition_variable idle_;
  int open_ = 0;
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_EXCHANGE_TRACKER_H_
