/*
 * Runs a call in two halves. On the I/O thread StartCall builds a Call, Begin checks the headers
 * and sets the deadline, and OnData and OnEnd assemble the body. Post then hands RunUnary or
 * DrainStream to the worker pool, which decodes, invokes the handler and encodes the reply. Begin
 * must come first because it creates writer_, which the other steps use. Body callbacks return at
 * once when writer_->finished() is true, so a refused call ignores the rest of its body.
 */
#include "rpc/rpc_call.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "rpc/call_writer.h"
#include "rpc/deadline_watch.h"
#include "rpc/grpc_frame.h"
#include "rpc/gzip.h"
#include "rpc/timeout_header.h"

namespace veloria::rpc {
namespace {

using Clock = std::chrono::steady_clock;

enum class Encoding { kIdentity, kGzip, kUnsupported };

Encoding ParseEncoding(std::string_view name) {
  if (name.empty() || name == "identity") return Encoding::kIdentity;
  if (name == "gzip") return Encoding::kGzip;
  return Encoding::kUnsupported;
}

// True if a comma-separated accept list names gzip, unless with weight 0
// ("gzip;q=0").
bool AcceptsGzip(std::string_view list) {
  // The first gzip entry decides. For "br, gzip;q=0.5" the weight "0.5" holds a non-zero digit, so
  // the answer is true; "gzip;q=0.000" holds none and gives false. A parameter other than q counts
  // as acceptance.
  for (std::string_view item : SplitList(list, ',')) {
    auto semicolon = item.find(';');
    if (TrimBlanks(item.substr(0, semicolon)) != "gzip") continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view param = TrimBlanks(item.substr(semicolon + 1));
    if (param.substr(0, 2) != "q=") return true;
    std::string_view weight = param.substr(2);
    return weight.find_first_of("123456789") != std::string_view::npos;
  }
  return false;
}

std::unique_ptr<google::protobuf::Message> NewMessage(const google::protobuf::Message* prototype) {
  return std::unique_ptr<google::protobuf::Message>(prototype->New());
}

class Call : public std::enable_shared_from_this<Call> {
 public:
  // setup_ is declared before pool_ and frames_, so it is filled when they read it. The exchange
  // empties setup_.pool, leaving the call without a strong reference to the pool.
  Call(CallSetup setup, std::shared_ptr<ResponseWriter> http_writer)
      : setup_(std::move(setup)),
        pool_(std::exchange(setup_.pool, nullptr)),
        http_writer_(std::move(http_writer)),
        frames_(setup_.max_message_bytes) {}

  void Begin();
  void OnData(std::string_view chunk);
  void OnEnd();

 private:
  bool unary() const { return setup_.method->kind == MethodKind::kUnary; }
  bool connect() const { return setup_.format.protocol == Protocol::kConnect; }

  // Ends the call with an error: `Refuse` on the I/O thread while reading
  // the request, `Fail` on a worker.
  void Refuse(const Status& status);
  void Fail(const Status& status);
  void Expire();
  void CancelDeadline();
  void AcceptFrame(Frame frame);
  void RunUnary(std::string payload, bool compressed);
  void DrainStream();
  Status Decode(std::string_view payload, bool compressed,
                google::protobuf::Message* message) const;
  Status Invoke(const google::protobuf::Message& request, google::protobuf::Message* response);

  void Post(std::function<void()> task);

  CallSetup setup_;
  // Weak: a task holds its call, and the last owner of a pool must never be
  // one of the pool's own workers.
  std::weak_ptr<WorkerPool> pool_;
  std::shared_ptr<ResponseWriter> http_writer_;
  std::shared_ptr<CallWriter> writer_;
  Encoding request_encoding_ = Encoding::kIdentity;
  std::optional<Clock::time_point> deadline_;
  // 0 means nothing to cancel. Atomic because the I/O thread and workers both cancel.
  std::atomic<uint64_t> deadline_timer_{0};
  std::atomic<bool> expired_{false};
  std::atomic<bool> client_gone_{false};

  // Request body, touched only on the I/O thread.
  std::string body_;  // Connect: the whole message
  Base64StreamDecoder base64_;
  FrameReader frames_;
  std::optional<Frame> unary_request_;

