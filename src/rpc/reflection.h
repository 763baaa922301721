#ifndef VELORIA_RPC_REFLECTION_H_
#define VELORIA_RPC_REFLECTION_H_

// gRPC server reflection, versions v1 and v1alpha, answered from the
// descriptors compiled into this binary, so that tools such as `buf curl`
// and grpcurl can list and call our services without schema files.

#include <memory>
#include <string>
#include <vector>

#include "rpc/service.h"

namespace veloria::rpc {

// The services "grpc.reflection.v1.ServerReflection" and
// "grpc.reflection.v1alpha.ServerReflection". A listing answers exactly
// `service_names`, in their order; the other queries see every file linked
// into the process.
std::vector<std::shared_ptr<Service>> MakeReflectionServices(
    std::vector<std::string> service_names);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_REFLECTION_H_
