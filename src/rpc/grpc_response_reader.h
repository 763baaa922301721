#ifndef VELORIA_RPC_GRPC_RESPONSE_READER_H_
#define VELORIA_RPC_GRPC_RESPONSE_READER_H_

// Turns what a gRPC server sent on one HTTP/2 stream (header blocks, DATA
// bytes, how the stream ended) into the result of a unary call. Pure logic,
// fed by the connection; no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "rpc/grpc_frame.h"
#include "rpc/http_types.h"
#include "rpc/status.h"

namespace veloria::rpc {

class GrpcResponseReader {
 public:
  explicit GrpcResponseReader(std::size_t max_message_bytes)
      : max_message_bytes_(max_message_bytes), frames_(max_message_bytes) {}

  // A complete header block: the response head (it carries ":status") or the
  // trailers.
  void OnHeaders(const Headers& block);
  // Returns false once the body is unusable (e.g. a message over the size
  // limit); the stream should then be reset and `Finish` reports why.
  bool OnData(std::string_view chunk);
  // The call's result once the stream has ended; `h2_error_code` is the
  // stream's reset code, 0 for a clean end. Parses the one response message
  // into `response` (may be null) on success.
  Status Finish(uint32_t h2_error_code, google::protobuf::Message* response) const;

 private:
  Status HeadStatus() const;

  std::size_t max_message_bytes_;
  bool have_head_ = false;
  int http_status_ = 0;
  std::string content_type_;
  std::string encoding_;
  std::optional<std::string> grpc_status_;
  std::string grpc_message_;

  FrameReader frames_;
  std::optional<Frame> message_;  // the first complete message
  int messages_ = 0;
  std::optional<Status> body_error_;
};

// Status of a stream that ended without gRPC trailers, from its HTTP/2 reset
// code.
Status StatusFromH2Error(uint32_t h2_error_code);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_GRPC_RESPONSE_READER_H_
