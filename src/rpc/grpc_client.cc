#include "rpc/grpc_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

Status ParseAddress(std::string_view address, Endpoint* out) {
  std::string_view rest = address;
  bool url = false;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    std::string scheme(rest.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http") {
      return Error(Code::kInvalidArgument,
                   fmt::format("address \"{}\": only cleartext http:// is supported", address));
    }
    url = true;
    rest.remove_prefix(scheme_end + 3);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      if (rest.substr(slash) != "/") {
        return Error(Code::kInvalidArgument,
                     fmt::format("address \"{}\" must not have a path", address));
      }
      rest = rest.substr(0, slash);
    }
  }
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return Error(Code::kInvalidArgument, fmt::format("address \"{}\": unclosed '['", address));
    }
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Error(Code::kInvalidArgument, fmt::format("address \"{}\" is malformed", address));
      }
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port.empty() && url && rest.find(':') == std::string_view::npos) port = "80";
  int number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return Error(Code::kInvalidArgument,
                 fmt::format("address \"{}\" needs a port between 1 and 65535", address));
  }
  // An empty host means this machine, as for a listen address.
  out->host = host.empty() ? "localhost" : std::string(host);
  out->port = std::string(port);
  bool ipv6 = out->host.find(':') != std::string::npos;
  out->authority = ipv6 ? fmt::format("[{}]:{}", out->host, out->port)
                        : fmt::format("{}:{}", out->host, out->port);
  return Status::Ok();
}

// One call in flight. The I/O thread owns everything but the fields under
// `mutex`, which hand the result to the calling thread.
class PendingCall final : public H2StreamSink, public std::enable_shared_from_this<PendingCall> {
 public:
  PendingCall(Headers headers, std::string body, std::size_t max_response_bytes,
              std::function<void(std::shared_ptr<PendingCall>)> retry)
      : headers_(std::move(headers)),
        body_(std::move(body)),
        max_response_bytes_(max_response_bytes),
        reader_(max_response_bytes),
        retry_(std::move(retry)) {}

  // I/O thread side.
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
    done_changed_.notify_all();
  }
  // Ends the call without a stream result (client closing, no address).
  void Fail(Status status) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      failure_ = std::move(status);
      done_ = true;
    }
    done_changed_.notify_all();
  }
  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // Calling thread side. Returns false when the deadline passed first; the
  // call is then abandoned.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (!deadline) {
      done_changed_.wait(lock, [&] { return done_; });
      return true;
    }
    if (done_changed_.wait_until(lock, *deadline, [&] { return done_; })) return true;
    abandoned_ = true;
    return false;
  }
  // After `Wait` returned true; the I/O thread no longer touches the call.
  Status Result(google::protobuf::Message* response) const {
    if (failure_) return *failure_;
    if (!close_.connection_error.empty()) return Error(Code::kUnavailable, close_.connection_error);
    return reader_.Finish(close_.error_code, response);
  }

 private:
  const Headers headers_;
  const std::string body_;
  const std::size_t max_response_bytes_;
  GrpcResponseReader reader_;
  std::function<void(std::shared_ptr<PendingCall>)> retry_;
  H2ClientConnection* connection_ = nullptr;
  int32_t stream_id_ = 0;
  int attempts_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool abandoned_ = false;
  StreamClose close_;
  std::optional<Status> failure_;
};

}  // namespace

class GrpcClient::Impl {
 public:
  Impl(std::string_view address, GrpcClientOptions options) : options_(options) {
    address_status_ = ParseAddress(address, &endpoint_);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) Panicf("gRPC client: eventfd failed: {}", std::strerror(errno));
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    Wake();
    if (io_thread_.joinable()) io_thread_.join();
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
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;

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
        std::move(headers), std::move(body), options_.max_response_bytes,
        [this](std::shared_ptr<PendingCall> again) { retries_.push_back(std::move(again)); });
    if (!Enqueue(&starts_, call)) return Error(Code::kCanceled, "client closed");
    if (!call->Wait(deadline)) {
      Enqueue(&cancels_, call);
      return Error(Code::kDeadlineExceeded,
                   fmt::format("deadline of {} ms exceeded", timeout->count()));
    }
    return call->Result(response);
  }

 private:
  bool Enqueue(std::vector<std::shared_ptr<PendingCall>>* queue,
               std::shared_ptr<PendingCall> call) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      queue->push_back(std::move(call));
      if (!io_thread_.joinable()) io_thread_ = std::thread([this] { Run(); });
    }
    Wake();
    return true;
  }

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof(one));
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<std::shared_ptr<PendingCall>> starts;
      std::vector<std::shared_ptr<PendingCall>> cancels;
      bool stop;
      {
        std::lock_guard lock(mutex_);
        starts.swap(starts_);
        cancels.swap(cancels_);
        stop = stopping_;
      }
      if (stop) {
        Shutdown(std::move(starts));
        return;
      }
      for (auto& call : retries_) starts.push_back(std::move(call));
      retries_.clear();
      for (auto& call : starts) Start(call);
      for (auto& call : cancels) {
        if (call->connection() != nullptr) call->connection()->Cancel(call->stream_id());
      }
      for (auto& connection : connections_) connection->Flush();
      std::erase_if(connections_, [](const auto& c) { return c->finished(); });
      if (!retries_.empty()) continue;

      fds.clear();
      fds.push_back(pollfd{wake_fd_, POLLIN, 0});
      for (auto& connection : connections_) {
        fds.push_back(pollfd{connection->fd(), connection->PollEvents(), 0});
      }
      int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        Panicf("gRPC client: poll failed: {}", std::strerror(errno));
      }
      if (fds[0].revents != 0) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof(count));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents != 0) connections_[i - 1]->OnPoll(fds[i].revents);
      }
    }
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

  void Shutdown(std::vector<std::shared_ptr<PendingCall>> starts) {
    // No retries from here on: every call still open ends now.
    for (auto& connection : connections_) connection->Abort("client closed");
    connections_.clear();
    for (auto& call : retries_) starts.push_back(std::move(call));
    retries_.clear();
    for (auto& call : starts) call->Fail(Error(Code::kCanceled, "client closed"));
  }

  const GrpcClientOptions options_;
  Endpoint endpoint_;
  Status address_status_;
  int wake_fd_ = -1;

  std::mutex mutex_;
  std::vector<std::shared_ptr<PendingCall>> starts_;
  std::vector<std::shared_ptr<PendingCall>> cancels_;
  bool stopping_ = false;
  std::thread io_thread_;

  // I/O thread only.
  std::vector<std::unique_ptr<H2ClientConnection>> connections_;
  std::vector<std::shared_ptr<PendingCall>> retries_;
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
