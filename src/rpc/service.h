#ifndef VELORIA_RPC_SERVICE_H_
#define VELORIA_RPC_SERVICE_H_

// A service is registered once as a table of methods taking and returning
// protobuf messages; the protocol layer serves it in Connect, gRPC and
// gRPC-Web, binary and JSON, over every transport.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "rpc/http_types.h"
#include "rpc/status.h"

namespace veloria::rpc {

struct CallContext {
  const RequestHead* head = nullptr;  // request headers and peer
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // True once the client has gone or the deadline has passed.
  std::function<bool()> cancelled = [] { return false; };
};

using MessageHandler = std::function<Status(const google::protobuf::Message& request,
                                            google::protobuf::Message* response,
                                            CallContext& context)>;

// Wraps every unary call of one service, e.g. to hold a lock around it.
// Must call `call` at most once and return its status (or its own error).
using UnaryInterceptor =
    std::function<Status(CallContext& context, const std::function<Status()>& call)>;

enum class MethodKind {
  kUnary,
  // Bidirectional stream answered one response per request message, each sent
  // as soon as it is ready (server reflection). Needs gRPC over HTTP/2.
  kBidiStream,
};

struct Method {
  std::string name;
  MethodKind kind = MethodKind::kUnary;
  const google::protobuf::Message* request_prototype = nullptr;
  const google::protobuf::Message* response_prototype = nullptr;
  MessageHandler handler;
};

class Service {
 public:
  explicit Service(std::string full_name) : full_name_(std::move(full_name)) {}

  // fn(const Req&, Resp&, CallContext&) -> Status
  template <typename Req, typename Resp, typename F>
  Service& Unary(std::string name, F fn) {
    return Add<Req, Resp>(std::move(name), MethodKind::kUnary, std::move(fn));
  }
  template <typename Req, typename Resp, typename F>
  Service& BidiStream(std::string name, F fn) {
    return Add<Req, Resp>(std::move(name), MethodKind::kBidiStream, std::move(fn));
  }
  Service& Intercept(UnaryInterceptor interceptor) {
    interceptor_ = std::move(interceptor);
    return *this;
  }

  const std::string& full_name() const { return full_name_; }
  const std::vector<Method>& methods() const { return methods_; }
  const UnaryInterceptor& interceptor() const { return interceptor_; }
  const Method* FindMethod(std::string_view name) const {
    for (const auto& m : methods_) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

 private:
  template <typename Req, typename Resp, typename F>
  Service& Add(std::string name, MethodKind kind, F fn) {
    methods_.push_back(Method{
        std::move(name), kind, &Req::default_instance(), &Resp::default_instance(),
        [fn = std::move(fn)](const google::protobuf::Message& request,
                             google::protobuf::Message* response, CallContext& context) {
          return fn(static_cast<const Req&>(request), *static_cast<Resp*>(response), context);
        }});
    return *this;
  }

  std::string full_name_;
  std::vector<Method> methods_;
  UnaryInterceptor interceptor_;
};

// Thread-safe registry of services by full name, in registration order.
// Services may be added while serving.
class ServiceMux {
 public:
  enum class Lookup { kFound, kUnknownService, kUnknownMethod };
  struct Route {
    Lookup result = Lookup::kUnknownService;
    std::shared_ptr<const Service> service;
    const Method* method = nullptr;
  };

  ServiceMux();

  // A second service of the same name replaces the first.
  void Register(std::shared_ptr<const Service> service);
  // path is "/<full service name>/<method>".
  Route Find(std::string_view path) const;
  std::vector<std::string> ServiceNames() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // made in the .cc, where Impl is complete
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_SERVICE_H_
