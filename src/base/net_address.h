#ifndef VELORIA_BASE_NET_ADDRESS_H_
#define VELORIA_BASE_NET_ADDRESS_H_

// Network addresses as written on command lines and in configurations:
// "host:port", "[v6]:port", ":port", or URLs such as
// "http://user@host:port/path?query". One parser for the listeners, the
// gRPC client and the step-barrier address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veloria {

struct NetAddress {
  std::string scheme;  // lower case; empty when the text has no "scheme://"
  std::string host;    // without an IPv6 literal's brackets; empty for ":port"
  // As written after the host's colon (maybe empty, "host:"); absent when
  // no colon follows the host.
  std::optional<std::string> port;
  std::string target;  // path, query and fragment as written; empty when none
};

// Fails only on an IPv6 literal that is not closed, or followed by anything
// but ":port". User information before '@' is dropped.
Result<NetAddress> ParseNetAddress(std::string_view text);

// The number of a port written in decimal, 0 to 65535.
std::optional<uint16_t> PortNumber(std::string_view port);

}  // namespace veloria

#endif  // VELORIA_BASE_NET_ADDRESS_H_
