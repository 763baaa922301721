#include "sync/url_registry.h"

#include <mutex>

namespace veloria::sync {

void UrlRegistry::Set(std::string name, std::string url) {
  std::unique_lock guard(mutex_);
  urls_.insert_or_assign(std::move(name), std::move(url));
}

std::optional<std::string> UrlRegistry::Get(std::string_view name) const {
  std::shared_lock guard(mutex_);
  auto it = urls_.find(name);
  if (it == urls_.end()) return std::nullopt;
  return it->second;
}

}  // namespace veloria::sync
