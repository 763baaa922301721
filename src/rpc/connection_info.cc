/*
 * Holds small string checks and splits for header fields and request targets.
 */
#include "rpc/connection_info.h"

namespace veloria::rpc {

bool IsTransportHeader(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "content-length";
}

bool IsUnsafeFieldValue(std::string_view value) {
  // The explicit length keeps the NUL in the set.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void SplitTarget(std::string_view target, std::string* path, std::string* query) {
  // Only the first '?' splits: "/a?b?c" gives "/a" and "b?c".
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    path->assign(target);
    query->clear();
  } else {
    path->assign(target.substr(0, q));
    query->assign(target.substr(q + 1));
  }
}

}  // namespace veloria::rpc
