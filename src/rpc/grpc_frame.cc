/*
 * Builds length-prefixed messages and splits a byte stream back into them. Feed keeps an
 * incomplete tail in `buffer_` between calls, so a frame may be cut anywhere, even inside its
 * header.
 */
#include "rpc/grpc_frame.h"

#include <fmt/format.h>

namespace veloria::rpc {

std::string EncodeFrame(uint8_t flags, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  // The length field has 32 bits, so callers must refuse larger payloads first, as GrpcClient
  // does.
  auto n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

Status FrameReader::Feed(std::string_view bytes, std::vector<Frame>* out) {
  if (failed_) return Error(Code::kResourceExhausted, "message larger than the limit");
  buffer_.append(bytes);
  std::size_t pos = 0;
  while (buffer_.size() - pos >= kFrameHeaderSize) {
    auto byte = [&](std::size_t i) {
      return uint32_t{static_cast<unsigned char>(buffer_[pos + i])};
    };
    // Length bytes 00 00 01 02 give 258.
    uint32_t length = (byte(1) << 24) | (byte(2) << 16) | (byte(3) << 8) | byte(4);
    if (length > max_payload_) {
      // Frames completed earlier in this call stay in `out`.
      failed_ = true;
      buffer_.clear();
      return Error(Code::kResourceExhausted,
                   fmt::format("message of {} bytes is larger than the limit of {} bytes", length,
                               max_payload_));
    }
    // The header stays buffered too and is read again on the next call.
    if (buffer_.size() - pos - kFrameHeaderSize < length) break;
    out->push_back(
        Frame{static_cast<uint8_t>(byte(0)), buffer_.substr(pos + kFrameHeaderSize, length)});
    pos += kFrameHeaderSize + length;
  }
  buffer_.erase(0, pos);
  return Status::Ok();
}

}  // namespace veloria::rpc
