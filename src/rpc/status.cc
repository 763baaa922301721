/*
 * Converts status codes to and from their Connect names and HTTP statuses. Names come from one
 * table indexed by the code's number. The two HTTP mappings are separate switches and not
 * inverses: kNotFound goes out as 404, but 404 reads back as kUnimplemented.
 */
#include "rpc/status.h"

#include <array>

namespace veloria::rpc {
namespace {

// The order must match the numbers in Code: index 3 is "invalid_argument" because kInvalidArgument
// is 3.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "ok",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

}  // namespace

std::string_view CodeName(Code code) {
  // A negative value becomes a huge index in the unsigned cast, so one bound check covers both
  // ends and yields "unknown".
  auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : "unknown";
}

std::optional<Code> CodeFromName(std::string_view name) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

int ConnectHttpStatus(Code code) {
  switch (code) {
    case Code::kOk:
      return 200;
    case Code::kCanceled:
      return 499;
    case Code::kInvalidArgument:
    case Code::kFailedPrecondition:
    case Code::kOutOfRange:
      return 400;
    case Code::kDeadlineExceeded:
      return 504;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
    case Code::kAborted:
      return 409;
    case Code::kPermissionDenied:
      return 403;
    case Code::kResourceExhausted:
      return 429;
    case Code::kUnimplemented:
      return 501;
    case Code::kUnavailable:
      return 503;
    case Code::kUnauthenticated:
      return 401;
    case Code::kUnknown:
    case Code::kInternal:
    case Code::kDataLoss:
      return 500;
  }
  // Reached only by a value outside the enum, which a cast from int can produce.
  return 500;
}

Code CodeFromHttpStatus(int http_status) {
  switch (http_status) {
    case 200:
      return Code::kOk;
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      // Takes in 409 too, although ConnectHttpStatus sends it for kAlreadyExists and kAborted.
      return Code::kUnknown;
  }
}

}  // namespace veloria::rpc