  // Stream state, shared between the I/O thread and the worker draining it.
  std::mutex stream_mutex_;
  std::deque<Frame> stream_queue_;
  // Set when a drain is posted and cleared when that drain finds the queue empty, so at most one
  // worker runs the stream.
  bool stream_running_ = false;
  bool stream_ended_ = false;
};

void Call::Begin() {
  const Headers& headers = setup_.head.headers;
  bool gzip_responses =
      AcceptsGzip(FindHeader(headers, connect() ? "accept-encoding" : "grpc-accept-encoding"));
  writer_ = std::make_shared<CallWriter>(setup_.format, http_writer_, gzip_responses);

  if (setup_.method == nullptr) {
    std::string_view path = setup_.head.path;
    // The name is what follows the last '/': "/pkg.Service/Get" gives "Get". This return also
    // guards the uses of setup_.method below, unary() among them.
    return Refuse(Error(Code::kUnimplemented, fmt::format("unknown method {} of service {}",
                                                          path.substr(path.rfind('/') + 1),
                                                          setup_.service->full_name())));
  }
  if (connect()) {
    std::string_view version = FindHeader(headers, "connect-protocol-version");
    if (!version.empty() && version != "1") {
      return Refuse(
          Error(Code::kInvalidArgument,
                fmt::format("connect-protocol-version must be \"1\", not \"{}\"", version)));
    }
  }

  std::string_view encoding_header = connect() ? "content-encoding" : "grpc-encoding";
  std::string_view encoding = FindHeader(headers, encoding_header);
  request_encoding_ = ParseEncoding(encoding);
  // In gRPC, compression belongs to single messages and is named by grpc-encoding, so a body
  // compressed as a whole is refused, even with gzip. The header name and value are swapped for
  // the error text.
  if (!connect() && ParseEncoding(FindHeader(headers, "content-encoding")) != Encoding::kIdentity) {
    encoding_header = "content-encoding";
    encoding = FindHeader(headers, encoding_header);
    request_encoding_ = Encoding::kUnsupported;
  }
  if (request_encoding_ == Encoding::kUnsupported) {
    if (connect()) writer_->AddHeader("accept-encoding", "gzip");
    return Refuse(
        Error(Code::kUnimplemented, fmt::format("{} \"{}\" is not supported; use gzip or identity",
                                                encoding_header, encoding)));
  }

  std::optional<Clock::duration> timeout;
  std::string_view timeout_header = connect() ? "connect-timeout-ms" : "grpc-timeout";
  if (std::string_view value = FindHeader(headers, timeout_header); !value.empty()) {
    if (connect()) {
      if (auto ms = ParseConnectTimeout(value)) timeout = *ms;
    } else if (auto ns = ParseGrpcTimeout(value)) {
      timeout = *ns;
    }
    if (!timeout) {
      return Refuse(
          Error(Code::kInvalidArgument, fmt::format("invalid {} \"{}\"", timeout_header, value)));
    }
  }

  // Past this check a Connect call is known to be unary, which lets OnData collect its body as one
  // message.
  if (!unary() && setup_.format.protocol != Protocol::kGrpc) {
    return Refuse(
        Error(Code::kUnimplemented,
              fmt::format("method {} streams in both directions and is served over gRPC only",
                          setup_.method->name)));
  }

  if (connect()) {
    std::string_view length = FindHeader(headers, "content-length");
    std::size_t announced = 0;
    // An early refusal before the body is gathered: with a limit of 100, "101" is refused and
    // "100" passes. A missing or unparsable length is let through, because OnData counts the real
    // bytes.
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
    if (!length.empty() && ec == std::errc() && announced > setup_.max_message_bytes) {
      return Refuse(Error(Code::kResourceExhausted,
                          fmt::format("request of {} bytes is larger than the limit of {} bytes",
                                      announced, setup_.max_message_bytes)));
    }
  }

  // Weak, because the call owns http_writer_ and http_writer_ keeps the callback; a strong capture
  // would tie them in a cycle.
  std::weak_ptr<Call> weak = weak_from_this();
  http_writer_->OnClose([weak] {
    if (auto call = weak.lock()) {
      call->client_gone_ = true;
      call->CancelDeadline();
    }
  });
  // Armed after every check, so a call refused in Begin has no timer to cancel. deadline_ is
  // written before any worker task exists and not changed later, so workers read it without a
  // lock.
  if (timeout) {
    deadline_ = Clock::now() + *timeout;
    deadline_timer_ = DeadlineWatch::Shared().Add(*deadline_, [weak] {
      if (auto call = weak.lock()) call->Expire();
    });
  }
}

void Call::Post(std::function<void()> task) {
  if (auto pool = pool_.lock()) {
    pool->Post(std::move(task));
  } else {
    // The pool is gone, so nothing would run the task; the client gets an answer instead of
    // waiting.
    Refuse(Error(Code::kUnavailable, "the server is shutting down"));
  }
}

void Call::Refuse(const Status& status) {
  writer_->Refuse(status);
  CancelDeadline();
}

void Call::Fail(const Status& status) {
  writer_->Finish(status);
  CancelDeadline();
}

// Runs from the deadline timer, and from RunUnary when it notices the time first. expired_ is set
// before the answer so that cancelled() turns true for a handler still running.
void Call::Expire() {
  expired_ = true;
  writer_->Finish(Error(Code::kDeadlineExceeded, "the call's deadline passed"));
}

void Call::CancelDeadline() {
  // Several threads may end the call at once; the exchange hands the id to just one of them, so
  // Cancel runs at most once per timer.
  if (uint64_t id = deadline_timer_.exchange(0)) DeadlineWatch::Shared().Cancel(id);
}

void Call::OnData(std::string_view chunk) {
  if (writer_->finished()) return;
  if (connect()) {
    if (body_.size() + chunk.size() > setup_.max_message_bytes) {
      return Refuse(Error(
          Code::kResourceExhausted,
          fmt::format("request is larger than the limit of {} bytes", setup_.max_message_bytes)));
    }
    body_.append(chunk);
    return;
  }
  std::string decoded;
  if (setup_.format.base64) {
    if (!base64_.Feed(chunk, &decoded)) {
      return Refuse(Error(Code::kInvalidArgument, "request body is not valid base64"));
    }
    // chunk now points into `decoded`, which is declared outside this block so that it lives until
    // the frames are read.
    chunk = decoded;
  }
  std::vector<Frame> frames;
  if (Status status = frames_.Feed(chunk, &frames); !status.ok()) return Refuse(status);
  for (Frame& frame : frames) {
    AcceptFrame(std::move(frame));
    if (writer_->finished()) return;
  }
}

void Call::AcceptFrame(Frame frame) {
  if (frame.flags & kFrameTrailers) {
    return Refuse(Error(Code::kInvalidArgument, "request carries a trailers frame"));
  }
  // Without a named encoding there is no way to tell how to decompress the message.
  if ((frame.flags & kFrameCompressed) && request_encoding_ == Encoding::kIdentity) {
    return Refuse(Error(Code::kInternal, "compressed request message without grpc-encoding"));
  }
  if (unary()) {
    if (unary_request_) {
      return Refuse(
          Error(Code::kInvalidArgument, "unary call carries more than one request message"));
    }
    unary_request_ = std::move(frame);
    return;
  }
  // Queueing and checking stream_running_ under one lock ensures that either the running drain
  // sees this frame or a new one is posted. The task's shared_ptr keeps the call alive until it
  // has run.
  std::lock_guard lock(stream_mutex_);
  stream_queue_.push_back(std::move(frame));
  if (!stream_running_) {
    stream_running_ = true;
    Post([self = shared_from_this()] { self->DrainStream(); });
  }
}

void Call::OnEnd() {
  if (writer_->finished()) return;
  if (setup_.format.base64 && !base64_.Complete()) {
    return Refuse(Error(Code::kInvalidArgument, "request body is not valid base64"));
  }
  if (!connect() && !frames_.AtBoundary()) {
    return Refuse(Error(Code::kInvalidArgument, "request body ends inside a message"));
  }
  if (unary()) {
    std::string payload;
    bool compressed = false;
    if (connect()) {
      payload = std::move(body_);
      compressed = request_encoding_ == Encoding::kGzip;
    } else if (unary_request_) {
      payload = std::move(unary_request_->payload);
      compressed = unary_request_->flags & kFrameCompressed;
    } else {
      return Refuse(Error(Code::kInvalidArgument, "unary call carries no request message"));
    }
    Post([self = shared_from_this(), payload = std::move(payload), compressed]() mutable {
      self->RunUnary(std::move(payload), compressed);
    });
    return;
  }
  // With no drain running the queue is empty, so the call ends here. Otherwise the drain sees
  // stream_ended_ once it has emptied the queue and ends the call itself.
  std::lock_guard lock(stream_mutex_);
  stream_ended_ = true;
  if (!stream_running_) {
    writer_->Finish(Status::Ok());
    CancelDeadline();
  }
}

Status Call::Decode(std::string_view payload, bool compressed,
                    google::protobuf::Message* message) const {
  if (!compressed) return DecodeMessage(payload, setup_.format.json, message);
  std::string plain;
  // The limit applies again to the decompressed size, since a small gzip body can expand far
  // beyond it.
  if (Status status = GzipDecompress(payload, setup_.max_message_bytes, &plain); !status.ok()) {
    return status;
  }
  return DecodeMessage(plain, setup_.format.json, message);
}

Status Call::Invoke(const google::protobuf::Message& request, google::protobuf::Message* response) {
  CallContext context;
  context.head = &setup_.head;
  context.deadline = deadline_;
  context.cancelled = [self = shared_from_this()] {
    // The clock is read too, so that cancellation shows even if the timer has not fired yet.
    return self->client_gone_.load() || self->expired_.load() ||
           (self->deadline_ && Clock::now() >= *self->deadline_);
  };
  auto call = [&] { return setup_.method->handler(request, response, context); };
  // A throwing handler must not take the process down; the caller learns it
  // failed.
  try {
    const UnaryInterceptor& interceptor = setup_.service->interceptor();
    if (unary() && interceptor) return interceptor(context, call);
    return call();
  } catch (const std::exception& e) {
    return Error(Code::kInternal, fmt::format("handler failed: {}", e.what()));
  } catch (...) {
    return Error(Code::kInternal, "handler failed");
  }
}

void Call::RunUnary(std::string payload, bool compressed) {
  if (writer_->finished()) return;
  auto request = NewMessage(setup_.method->request_prototype);
  if (Status status = Decode(payload, compressed, request.get()); !status.ok()) return Fail(status);
  payload = std::string();
  // Time spent waiting and decoding counts too, so the handler is not started for a call already
  // too late.
  if (deadline_ && Clock::now() >= *deadline_) return Expire();
  auto response = NewMessage(setup_.method->response_prototype);
  Status status = Invoke(*request, response.get());
  // The caller has given up by now, whatever the handler made of it.
  if (deadline_ && Clock::now() >= *deadline_) return Expire();
  std::string encoded;
  if (status.ok()) status = EncodeMessage(*response, setup_.format.json, &encoded);
  writer_->Finish(status, status.ok() ? &encoded : nullptr);
  CancelDeadline();
}

void Call::DrainStream() {
  for (;;) {
    Frame frame;
    {
      // Finding the queue empty and giving up stream_running_ share one lock. Were the flag
      // cleared later, AcceptFrame could queue a frame in between, see a drain as running and post
      // none, leaving the frame unread.
      std::lock_guard lock(stream_mutex_);
      if (stream_queue_.empty()) {
        stream_running_ = false;
        if (!stream_ended_) return;
        break;
      }
      frame = std::move(stream_queue_.front());
      stream_queue_.pop_front();
    }
    // Leaves stream_running_ true, as does the error return below, so no further drain is posted
    // for a call that is over.
    if (writer_->finished()) return;
    auto request = NewMessage(setup_.method->request_prototype);
    Status status = Decode(frame.payload, frame.flags & kFrameCompressed, request.get());
    auto response = NewMessage(setup_.method->response_prototype);
    if (status.ok()) status = Invoke(*request, response.get());
    std::string encoded;
    if (status.ok()) status = EncodeMessage(*response, setup_.format.json, &encoded);
    if (!status.ok()) return Fail(status);
    writer_->Send(encoded);
  }
  writer_->Finish(Status::Ok());
  CancelDeadline();
}

class CallBody : public RequestBody {
 public:
  explicit CallBody(std::shared_ptr<Call> call) : call_(std::move(call)) {}
  void OnData(std::string_view chunk) override { call_->OnData(chunk); }
  void OnEnd() override { call_->OnEnd(); }

 private:
  std::shared_ptr<Call> call_;
};

}  // namespace

std::unique_ptr<RequestBody> StartCall(CallSetup setup, std::shared_ptr<ResponseWriter> writer) {
  auto call = std::make_shared<Call>(std::move(setup), std::move(writer));
  // Not done in the constructor, because weak_from_this() needs the shared_ptr to exist. A call
  // refused here still gets a body sink, whose callbacks return early.
  call->Begin();
  return std::make_unique<CallBody>(std::move(call));
}

}  // namespace veloria::rpc
