#ifndef VELORIA_RPC_CONNECT_ERROR_H_
#define VELORIA_RPC_CONNECT_ERROR_H_

// The JSON body of a Connect error response:
// {"code":"not_found","message":"..."}; the message is left out when empty.

#include <string>

#include "rpc/status.h"

namespace veloria::rpc {

std::string ConnectErrorJson(const Status& status);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_CONNECT_ERROR_H_
