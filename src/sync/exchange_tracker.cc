/*
 * Wraps an HTTP handler so that each exchange is counted while its response is open, and lets a
 * caller wait until the count is zero. The count rises when the wrapping writer is built and falls
 * when that writer finishes or is destroyed.
 */
#include "sync/exchange_tracker.h"

#include <atomic>
#include <utility>

namespace veloria::sync {

// Forwards to the transport's writer and reports the end of the exchange
// once: at `Finish`, or when the writer is dropped without it.
class TrackedWriter : public rpc::ResponseWriter {
 public:
  TrackedWriter(std::shared_ptr<rpc::ResponseWriter> inner,
                std::shared_ptr<ExchangeTracker> tracker)
      : inner_(std::move(inner)), tracker_(std::move(tracker)) {
    tracker_->Opened();
  }
  ~TrackedWriter() override { End(); }

  void WriteHead(int status, rpc::Headers headers) override {
    inner_->WriteHead(status, std::move(headers));
  }
  void WriteData(std::string data) override { inner_->WriteData(std::move(data)); }
  void Finish(rpc::Headers trailers) override {
    inner_->Finish(std::move(trailers));
    // Reported after the inner `Finish`, so `WaitIdle` cannot see the exchange as ended before the
    // trailers were passed on.
    End();
  }
  bool Closed() const override { return inner_->Closed(); }
  void OnClose(std::function<void()> callback) override { inner_->OnClose(std::move(callback)); }

 private:
  void End() {
    // The destructor also runs after `Finish`; the atomic swap lets only the first call lower the
    // count.
    if (!ended_.exchange(true)) tracker_->Ended();
  }

  std::shared_ptr<rpc::ResponseWriter> inner_;
  std::shared_ptr<ExchangeTracker> tracker_;
  std::atomic<bool> ended_{false};
};

rpc::HttpHandler ExchangeTracker::Wrap(rpc::HttpHandler next) {
  // The handler shares ownership of the tracker, keeping it alive as long as the handler exists.
  return [next = std::move(next), self = shared_from_this()](
             const rpc::RequestHead& head, std::shared_ptr<rpc::ResponseWriter> writer) {
    return next(head, std::make_shared<TrackedWriter>(std::move(writer), self));
  };
}

bool ExchangeTracker::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  // Returns at once when nothing is open.
  return idle_.wait_for(guard, timeout, [this] { return open_ == 0; });
}

void ExchangeTracker::Opened() {
  std::lock_guard guard(mutex_);
  ++open_;
}

void ExchangeTracker::Ended() {
  std::lock_guard guard(mutex_);
  if (--open_ == 0) idle_.notify_all();
}

}  // namespace veloria::sync
