/*
 * Connects nghttp2's callbacks to request handlers and turns their writer operations into frames.
 * `Receive` feeds nghttp2, which calls back synchronously to build a `Stream`, dispatch it and
 * pass on body chunks. On the way out, `Apply` stores head, data and trailers in the `Stream`,
 * `Send` submits the waiting heads, and nghttp2 pulls data through `ReadData` and pushes frames
 * through `OnSend`. `Start` or `StartUpgraded` must come first, because `Receive` and `Send` use
 * the nghttp2 session they create.
 */
#include "rpc/http2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

#include "base/text.h"
#include "rpc/stream_writer.h"

namespace veloria::rpc {

namespace {

// Our receive windows: large enough that a fast client is not throttled by
// round trips, small enough to bound what one connection can make us buffer.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::uint32_t kMaxConcurrentStreams = 1024;

// The result only points at `name` and `value`, so both must live until the submit call it is
// passed to returns; with NGHTTP2_NV_FLAG_NONE nghttp2 copies them during that call. The casts
// serve the struct's non-const pointers.
nghttp2_nv MakeNv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// Appends the fields that may go out over HTTP/2, names folded to lower case.
void AppendFields(Headers& fields, std::vector<nghttp2_nv>& nv) {
  for (auto& [name, value] : fields) {
    // Folded in place because the entry pushed below points into this string. HTTP/2 treats
    // capitals in a field name as malformed, so "Content-Type" goes out as "content-type".
    LowerAscii(name);
    if (name.empty() || name[0] == ':' || IsTransportHeader(name) || name == "te" ||
        IsUnsafeFieldValue(value)) {
      continue;
    }
    nv.push_back(MakeNv(name, value));
  }
}

}  // namespace

// One request and its response. nghttp2 keeps raw pointers to it, as stream user data and as data
// source, so `streams_` holds it by unique_ptr: the address survives a rehash.
struct Http2Session::Stream {
  std::int32_t id = 0;
  RequestHead head;
  std::size_t header_bytes = 0;
  std::size_t body_bytes = 0;
  std::unique_ptr<RequestBody> body;
  std::shared_ptr<StreamWriter> writer;
  // Set when the transport answered on its own; the handler's writes are ignored.
  bool detached = false;

  // Moves only forward. Each step to kPending also queues the id in `pending_heads_`, so a stream
  // is queued at most once and gets at most one response head.
  enum class HeadState : std::uint8_t { kNone, kPending, kSubmitted };
  HeadState head_state = HeadState::kNone;
  int status = 0;
  Headers response_headers;
  std::string data;
  std::size_t data_offset = 0;
  Headers trailers;
  bool finished = false;           // the response has ended on our side
  bool deferred = false;           // nghttp2 waits for `data`
  bool response_complete = false;  // the last frame is with nghttp2
};

struct Http2Session::Callbacks {
  static Http2Session& Self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  static ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t length, int,
                        void* user_data) {
    Http2Session& self = Self(user_data);
    // Tested before appending, so `out_` can pass the limit by one piece: with a limit of 1000 and
    // 999 bytes held, 500 more still go in. nghttp2 does not take WOULDBLOCK as an error; it keeps
    // the frame for the next `Send`.
    if (self.out_.size() >= self.out_limit_) return NGHTTP2_ERR_WOULDBLOCK;
    self.out_.append(reinterpret_cast<const char*>(data), length);
    return static_cast<ssize_t>(length);
  }

