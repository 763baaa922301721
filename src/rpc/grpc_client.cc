#include "rpc/grpc_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/net_address.h"
#include "base/panic.h"
#include "rpc/grpc_frame.h"
#include "rpc/grpc_response_reader.h"
#include "rpc/h2_client_connection.h"
#include "rpc/timeout_header.h"

namespace veloria::rpc {
namespace {

struct Endpoint {
  std::string host;  // for resolving, without brackets
  std::string port;
  std::string authority;  // host:port as written in ":authority"
};

// "host:port", "[v6]:port" or "http://host[:port][/]" (port 80 by default).
Status ParseAddress(std::string_view address, Endpoint* out) {
  Result<NetAddress> parsed = ParseNetAddress(address);
  if (!parsed.ok()) return Error(Code::kInvalidArgument, parsed.error());
  const bool url = !parsed->scheme.empty();
  if (url && parsed->scheme != "http") {
    return Error(Code::kInvalidArgument,
                 fmt::format("address \"{}\": only cleartext http:// is supported", address));
  }
  if (url && !parsed->target.empty() && parsed->target != "/") {
    return Error(Code::kInvalidArgument, fmt::format("address \"{}\" must not have a path", address));
  }
  std::string port = parsed->port.value_or(url ? "80" : "");
  std::optional<uint16_t> number = PortNumber(port);
  if (!number || *number == 0) {
    return Error(Code::kInvalidArgument,
                 fmt::format("address \"{}\" needs a port between 1 and 65535", address));
  }
  // An empty host means this machine, as for a listen address.
  out->host = parsed->host.empty() ? "localhost" : std::move(parsed->host);
  out->port = std::move(port);
  const bool ipv6 = out->host.find(':') != std::string::npos;
  out->authority = ipv6 ? fmt::format("[{}]:{}", out->host, out->port)
                        : fmt::format("{}:{}", out->host, out->port);
  return Status::Ok();
}

// One call in flight. Whichever thread drives the connections owns
// everything but the fields under the client's mutex, which hand the result
// to the calling thread.
class PendingCall final : public H2StreamSink, public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(std::mutex& client_mutex, Headers headers, std::string body,
              std::size_t max_response_bytes,
              std::function<void(std::shared_ptr<PendingCall>)> retry)
      : mutex_(client_mutex),
        headers_(std::move(headers)),
        body_(std::move(body)),
        max_response_bytes_(max_response_bytes),
        reader_(max_response_bytes),
        retry_(std::move(retry)) {}

  // Driving side.
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  void Attach(H2ClientConnection* connection, int32_t stream_id) {
    connection_ = connection;
    stream_id_ = stream_id;
    ++attempts_;
  }
  H2ClientConnection* connection() const { return connection_; }
  int32_t stream_id() const { return stream_id_; }

  void OnHeaders(Headers block) override { reader_.OnHeaders(block); }
  bool OnData(std::string_view chunk) override { return reader_.OnData(chunk); }
  void OnClose(const StreamClose& close) override {
    connection_ = nullptr;
    if (close.aborted) {
      Fail(Error(Code::kCanceled, close.connection_error));
      return;
    }
    // A request the server never saw goes out once more on a fresh
    // connection, e.g. when it raced with the server closing an idle one.
    if (close.unprocessed && !close.connect_failed && attempts_ < 2 && !abandoned() && retry_) {
      reader_ = GrpcResponseReader(max_response_bytes_);
      retry_(shared_from_this());
      return;
    }
    {
      std::lock_guard lock(mutex_);
      close_ = close;
      done_ = true;
    }
    // After the unlock, so the woken caller does not block on the mutex.
    wake_caller_.notify_one();
  }
  // Ends the call without a stream result (client closing, no address).
  void Fail(Status status) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      failure_ = std::move(status);
      done_ = true;
    }
    wake_caller_.notify_one();
  }
  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // Calling side, with the client's mutex held.
  bool done_locked() const { return done_; }
  void AbandonLocked() { abandoned_ = true; }
  // The caller waits here (with the client's mutex) for its call to end or
  // for its turn to drive.
  std::condition_variable& wake_caller() { return wake_caller_; }

  // Once done; nobody touches the call's result any more.
  Status Result(google::protobuf::Message* response) const {
    if (failure_) return *failure_;
    if (!close_.connection_error.empty()) return Error(Code::kUnavailable, close_.connection_error);
    return reader_.Finish(close_.error_code, response);
  }

 private:
  std::mutex& mutex_;
  const Headers headers_;
  const std::string body_;
  const std::size_t max_response_bytes_;
  GrpcResponseReader reader_;
  std::function<void(std::shared_ptr<PendingCall>)> retry_;
  H2ClientConnection* connection_ = nullptr;
  int32_t stream_id_ = 0;
  int attempts_ = 0;

  std::condition_variable wake_caller_;
  bool done_ = false;
  bool abandoned_ = false;
  StreamClose close_;
  std::optional<Status> failure_;
};

