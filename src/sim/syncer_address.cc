#include "sim/syncer_address.h"

namespace veloria::sim {

bool ParseHttpUrl(std::string_view text, HttpUrl* url) {
  *url = HttpUrl{};
  std::string_view rest = text;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    url->scheme = std::string(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else {
    url->scheme = "http";
  }
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  url->target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (url->target.empty() || url->target[0] != '/') url->target.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    const auto end = authority.find(']');
    if (end == std::string_view::npos) return false;
    url->host = std::string(authority.substr(1, end - 1));
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      url->port = std::string(after.substr(1));
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    url->host = std::string(authority.substr(0, colon));
    url->port = std::string(authority.substr(colon + 1));
  } else {
    url->host = std::string(authority);
  }
  return !url->host.empty();
}

std::string SyncerListenAddress(std::string_view syncer) {
  HttpUrl url;
  ParseHttpUrl(syncer, &url);  // the port counts even without a host
  if (url.port.empty()) return "";
  return ":" + url.port;
}

}  // namespace veloria::sim
