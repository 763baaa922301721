#ifndef VELORIA_SYNC_SYNC_SERVICE_H_
#define VELORIA_SYNC_SYNC_SERVICE_H_

// `city.sync.v2.SyncService`: the barrier calls and the address registry as
// an RPC service.

#include <memory>

#include "rpc/service.h"
#include "sync/step_barrier.h"
#include "sync/url_registry.h"

namespace veloria::sync {

inline constexpr char kSyncServiceName[] = "city.sync.v2.SyncService";

// Both must outlive the service.
std::shared_ptr<rpc::Service> MakeSyncService(StepBarrier* barrier, UrlRegistry* urls);

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_SYNC_SERVICE_H_