using Clock = std::chrono::steady_clock;

}  // namespace

// The connections are driven by the calling threads themselves: of the
// callers waiting for an answer, one at a time does the I/O for all (sends,
// polls the sockets, hands out answers) until its own call has ended, then
// passes the turn to another waiting caller. A lone caller so talks to the
// server without any thread hand-off, which is what makes a round trip fast.
class GrpcClient::Impl {
 public:
  Impl(std::string_view address, GrpcClientOptions options) : options_(options) {
    address_status_ = ParseAddress(address, &endpoint_);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) Panicf("gRPC client: eventfd failed: {}", std::strerror(errno));
  }

  ~Impl() {
    // Every call has returned, so nobody drives now; calls still queued
    // were abandoned by their callers.
    Shutdown();
    ::close(wake_fd_);
  }

  const std::string& authority() const { return endpoint_.authority; }

  Status Call(std::string_view path, const google::protobuf::Message& request,
              google::protobuf::Message* response,
              std::optional<std::chrono::milliseconds> timeout) {
    if (!address_status_.ok()) return address_status_;
    if (path.size() < 2 || path.front() != '/') {
      return Error(Code::kInvalidArgument, fmt::format("bad method path \"{}\"", path));
    }
    if (timeout && timeout->count() <= 0) {
      return Error(Code::kDeadlineExceeded, "deadline exceeded before the call started");
    }
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;

    std::string payload;
    if (!request.SerializeToString(&payload)) {
      return Error(Code::kInternal, fmt::format("cannot serialize {}", request.GetTypeName()));
    }
    if (payload.size() > 0xffffffffu) {
      return Error(Code::kResourceExhausted, "request message is too large");
    }
    std::string body = EncodeFrame(0, payload);

    Headers headers = {{":method", "POST"},
                       {":scheme", "http"},
                       {":authority", endpoint_.authority},
                       {":path", std::string(path)},
                       {"content-type", "application/grpc"},
                       {"te", "trailers"},
                       {"user-agent", "veloria-grpc-client/1"}};
    if (timeout) headers.emplace_back("grpc-timeout", FormatGrpcTimeout(*timeout));

    auto call = std::make_shared<PendingCall>(
        mutex_, std::move(headers), std::move(body), options_.max_response_bytes,
        [this](std::shared_ptr<PendingCall> again) { retries_.push_back(std::move(again)); });

    std::unique_lock lock(mutex_);
    starts_.push_back(call);
    callers_.push_back(call.get());
    if (driving_) Wake();
    const bool finished = WaitOrDrive(lock, *call, deadline);
    std::erase(callers_, call.get());
    if (!finished) {
      call->AbandonLocked();
      cancels_.push_back(call);
      // The stream is reset at once: by the driver, or else by this caller.
      if (driving_) {
        Wake();
      } else {
        DriveOnce(lock, 0);
      }
    }
    // Calls still waiting need one of their callers to take over.
    if (!driving_ && !callers_.empty()) callers_.front()->wake_caller().notify_one();
    lock.unlock();
    if (!finished) {
      return Error(Code::kDeadlineExceeded,
                   fmt::format("deadline of {} ms exceeded", timeout->count()));
    }
    return call->Result(response);
  }

 private:
  // True once `call` has ended; false when `deadline` passed first. Drives
  // the connections whenever nobody else does.
  bool WaitOrDrive(std::unique_lock<std::mutex>& lock, PendingCall& call,
                   std::optional<Clock::time_point> deadline) {
    for (;;) {
      if (call.done_locked()) return true;
      const auto now = Clock::now();
      if (deadline && now >= *deadline) return false;
      if (!driving_) {
        int poll_ms = -1;
        if (deadline) {
          // Rounded up, so the poll does not wake just before the deadline.
          poll_ms = static_cast<int>(
              std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count());
        }
        DriveOnce(lock, poll_ms);
        continue;
      }
      if (deadline) {
        call.wake_caller().wait_until(lock, *deadline);
      } else {
        call.wake_caller().wait(lock);
      }
    }
  }

  // One round of I/O for every call, with the lock released meanwhile;
  // `driving_` keeps other callers out of the connections until it is done.
  void DriveOnce(std::unique_lock<std::mutex>& lock, int poll_ms) {
    driving_ = true;
    std::vector<std::shared_ptr<PendingCall>> starts;
    std::vector<std::shared_ptr<PendingCall>> cancels;
    starts.swap(starts_);
    cancels.swap(cancels_);
    lock.unlock();

    for (auto& call : retries_) starts.push_back(std::move(call));
    retries_.clear();
    for (auto& call : starts) Start(call);
    for (auto& call : cancels) {
      if (call->connection() != nullptr) call->connection()->Cancel(call->stream_id());
    }
    for (auto& connection : connections_) connection->Flush();
    std::erase_if(connections_, [](const auto& c) { return c->finished(); });
    // Retried calls go out on the next round, without waiting here.
    if (retries_.empty()) Poll(poll_ms);

    lock.lock();
    driving_ = false;
  }

  // Waits up to `timeout_ms` (-1: no limit) for socket events or a wake-up,
  // and hands the events to the connections.
  void Poll(int timeout_ms) {
    poll_fds_.clear();
    poll_fds_.push_back(pollfd{wake_fd_, POLLIN, 0});
    for (auto& connection : connections_) {
      poll_fds_.push_back(pollfd{connection->fd(), connection->PollEvents(), 0});
    }
    int ready = ::poll(poll_fds_.data(), poll_fds_.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) return;
      Panicf("gRPC client: poll failed: {}", std::strerror(errno));
    }
    if (poll_fds_[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof(count));
    }
    for (std::size_t i = 1; i < poll_fds_.size(); ++i) {
      if (poll_fds_[i].revents != 0) connections_[i - 1]->OnPoll(poll_fds_[i].revents);
    }
  }

  // Interrupts the driver's poll, e.g. to start a new call.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }

  void Start(const std::shared_ptr<PendingCall>& call) {
    if (call->abandoned()) return;
    for (int attempt = 0; attempt < 2; ++attempt) {
      H2ClientConnection* connection = ActiveConnection(call);
      if (connection == nullptr) return;
      int32_t stream_id = connection->Submit(call->headers(), call->body(), call);
      if (stream_id > 0) {
        call->Attach(connection, stream_id);
        return;
      }
      if (connection->finished()) {
        call->Fail(Error(Code::kUnavailable, connection->failure()));
        return;
      }
      // The connection is going away; the next attempt opens a fresh one.
    }
    call->Fail(
        Error(Code::kUnavailable, fmt::format("no usable connection to {}", endpoint_.authority)));
  }

  // The connection new streams go to, opened when needed; null after failing
  // `call` when the address cannot be resolved.
  H2ClientConnection* ActiveConnection(const std::shared_ptr<PendingCall>& call) {
    if (!connections_.empty() && connections_.back()->accepting()) {
      return connections_.back().get();
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(endpoint_.host.c_str(), endpoint_.port.c_str(), &hints, &found);
    if (rc != 0) {
      call->Fail(Error(Code::kUnavailable,
                       fmt::format("cannot resolve {}: {}", endpoint_.host, ::gai_strerror(rc))));
      return nullptr;
    }
    std::vector<sockaddr_storage> addresses;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      sockaddr_storage storage{};
      std::memcpy(&storage, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof(storage)));
      addresses.push_back(storage);
    }
    ::freeaddrinfo(found);
    connections_.push_back(
        std::make_unique<H2ClientConnection>(std::move(addresses), endpoint_.authority));
    return connections_.back().get();
  }

  void Shutdown() {
    for (auto& connection : connections_) connection->Abort("client closed");
    connections_.clear();
    for (auto& call : retries_) call->Fail(Error(Code::kCanceled, "client closed"));
    for (auto& call : starts_) call->Fail(Error(Code::kCanceled, "client closed"));
  }

  const GrpcClientOptions options_;
  Endpoint endpoint_;
  Status address_status_;
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::vector<std::shared_ptr<PendingCall>> starts_;
  std::vector<std::shared_ptr<PendingCall>> cancels_;
  // Callers inside `Call`, in arrival order; the first takes over driving.
  std::vector<PendingCall*> callers_;
  bool driving_ = false;

  // Only the thread that is driving touches these.
  std::vector<std::unique_ptr<H2ClientConnection>> connections_;
  std::vector<std::shared_ptr<PendingCall>> retries_;
  std::vector<pollfd> poll_fds_;
};

GrpcClient::GrpcClient(std::string_view address, GrpcClientOptions options)
    : impl_(std::make_unique<Impl>(address, options)) {}

GrpcClient::~GrpcClient() = default;

Status GrpcClient::Call(std::string_view path, const google::protobuf::Message& request,
                        google::protobuf::Message* response,
                        std::optional<std::chrono::milliseconds> timeout) {
  return impl_->Call(path, request, response, timeout);
}

const std::string& GrpcClient::authority() const { return impl_->authority(); }

}  // namespace veloria::rpc
