/*
 * Packs and unpacks gzip data held in memory, using protobuf's gzip streams on top of zlib. The
 * two functions work on one complete buffer per call and share no state. Decompression bounds its
 * output while it unpacks, then checks zlib's error state and the trailer's length field before it
 * reports success.
 */
#include "rpc/gzip.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace veloria::rpc {

namespace pbio = google::protobuf::io;

std::string GzipCompress(std::string_view bytes) {
  std::string out;
  {
    pbio::StringOutputStream sink(&out);
    pbio::GzipOutputStream::Options options;
    options.format = pbio::GzipOutputStream::GZIP;
    pbio::GzipOutputStream gzip(&sink, options);
    std::size_t pos = 0;
    void* buffer;
    int size;
    while (pos < bytes.size() && gzip.Next(&buffer, &size)) {
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), bytes.size() - pos);
      std::memcpy(buffer, bytes.data() + pos, n);
      pos += n;
      // Hands back the unused tail of the last block; otherwise its leftover bytes would be
      // compressed as data.
      if (n < static_cast<std::size_t>(size)) gzip.BackUp(size - static_cast<int>(n));
    }
    // Close flushes what is still buffered and writes the gzip trailer, so it must precede the
    // return.
    gzip.Close();
  }
  return out;
}

Status GzipDecompress(std::string_view bytes, std::size_t max_output, std::string* out) {
  out->clear();
  pbio::ArrayInputStream source(bytes.data(), static_cast<int>(bytes.size()));
  pbio::GzipInputStream gzip(&source, pbio::GzipInputStream::GZIP);
  const void* chunk;
  int size;
  while (gzip.Next(&chunk, &size)) {
    // Tested before the append, so `out` never holds more than `max_output` bytes.
    if (out->size() + static_cast<std::size_t>(size) > max_output) {
      return Error(
          Code::kResourceExhausted,
          fmt::format("decompressed message is larger than the limit of {} bytes", max_output));
    }
    out->append(static_cast<const char*>(chunk), static_cast<std::size_t>(size));
  }
  if (gzip.ZlibErrorMessage() != nullptr) {
    return Error(Code::kInvalidArgument,
                 fmt::format("invalid gzip data: {}", gzip.ZlibErrorMessage()));
  }
  // The stream reader treats the end of its input as the end of the data, so
  // a cut-off body would pass; the gzip trailer's length field catches it.
  if (bytes.size() < 18) return Error(Code::kInvalidArgument, "invalid gzip data: truncated");
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    // Little-endian: 2C 01 00 00 gives 44 + 1 * 256 = 300.
    length |= uint32_t{static_cast<unsigned char>(bytes[bytes.size() - 4 + i])} << (8 * i);
  }
  if (length != static_cast<uint32_t>(out->size())) {
    return Error(Code::kInvalidArgument, "invalid gzip data: truncated");
  }
  return Status::Ok();
}

}  // namespace veloria::rpc
