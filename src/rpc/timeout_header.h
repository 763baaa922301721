#ifndef VELORIA_RPC_TIMEOUT_HEADER_H_
#define VELORIA_RPC_TIMEOUT_HEADER_H_

// Parsing of the per-call time-out headers: gRPC's `grpc-timeout` (up to 8
// digits and a unit H, M, S, m, u or n) and Connect's `Connect-Timeout-Ms` (up
// to 10 digits). Both return nullopt for a malformed value.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veloria::rpc {

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);
std::optional<std::chrono::milliseconds> ParseConnectTimeout(std::string_view value);

// The shortest exact `grpc-timeout` text for a duration (rounded up to what
// 8 digits can hold); used by the client side.
std::string FormatGrpcTimeout(std::chrono::nanoseconds timeout);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_TIMEOUT_HEADER_H_