  static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                            void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& self = Self(user_data);
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    stream->head.http_major = 2;
    stream->head.peer = self.info_.peer;
    // Only a stream nghttp2 holds will see its close callback, which frees ours.
    if (nghttp2_session_set_stream_user_data(session, stream->id, stream.get()) != 0) return 0;
    self.streams_.emplace(stream->id, std::move(stream));
    return 0;
  }

  static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data) {
    // Request trailers carry nothing the RPC protocols use.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr) return 0;
    // HTTP/2 counts 32 bytes of overhead per field in the header list size, the unit of the limit
    // announced in SETTINGS. "host" with an 11-byte value adds 4 + 11 + 32 = 47.
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > kMaxRequestHeaderBytes) {
      // Makes nghttp2 reset this stream alone. The request is never dispatched, and the connection
      // goes on.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    RequestHead& head = stream->head;
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") {
        head.method.assign(v);
      } else if (n == ":path") {
        SplitTarget(v, &head.path, &head.query);
      } else if (n == ":authority") {
        // Stored under the HTTP/1.1 name, so handlers find the host in the same place for both
        // protocols.
        head.headers.emplace_back("host", v);
      }
      return 0;
    }
    head.headers.emplace_back(n, v);
    return 0;
  }

  // For HEADERS, nghttp2 calls this after the whole header block went through `OnHeader`, so the
  // head is complete at dispatch. A request without a body carries END_STREAM on that frame and
  // takes both steps here, dispatch first.
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr) return 0;
    Http2Session& self = Self(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.Dispatch(*stream);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self.EndRequest(*stream);
    return 0;
  }

  static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                         size_t len, void* user_data) {
    auto* stream = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
    if (stream == nullptr || stream->detached) return 0;
    Http2Session& self = Self(user_data);
    // Added before the test, so the chunk that crosses the limit is not delivered: with a limit of
    // 1000 and 900 bytes received, a chunk of 200 is rejected. Exactly 1000 passes; a limit of 0
    // means none.
    stream->body_bytes += len;
    std::size_t limit = self.info_.server->max_request_body_bytes;
    if (limit != 0 && stream->body_bytes > limit) {
      self.RejectOversized(*stream);
      return 0;
    }
    if (stream->body) {
      try {
        stream->body->OnData(std::string_view(reinterpret_cast<const char*>(data), len));
      } catch (const std::exception&) {
        stream->body.reset();
      }
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t, void* user_data) {
    Http2Session& self = Self(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    Stream& stream = *it->second;
    // There is no writer if the stream ended before dispatch. Once the last frame is with nghttp2,
    // the close is the normal end and the writer is not told.
    if (stream.writer && !stream.response_complete) stream.writer->MarkClosed();
    nghttp2_session_set_stream_user_data(session, stream_id, nullptr);
    self.streams_.erase(it);
    return 0;
  }

  // Called by nghttp2 during `Send` to fill a DATA frame. With 20000 bytes stored and a `length`
  // of 16384, the first call returns 16384 and the second 3616, with EOF if the response has
  // finished.
  static ssize_t ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                          uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
    auto* stream = static_cast<Stream*>(source->ptr);
    std::size_t available = stream->data.size() - stream->data_offset;
    std::size_t n = std::min(length, available);
    std::memcpy(buf, stream->data.data() + stream->data_offset, n);
    stream->data_offset += n;
    if (stream->data_offset < stream->data.size()) return static_cast<ssize_t>(n);
    stream->data.clear();
    stream->data_offset = 0;
    if (!stream->finished) {
      if (n > 0) return static_cast<ssize_t>(n);
      // nghttp2 now leaves the stream alone until `Resume`, which acts only if this flag is set;
      // without it the response would stall.
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!stream->trailers.empty()) {
      std::vector<nghttp2_nv>& nv = Self(user_data).nv_;
      nv.clear();
      AppendFields(stream->trailers, nv);
      // If filtering left no trailers, this DATA frame ends the stream. Otherwise END_STREAM must
      // move to the trailer frame, since no frame of the response may follow it.
      if (!nv.empty()) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
      }
    }
    stream->response_complete = true;
    return static_cast<ssize_t>(n);
  }
};

// Keeps references to `info` and `out`, so both must outlive the session.
Http2Session::Http2Session(const ConnectionInfo& info, std::string& out, std::size_t out_limit)
    : info_(info), out_(out), out_limit_(out_limit) {}

Http2Session::~Http2Session() {
  // nghttp2 runs no callbacks while it is torn down; the streams go after it.
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Http2Session::CreateSession() {
  struct Setup {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_option* option = nullptr;
    Setup() {
      nghttp2_session_callbacks_new(&callbacks);
      nghttp2_session_callbacks_set_send_callback(callbacks, &Callbacks::OnSend);
      nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::OnFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::OnDataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::OnStreamClose);
      nghttp2_option_new(&option);
      nghttp2_option_set_max_send_header_block_length(option, 256 * 1024);
    }
  };
  // Sessions copy both on creation, so one shared setup serves every connection.
  static const Setup setup;
  nghttp2_session_server_new2(&session_, setup.callbacks, this, setup.option);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxRequestHeaderBytes},
  };
  // Queued ahead of any response, because SETTINGS must be the first frame a server sends. `Send`
  // writes it out.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The initial window setting covers streams only. The connection's own window, addressed as
  // stream 0, starts at 65535 and needs an update of 16777216 - 65535 = 16711681.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

void Http2Session::Start() { CreateSession(); }

bool Http2Session::StartUpgraded(std::string_view settings_payload, bool head_request,
                                 const RequestHead& head, RequestBody** body) {
  CreateSession();
  auto stream = std::make_unique<Stream>();
  stream->id = 1;
  // Opens stream 1 with our `Stream` attached, the job `OnBeginHeaders` does for requests that
  // arrive as HEADERS. On failure `stream` still owns the object and frees it.
  int rv = nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(settings_payload.data()),
                                    settings_payload.size(), head_request ? 1 : 0, stream.get());
  if (rv != 0) return false;
  stream->head = head;
  stream->head.http_major = 2;
  Stream& s = *stream;
  streams_.emplace(1, std::move(stream));
  hold_output_ = true;
  Dispatch(s);
  *body = s.body.get();
  return true;
}

