#ifndef VELORIA_ECONOMY_ORG_SERVICE_H_
#define VELORIA_ECONOMY_ORG_SERVICE_H_

// `city.economy.v2.OrgService`: the economy store and its calculations over
// RPC. Every call is one store operation; a failure becomes `internal` with
// "failed to <what>: <store message>", except consumption, organisation
// deltas and real GDP, which pass the store's message on bare as `unknown`.
// The employee and citizen calls are not offered (`unimplemented`):
// employees change through whole-record updates and deltas.
//
// The service keeps no state of its own and takes no step lock: the store's
// lock serialises the calls, so the economy answers also during a step.

#include <memory>

#include "economy/economy_store.h"
#include "rpc/service.h"
#include "sync/sidecar.h"

namespace veloria::economy {

inline constexpr char kOrgServiceName[] = "city.economy.v2.OrgService";

std::shared_ptr<rpc::Service> MakeOrgService(std::shared_ptr<EconomyStore> store);

// Serves `store` on the sidecar, without the step lock.
void RegisterEconomy(sync::Sidecar& sidecar, std::shared_ptr<EconomyStore> store);

}  // namespace veloria::economy

#endif  // VELORIA_ECONOMY_ORG_SERVICE_H_
