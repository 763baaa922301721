/*
 * Keeps the registered services behind a reader-writer lock and resolves request paths against
 * them. Lookups and listings share the lock; registration takes it alone, so it can happen while
 * requests are routed. A route shares ownership of its service, so its method pointer stays valid
 * after that service is replaced.
 */
#include "rpc/service.h"

#include <shared_mutex>

namespace veloria::rpc {

struct ServiceMux::Impl {
  mutable std::shared_mutex mutex;
  // Registration order is kept for the listing; lookups scan it, which is
  // cheap for the handful of services a process hosts.
  std::vector<std::shared_ptr<const Service>> services;
};

ServiceMux::ServiceMux() : impl_(std::make_shared<Impl>()) {}

void ServiceMux::Register(std::shared_ptr<const Service> service) {
  std::unique_lock lock(impl_->mutex);
  for (auto& existing : impl_->services) {
    if (existing->full_name() == service->full_name()) {
      // Replacing in place keeps the position in the listing; routes already handed out still hold
      // the old service.
      existing = std::move(service);
      return;
    }
  }
  impl_->services.push_back(std::move(service));
}

ServiceMux::Route ServiceMux::Find(std::string_view path) const {
  Route route;
  if (path.size() < 2 || path.front() != '/') return route;
  path.remove_prefix(1);
  // The last slash splits the path: "/city.clock.v1.ClockService/Now" gives
  // "city.clock.v1.ClockService" and "Now". Without a second slash, as in "/Now", the default
  // kUnknownService stands.
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return route;
  std::string_view service_name = path.substr(0, slash);
  std::string_view method_name = path.substr(slash + 1);

  std::shared_lock lock(impl_->mutex);
  for (const auto& service : impl_->services) {
    if (service->full_name() != service_name) continue;
    route.service = service;
    route.method = service->FindMethod(method_name);
    route.result = route.method ? Lookup::kFound : Lookup::kUnknownMethod;
    return route;
  }
  return route;
}

std::vector<std::string> ServiceMux::ServiceNames() const {
  std::shared_lock lock(impl_->mutex);
  std::vector<std::string> names;
  names.reserve(impl_->services.size());
  for (const auto& service : impl_->services) names.push_back(service->full_name());
  return names;
}

}  // namespace veloria::rpc
