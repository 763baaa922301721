/*
 * Turns the messages and final status of a call into a response head, body data and trailers for
 * one of three protocols. Send streams single frames; Finish and Refuse meet in FinishImpl, which
 * claims the end of the call and then picks the protocol's way to write it. One mutex guards the
 * state, and the helpers named Locked expect the caller to hold it. Added headers wait in a list
 * that is read once, when the head is written.
 */
#include "rpc/call_writer.h"

#include "base/base64.h"
#include "rpc/connect_error.h"
#include "rpc/grpc_frame.h"
#include "rpc/gzip.h"
#include "rpc/percent_encoding.h"

namespace veloria::rpc {
namespace {

// Serves three places: HTTP trailers, the head of a trailers-only answer, and the text of a
// gRPC-Web trailer frame.
Headers StatusTrailers(const Status& status) {
  Headers trailers = {{"grpc-status", std::to_string(static_cast<int>(status.code))}};
  if (!status.message.empty()) {
    trailers.emplace_back("grpc-message", PercentEncodeGrpcMessage(status.message));
  }
  return trailers;
}

// gRPC-Web carries the trailers as an HTTP/1-style header block in the body.
std::string TrailerFrame(const Status& status) {
  std::string block;
  for (const auto& [name, value] : StatusTrailers(status)) {
    block += name;
    block += ": ";
    block += value;
    block += "\r\n";
  }
  return EncodeFrame(kFrameTrailers, block);
}

}  // namespace

CallWriter::CallWriter(WireFormat format, std::shared_ptr<ResponseWriter> writer,
                       bool gzip_responses)
    : format_(std::move(format)), writer_(std::move(writer)), gzip_responses_(gzip_responses) {}

void CallWriter::AddHeader(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  headers_.emplace_back(std::move(name), std::move(value));
}

bool CallWriter::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// Writes the head at most once. The HTTP status is 200 even if the call fails later, because the
// outcome travels in the trailers.
void CallWriter::StartLocked() {
  if (started_) return;
  started_ = true;
  Headers headers = {{"content-type", format_.content_type}};
  headers.emplace_back("grpc-accept-encoding", "gzip");
  if (gzip_responses_) headers.emplace_back("grpc-encoding", "gzip");
  headers.insert(headers.end(), headers_.begin(), headers_.end());
  writer_->WriteHead(200, std::move(headers));
}

std::string CallWriter::FrameLocked(std::string_view message) {
  // The choice is made per message and marked in the frame's flag: with gzip on, 1023 bytes go out
  // plain and 1024 compressed.
  if (gzip_responses_ && message.size() >= kCompressMinBytes) {
    return EncodeFrame(kFrameCompressed, GzipCompress(message));
  }
  return EncodeFrame(0, message);
}

bool CallWriter::Send(std::string_view message) {
  std::lock_guard lock(mutex_);
  // A Connect answer is one bare body written at the end, so there is nothing to stream into.
  if (finished_ || format_.protocol == Protocol::kConnect) return false;
  StartLocked();
  std::string frame = FrameLocked(message);
  writer_->WriteData(format_.base64 ? EncodeBase64(frame) : std::move(frame));
  return true;
}

bool CallWriter::Finish(const Status& status, const std::string* message) {
  return FinishImpl(status, message, /*trailers_only=*/false);
}

bool CallWriter::Refuse(const Status& status) {
  return FinishImpl(status, nullptr, /*trailers_only=*/true);
}

bool CallWriter::FinishImpl(const Status& status, const std::string* message, bool trailers_only) {
  std::lock_guard lock(mutex_);
  if (finished_) return false;
  // Claimed under the lock before anything is written, so a second end or a late Send returns
  // false and adds no bytes.
  finished_ = true;
  if (format_.protocol == Protocol::kConnect) {
    FinishConnectLocked(status, message);
    return true;
  }
  // Once a Send has written the head, the status can no longer go into it, so a started call falls
  // through to ordinary trailers.
  if (trailers_only && format_.protocol == Protocol::kGrpc && !started_ && !status.ok()) {
    started_ = true;
    Headers headers = {{"content-type", format_.content_type}};
    headers.insert(headers.end(), headers_.begin(), headers_.end());
    Headers trailers = StatusTrailers(status);
    headers.insert(headers.end(), trailers.begin(), trailers.end());
    writer_->WriteHead(200, std::move(headers));
    writer_->Finish();
    return true;
  }
  StartLocked();
  std::string body;
  // A message passed with an error status is dropped.
  if (message != nullptr && status.ok()) body = FrameLocked(*message);
  if (format_.protocol == Protocol::kGrpc) {
    writer_->WriteData(std::move(body));
    writer_->Finish(StatusTrailers(status));
    return true;
  }
  body += TrailerFrame(status);
  // One base64 run for message and trailers: also readers that decode the
  // whole body at once (without per-chunk padding) understand it.
  writer_->WriteData(format_.base64 ? EncodeBase64(body) : std::move(body));
  writer_->Finish();
  return true;
}

// Writes the whole answer in one go. The body has no frame and so no compressed flag;
// content-encoding announces gzip instead, and an error body is left uncompressed.
void CallWriter::FinishConnectLocked(const Status& status, const std::string* message) {
  started_ = true;
  Headers headers;
  std::string body;
  int http_status = 200;
  if (status.ok()) {
    headers.emplace_back("content-type", format_.content_type);
    if (message != nullptr) body = *message;
    if (gzip_responses_ && body.size() >= kCompressMinBytes) {
      body = GzipCompress(body);
      headers.emplace_back("content-encoding", "gzip");
    }
  } else {
    http_status = ConnectHttpStatus(status.code);
    headers.emplace_back("content-type", "application/json");
    body = ConnectErrorJson(status);
  }
  headers.insert(headers.end(), headers_.begin(), headers_.end());
  writer_->WriteHead(http_status, std::move(headers));
  writer_->WriteData(std::move(body));
  writer_->Finish();
}

}  // namespace veloria::rpc
