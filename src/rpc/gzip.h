#ifndef VELORIA_RPC_GZIP_H_
#define VELORIA_RPC_GZIP_H_

// gzip bodies and messages, the one compression the RPC layer speaks
// (Content-Encoding for Connect, grpc-encoding for gRPC and gRPC-Web).

#include <cstddef>
#include <string>
#include <string_view>

#include "rpc/status.h"

namespace veloria::rpc {

std::string GzipCompress(std::string_view bytes);
// Fails with invalid_argument on corrupt or truncated data and with
// resource_exhausted as soon as the output passes `max_output` bytes.
Status GzipDecompress(std::string_view bytes, std::size_t max_output, std::string* out);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_GZIP_H_
