#ifndef VELORIA_RPC_CORS_H_
#define VELORIA_RPC_CORS_H_

// The permissive CORS policy of the RPC host, for browser callers: any
// origin; methods GET, POST and HEAD; request headers Origin, Content-Length,
// Content-Type, Authorization, X-Custom-Header and Connect-Protocol-Version
// (any case); no credentials, exposed headers or max age.
//
// A preflight (OPTIONS with Access-Control-Request-Method) is answered here
// alone with 204; every other request gets the CORS response headers and goes
// on to `next`.

#include "rpc/http_types.h"

namespace veloria::rpc {

HttpHandler WithCors(HttpHandler next);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_CORS_H_
