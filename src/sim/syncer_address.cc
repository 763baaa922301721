#include "sim/syncer_address.h"

#include "base/net_address.h"

namespace veloria::sim {

std::string SyncerListenAddress(std::string_view syncer) {
  // The port counts even without a host.
  Result<NetAddress> address = ParseNetAddress(syncer);
  if (!address.ok() || !address->port || address->port->empty()) return "";
  return ":" + *address->port;
}

}  // namespace veloria::sim
