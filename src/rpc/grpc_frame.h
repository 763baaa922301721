#ifndef VELORIA_RPC_GRPC_FRAME_H_
#define VELORIA_RPC_GRPC_FRAME_H_

// Length-prefixed message framing shared by gRPC and gRPC-Web: one flag
// byte (bit 0: compressed; bit 7: gRPC-Web trailers), a 4-byte big-endian
// length, then the payload.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/status.h"

namespace veloria::rpc {

inline constexpr uint8_t kFrameCompressed = 0x01;
inline constexpr uint8_t kFrameTrailers = 0x80;
inline constexpr std::size_t kFrameHeaderSize = 5;

std::string EncodeFrame(uint8_t flags, std::string_view payload);

struct Frame {
  uint8_t flags = 0;
  std::string payload;
};

// Splits a byte stream that arrives in arbitrary pieces into frames.
class FrameReader {
 public:
  explicit FrameReader(std::size_t max_payload) : max_payload_(max_payload) {}

  // Appends the frames completed by `bytes` to `out`. Fails with
  // resource_exhausted as soon as a header announces a payload above the
  // limit, before buffering it; the reader then stays failed.
  Status Feed(std::string_view bytes, std::vector<Frame>* out);
  // True when no partial frame is buffered: the stream may end here.
  bool AtBoundary() const { return buffer_.empty(); }

 private:
  std::size_t max_payload_;
  std::string buffer_;
  bool failed_ = false;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_GRPC_FRAME_H_
