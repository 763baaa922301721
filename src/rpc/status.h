#ifndef VELORIA_RPC_STATUS_H_
#define VELORIA_RPC_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

namespace veloria::rpc {

// RPC status codes; the numbers are gRPC's and travel in grpc-status.
enum class Code : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The result of a call: a code and, for errors, a fixed English message.
struct Status {
  Code code = Code::kOk;
  std::string message;

  static Status Ok() { return {}; }
  bool ok() const { return code == Code::kOk; }
};

inline Status Error(Code code, std::string message) { return Status{code, std::move(message)}; }

// Snake-case name used by the Connect protocol ("invalid_argument").
std::string_view CodeName(Code code);
std::optional<Code> CodeFromName(std::string_view name);
// HTTP status a Connect server answers an error with.
int ConnectHttpStatus(Code code);
// Code a Connect client infers from an HTTP error without a Connect body.
Code CodeFromHttpStatus(int http_status);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_STATUS_H_
