/*
 * A linear, case-sensitive scan; the returned view borrows from the header list.
 */
#include "rpc/http_types.h"

namespace veloria::rpc {

std::string_view FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace veloria::rpc
