/*
 * Splits an address text into scheme, host, port and target by cutting pieces off a view, and
 * converts port text to a number. ParseNetAddress keeps the port as text without checking it, so a
 * bad port first shows up when a caller passes it to PortNumber.
 */
#include "base/net_address.h"

#include <charconv>

#include <fmt/format.h>

#include "base/text.h"

namespace veloria {

Result<NetAddress> ParseNetAddress(std::string_view text) {
  NetAddress address;
  std::string_view rest = text;
  if (const size_t end = rest.find("://"); end != std::string_view::npos) {
    address.scheme = ToLowerAscii(rest.substr(0, end));
    rest.remove_prefix(end + 3);
  }
  // The target is cut off before '@' and ':' are looked for, so those characters in a path or
  // query do not affect the host: "u@h:80/p@q" gives host "h", port "80" and target "/p@q".
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  if (authority_end != std::string_view::npos) address.target = rest.substr(authority_end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Error{fmt::format("address \"{}\": unclosed '['", text)};
    }
    address.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error{fmt::format("address \"{}\" is malformed", text)};
      address.port = std::string(after.substr(1));
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    address.host = authority.substr(0, colon);
    address.port = std::string(authority.substr(colon + 1));
  } else {
    address.host = authority;
  }
  return address;
}

std::optional<uint16_t> PortNumber(std::string_view port) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The unsigned is wider than the result, so 65536 is refused here, not wrapped to 0; "80x" fails
  // because parsing stops before the end.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace veloria
