#ifndef VELORIA_TESTS_RPC_FAKE_RESPONSE_WRITER_H_
#define VELORIA_TESTS_RPC_FAKE_RESPONSE_WRITER_H_

// An in-memory `ResponseWriter` that records one response, for driving HTTP
// handlers without a network.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "rpc/http_types.h"

namespace veloria::rpc::testing {

class FakeResponseWriter : public ResponseWriter {
 public:
  struct Snapshot {
    int status = 0;
    Headers headers;
    std::string body;
    Headers trailers;
    bool finished = false;
    int heads = 0;     // WriteHead calls; more than one is a bug
    int finishes = 0;  // Finish calls; more than one is a bug
    int writes_after_finish = 0;
  };

  void WriteHead(int status, Headers headers) override {
    std::lock_guard lock(mutex_);
    if (state_.finished) ++state_.writes_after_finish;
    ++state_.heads;
    state_.status = status;
    state_.headers = std::move(headers);
    changed_.notify_all();
  }
  void WriteData(std::string data) override {
    std::lock_guard lock(mutex_);
    if (state_.finished) ++state_.writes_after_finish;
    state_.body += data;
    changed_.notify_all();
  }
  void Finish(Headers trailers) override {
    std::lock_guard lock(mutex_);
    ++state_.finishes;
    state_.trailers = std::move(trailers);
    state_.finished = true;
    changed_.notify_all();
  }
  bool Closed() const override {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void OnClose(std::function<void()> callback) override {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(callback);
  }

  // The peer goes away, as the transport reports it.
  void Disconnect() {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      callback.swap(on_close_);
    }
    if (callback) callback();
  }

  Snapshot Get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // Waits until `pred(snapshot)` holds; false on time-out.
  bool WaitFor(const std::function<bool(const Snapshot&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(state_); });
  }
  bool WaitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return WaitFor([](const Snapshot& s) { return s.finished; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Snapshot state_;
  bool closed_ = false;
  std::function<void()> on_close_;
};

}  // namespace veloria::rpc::testing

#endif  // VELORIA_TESTS_RPC_FAKE_RESPONSE_WRITER_H_
