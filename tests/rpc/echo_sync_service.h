#ifndef VELORIA_TESTS_RPC_ECHO_SYNC_SERVICE_H_
#define VELORIA_TESTS_RPC_ECHO_SYNC_SERVICE_H_

// A stand-in for city.sync.v2.SyncService whose answers are easy to predict,
// so that real clients can call it through the generated schema. GetURL (and
// its test-only bidirectional twin GetURLStream) answers by the name asked:
//   "error:<code>:<text>"  fails with that code and text
//   "throw"                the handler throws
//   "big:<n>"              a url of n 'x' characters
//   "wait"                 blocks at the gate until it opens or the call is
//                          cancelled
//   anything else          "url-of-<name>"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "city/sync/v2/sync.pb.h"
#include "rpc/service.h"

namespace veloria::rpc::testing {

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once opened; false if the call was cancelled first.
  bool Wait(const CallContext& context) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    while (!open_) {
      if (context.cancelled()) {
        --waiting_;
        changed_.notify_all();
        return false;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
    --waiting_;
    changed_.notify_all();
    return true;
  }
  bool WaitForWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ == n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

inline Status AnswerGetURL(const city::sync::v2::GetURLRequest& request,
                           city::sync::v2::GetURLResponse& response, CallContext& context,
                           Gate* gate) {
  const std::string& name = request.name();
  if (name.rfind("error:", 0) == 0) {
    auto colon = name.find(':', 6);
    int code = std::stoi(name.substr(6, colon - 6));
    return Error(static_cast<Code>(code), colon == std::string::npos ? "" : name.substr(colon + 1));
  }
  if (name == "throw") throw std::runtime_error("boom");
  if (name.rfind("big:", 0) == 0) {
    response.set_url(std::string(std::stoul(name.substr(4)), 'x'));
    return Status::Ok();
  }
  if (name == "wait") {
    if (!gate->Wait(context)) return Error(Code::kCanceled, "cancelled while waiting");
    response.set_url("released");
    return Status::Ok();
  }
  response.set_url("url-of-" + name);
  return Status::Ok();
}

inline std::shared_ptr<Service> MakeEchoSyncService(Gate* gate) {
  using city::sync::v2::GetURLRequest;
  using city::sync::v2::GetURLResponse;
  auto service = std::make_shared<Service>("city.sync.v2.SyncService");
  auto get_url = [gate](const GetURLRequest& request, GetURLResponse& response,
                        CallContext& context) {
    return AnswerGetURL(request, response, context, gate);
  };
  service->Unary<GetURLRequest, GetURLResponse>("GetURL", get_url);
  service->BidiStream<GetURLRequest, GetURLResponse>("GetURLStream", get_url);
  service->Unary<city::sync::v2::ExitStepSyncRequest, city::sync::v2::ExitStepSyncResponse>(
      "ExitStepSync", [](const city::sync::v2::ExitStepSyncRequest& request,
                         city::sync::v2::ExitStepSyncResponse& response, CallContext&) {
        response.set_close(!request.close());
        return Status::Ok();
      });
  return service;
}

}  // namespace veloria::rpc::testing

#endif  // VELORIA_TESTS_RPC_ECHO_SYNC_SERVICE_H_