Http2Session::Stream* Http2Session::FindStream(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Session::Dispatch(Stream& stream) {
  stream.writer = std::make_shared<StreamWriter>(info_.mailbox, static_cast<std::uint32_t>(stream.id),
                                                 /*http2=*/true);
  try {
    stream.body = info_.server->handler(stream.head, stream.writer);
  } catch (const std::exception&) {
    stream.body.reset();
    stream.writer->WriteHead(500, {});
    stream.writer->Finish({});
  }
}

void Http2Session::EndRequest(Stream& stream) {
  if (!stream.body) return;
  try {
    stream.body->OnEnd();
  } catch (const std::exception&) {
    stream.writer->WriteHead(500, {});
    stream.writer->Finish({});
  }
}

// The rest of the body is still received (and dropped): a reset would also
// make some clients drop the 413.
void Http2Session::RejectOversized(Stream& stream) {
  stream.body.reset();
  stream.detached = true;
  if (stream.writer) stream.writer->MarkClosed();
  // A 413 is possible only while no head is queued. It has no fields, data or trailers, so
  // `SubmitHead` sends it as a single HEADERS frame. After that point the stream can only be
  // reset.
  if (stream.head_state == Stream::HeadState::kNone) {
    stream.status = 413;
    stream.finished = true;
    stream.head_state = Stream::HeadState::kPending;
    pending_heads_.push_back(stream.id);
  } else {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
  }
}

void Http2Session::Apply(WriterOp& op) {
  Stream* stream = FindStream(static_cast<std::int32_t>(op.stream));
  if (stream == nullptr || stream->detached || stream->finished) return;
  switch (op.kind) {
    case WriterOp::Kind::kHead:
      if (stream->head_state != Stream::HeadState::kNone) return;
      stream->status = op.status;
      stream->response_headers = std::move(op.headers);
      stream->head_state = Stream::HeadState::kPending;
      // Submitting waits for `Send`, so a finish applied in between can still reduce the response
      // to one HEADERS frame.
      pending_heads_.push_back(stream->id);
      return;
    case WriterOp::Kind::kData:
      // A response to HEAD has no body.
      if (stream->head_state == Stream::HeadState::kNone || stream->head.method == "HEAD") return;
      // `ReadData` resets the offset whenever it clears `data`, so an empty buffer can take the
      // new string whole.
      if (stream->data.empty()) {
        stream->data = std::move(op.data);
      } else {
        stream->data.append(op.data);
      }
      Resume(*stream);
      return;
    case WriterOp::Kind::kFinish:
      if (stream->head_state == Stream::HeadState::kNone) {
        stream->status = 500;
        stream->head_state = Stream::HeadState::kPending;
        pending_heads_.push_back(stream->id);
      }
      stream->finished = true;
      stream->trailers = std::move(op.headers);
      Resume(*stream);
      return;
  }
}

void Http2Session::Resume(Stream& stream) {
  // If nghttp2 is not waiting, `ReadData` finds the new data or the finish on its next call.
  if (!stream.deferred) return;
  stream.deferred = false;
  nghttp2_session_resume_data(session_, stream.id);
}

void Http2Session::SubmitHead(Stream& stream) {
  stream.head_state = Stream::HeadState::kSubmitted;
  // Interim (1xx) heads are not ours to send; nonsense becomes a server error.
  if (stream.status < 200 || stream.status > 999) stream.status = 500;
  // The status now has three digits, as 42 or 103 became 500 above, so the buffer suffices.
  // `to_chars` writes no terminator; the length comes from `end`.
  char status[8];
  auto [end, ec] = std::to_chars(status, status + sizeof(status), stream.status);
  std::vector<nghttp2_nv>& nv = nv_;
  nv.clear();
  nv.push_back(MakeNv(":status", std::string_view(status, end - status)));
  AppendFields(stream.response_headers, nv);
  if (stream.finished && stream.data.empty() && stream.trailers.empty()) {
    // Nothing follows the head: one HEADERS frame ends the stream.
    stream.response_complete = true;
    nghttp2_submit_response(session_, stream.id, nv.data(), nv.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &stream;
  provider.read_callback = &Callbacks::ReadData;
  nghttp2_submit_response(session_, stream.id, nv.data(), nv.size(), &provider);
}

bool Http2Session::Receive(const char* data, std::size_t size) {
  if (failed_) return false;
  // The first input after an upgrade is the client preface, which shows that the client has
  // switched.
  hold_output_ = false;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
  if (rv < 0) failed_ = true;
  return !failed_;
}

void Http2Session::Send() {
  if (failed_ || hold_output_) return;
  // A stream may close between queueing and this loop; its id is then skipped. `SubmitHead` queues
  // nothing, so the vector does not change underneath.
  for (std::int32_t id : pending_heads_) {
    if (Stream* stream = FindStream(id); stream != nullptr) SubmitHead(*stream);
  }
  pending_heads_.clear();
  // Also returns 0 when `OnSend` reports a full `out_`; the remaining frames wait for the next
  // call.
  if (nghttp2_session_send(session_) != 0) failed_ = true;
}

bool Http2Session::Done() const {
  return failed_ || (nghttp2_session_want_read(session_) == 0 &&
                     nghttp2_session_want_write(session_) == 0);
}

void Http2Session::GoAway() {
  if (!failed_) nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
}

void Http2Session::AbortAll() {
  for (auto& [id, stream] : streams_) {
    // Streams stay in the map until the session is destroyed, so `busy()` does not change here.
    stream->body.reset();
    if (stream->writer && !stream->response_complete) stream->writer->MarkClosed();
  }
}

}  // namespace veloria::rpc
