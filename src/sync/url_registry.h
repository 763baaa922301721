#ifndef VELORIA_SYNC_URL_REGISTRY_H_
#define VELORIA_SYNC_URL_REGISTRY_H_

// Participant name -> RPC address, as published by each participant. Many
// readers look addresses up while a participant (re)publishes its own.

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace veloria::sync {

class UrlRegistry {
 public:
  // A later call for the same name replaces the address.
  void Set(std::string name, std::string url);
  // The address exactly as it was stored.
  std::optional<std::string> Get(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::string, std::less<>> urls_;
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_URL_REGISTRY_H_
