/*
 * Turns the events of one HTTP/2 response stream into the status and message of a unary call.
 * OnHeaders and OnData gather state as blocks and chunks arrive; Finish weighs it once the stream
 * has ended. A body that broke the framing limit decides first, then a stream error if no
 * grpc-status came, then the HTTP head, the grpc-status and last the message itself.
 */
#include "rpc/grpc_response_reader.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "rpc/gzip.h"
#include "rpc/percent_encoding.h"

namespace veloria::rpc {
namespace {

bool IsGrpcContentType(std::string_view type) {
  constexpr std::string_view kGrpc = "application/grpc";
  if (type.substr(0, kGrpc.size()) != kGrpc) return false;
  // The prefix must end there or be followed by a suffix or parameter: "application/grpc+proto"
  // passes, "application/grpc-web" does not.
  return type.size() == kGrpc.size() || type[kGrpc.size()] == '+' || type[kGrpc.size()] == ';';
}

}  // namespace

void GrpcResponseReader::OnHeaders(const Headers& block) {
  std::string_view status = FindHeader(block, ":status");
  // Trailers carry no ":status", so they leave the values of the head untouched.
  if (!status.empty()) {
    // Stays 0 when the status is not a number, which HeadStatus then refuses as not 200.
    int code = 0;
    std::from_chars(status.data(), status.data() + status.size(), code);
    if (code >= 100 && code < 200) return;  // informational, the real head follows
    have_head_ = true;
    http_status_ = code;
    content_type_ = std::string(FindHeader(block, "content-type"));
    encoding_ = std::string(FindHeader(block, "grpc-encoding"));
  }
  // grpc-status comes in the trailers, or in the head of a trailers-only
  // response.
  for (const auto& [name, value] : block) {
    if (name == "grpc-status") {
      grpc_status_ = value;
    } else if (name == "grpc-message") {
      grpc_message_ = PercentDecodeGrpcMessage(value);
    }
  }
}

bool GrpcResponseReader::OnData(std::string_view chunk) {
  if (body_error_) return false;
  // The body of an HTTP error or of a non-gRPC answer (an HTML page, say) is
  // no stream of messages; the head alone decides the result.
  if (!have_head_ || http_status_ != 200 ||
      !(content_type_.empty() || IsGrpcContentType(content_type_))) {
    // True drops the chunk without failing the stream, so that Finish can report the head.
    return true;
  }
  std::vector<Frame> frames;
  Status status = frames_.Feed(chunk, &frames);
  if (!status.ok()) {
    body_error_ = Error(status.code, "response: " + status.message);
    return false;
  }
  for (Frame& frame : frames) {
    // Only the first message is kept; the count lets Finish refuse a response with more.
    if (++messages_ == 1) message_ = std::move(frame);
  }
  return true;
}

Status GrpcResponseReader::HeadStatus() const {
  if (!have_head_) return Error(Code::kInternal, "response ended without headers");
  if (http_status_ != 200) {
    return Error(CodeFromHttpStatus(http_status_),
                 fmt::format("unexpected HTTP status {}", http_status_));
  }
  // A trailers-only error may come without a content type; a body of any
  // other type means the peer is not a gRPC server.
  if (!IsGrpcContentType(content_type_) && !(content_type_.empty() && grpc_status_)) {
    return Error(Code::kUnknown, fmt::format("unexpected content type \"{}\"", content_type_));
  }
  return Status::Ok();
}

Status GrpcResponseReader::Finish(uint32_t h2_error_code,
                                  google::protobuf::Message* response) const {
  // Comes first so that the way the stream ended afterwards cannot hide the cause.
  if (body_error_) return *body_error_;
  if (!grpc_status_) {
    // Counts only without a grpc-status: once the server has given its result, a later reset does
    // not change it.
    if (h2_error_code != NGHTTP2_NO_ERROR) return StatusFromH2Error(h2_error_code);
    Status head = HeadStatus();
    if (!head.ok()) return head;
    return Error(Code::kInternal, "response ended without grpc-status");
  }
  Status head = HeadStatus();
  if (!head.ok()) return head;

  int number = -1;
  auto [end, error] =
      std::from_chars(grpc_status_->data(), grpc_status_->data() + grpc_status_->size(), number);
  // The whole value must be a number from 0 to 16: "5" passes, while "5x", "17" and an empty value
  // do not.
  if (error != std::errc() || end != grpc_status_->data() + grpc_status_->size() || number < 0 ||
      number > static_cast<int>(Code::kUnauthenticated)) {
    return Error(Code::kUnknown, fmt::format("invalid grpc-status \"{}\"", *grpc_status_));
  }
  // Returned before the message checks, since an error normally comes without a message.
  if (number != 0) return Error(static_cast<Code>(number), grpc_message_);

  if (!frames_.AtBoundary()) return Error(Code::kInternal, "response ended inside a message");
  // Passing this check also guarantees that `message_` is set for the code below.
  if (messages_ != 1) {
    return Error(Code::kInternal,
                 fmt::format("unary response carried {} messages instead of one", messages_));
  }
  std::string_view bytes = message_->payload;
  // Declared outside the block because `bytes` may point into it until parsing is done.
  std::string inflated;
  if ((message_->flags & kFrameCompressed) != 0) {
    if (encoding_ != "gzip") {
      return Error(Code::kInternal,
                   fmt::format("response compressed with unsupported encoding \"{}\"", encoding_));
    }
    // The frame limit covered only the compressed size, so the inflated size is limited here
    // again.
    Status status = GzipDecompress(bytes, max_message_bytes_, &inflated);
    if (!status.ok()) {
      // Too large keeps its own code; other failures, such as corrupt data, become internal.
      return Error(status.code == Code::kResourceExhausted ? status.code : Code::kInternal,
                   "response: " + status.message);
    }
    bytes = inflated;
  }
  // With a null `response` the bytes are not parsed, so a malformed message goes unnoticed.
  if (response != nullptr &&
      !response->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error(Code::kInternal,
                 fmt::format("cannot parse the response as {}", response->GetTypeName()));
  }
  return Status::Ok();
}

// Finish calls this only for codes other than NO_ERROR, which would otherwise end up in the
// default branch as an internal error.
Status StatusFromH2Error(uint32_t h2_error_code) {
  switch (h2_error_code) {
    case NGHTTP2_REFUSED_STREAM:
      return Error(Code::kUnavailable, "stream refused by the server");
    case NGHTTP2_CANCEL:
      return Error(Code::kCanceled, "stream canceled");
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return Error(Code::kResourceExhausted, "server asked to slow down (ENHANCE_YOUR_CALM)");
    case NGHTTP2_INADEQUATE_SECURITY:
      return Error(Code::kPermissionDenied, "inadequate security");
    default:
      return Error(Code::kInternal, fmt::format("stream reset with HTTP/2 error {}",
                                                nghttp2_http2_strerror(h2_error_code)));
  }
}

}  // namespace veloria::rpc
