#ifndef VELORIA_RPC_PERCENT_ENCODING_H_
#define VELORIA_RPC_PERCENT_ENCODING_H_

// The grpc-message trailer carries UTF-8 text with every byte outside
// printable ASCII, and '%' itself, written as %XX.

#include <string>
#include <string_view>

namespace veloria::rpc {

std::string PercentEncodeGrpcMessage(std::string_view text);
// Malformed escapes are kept literally, as gRPC peers do.
std::string PercentDecodeGrpcMessage(std::string_view text);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_PERCENT_ENCODING_H_
