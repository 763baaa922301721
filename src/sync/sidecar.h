#ifndef VELORIA_SYNC_SIDECAR_H_
#define VELORIA_SYNC_SIDECAR_H_

// The process's RPC host and its member in the step barrier.
//
// One listener serves every registered service (Connect, gRPC and gRPC-Web
// over HTTP/1.1, cleartext HTTP/2 or TLS) behind a permissive CORS layer,
// with server reflection. The sidecar publishes its address under its name
// at the barrier server and takes part in the barrier once per step.
//
// It owns the step lock. Services registered without `no_lock` hold it for
// reading around every call; the driver holds it for writing from `Step`
// until `NotifyStepReady`, so no such call runs while the simulation moves.
// Calls that arrive while `Step` waits for the lock wait behind it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "rpc/http_types.h"
#include "rpc/service.h"
#include "sync/step_lock.h"

namespace veloria::rpc {
class GrpcClient;
class HttpServer;
class WorkerPool;
}  // namespace veloria::rpc

namespace veloria::sync {

class StepBarrier;

struct SidecarOptions {
  // Wraps the served handler (outside the CORS layer), e.g. to log requests.
  std::function<rpc::HttpHandler(rpc::HttpHandler)> middleware;
};

struct RegisterOptions {
  // Calls of the service run without the step lock, also during a step.
  bool no_lock = false;
};

// How to call a peer's services: a gRPC client and the address it talks to.
struct PeerClient {
  std::shared_ptr<rpc::GrpcClient> client;
  std::string address;
};

// The address a sidecar listening on `listen_address` publishes: "localhost"
// and the port part, since peers run on this machine ("0.0.0.0:8080" and
// ":8080" both become "localhost:8080").
std::string PublishedAddress(std::string_view listen_address);

class Sidecar {
 public:
  // An empty `listen_address` serves nothing; an empty `barrier_address`
  // steps without a barrier. With a barrier, the address is published at
  // once; a failure stops the process.
  Sidecar(std::string name, std::string listen_address, std::string barrier_address,
          SidecarOptions options = {});
  // `Serve` must have returned (after `Close`), or never have been called.
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // Adds a service; also possible while serving. Unless `no_lock`, its
  // interceptor takes the step lock for reading around each call.
  void Register(std::shared_ptr<const rpc::Service> service, RegisterOptions options = {});

  // Takes part in the barrier by calling `barrier` directly instead of over
  // the network: for a barrier served inside this process, where the two
  // calls per step would otherwise cost four thread hand-offs each.
  void UseLocalBarrier(StepBarrier* barrier) { local_barrier_ = barrier; }

  // Serve until `Close`. Failing to listen stops the process, and so do
  // certificate or key files that cannot be used (never plain HTTP instead).
  void Serve();
  void ServeTLS(const std::string& cert_file, const std::string& key_file);
  // Waits until serving has started, then closes the listener and every
  // connection at once.
  void Close();
  // Waits until serving has started; the bound port (useful with port 0).
  int WaitServing();

  // One barrier step: enters the barrier, takes the step lock for writing,
  // and exits the barrier with `close`. Returns whether to stop (without a
  // barrier: `close` itself). The lock stays held until `NotifyStepReady`.
  bool Step(bool close);
  void NotifyStepReady();

  // A client for the peer `peer_name`. With a barrier, its address is looked
  // up there, waiting until the peer has published it; otherwise
  // `address_hint` is used.
  PeerClient ClientOpt(std::string_view peer_name, std::string_view address_hint);

  const std::string& name() const { return name_; }

 private:
  void ServeWith(bool tls, std::string cert_file, std::string key_file);
  std::string LookUpPeer(std::string_view peer_name);

  Logger logger_{"sidecar"};
  rpc::HttpHandler handler_;
  std::string listen_address_;
  std::shared_ptr<rpc::ServiceMux> mux_;
  std::shared_ptr<rpc::WorkerPool> pool_;

  // The start signal: `server_` is set, listening, once `started_` is true.
  std::mutex start_mutex_;
  std::condition_variable start_cv_;
  bool started_ = false;
  std::unique_ptr<rpc::HttpServer> server_;

  // Shared with the interceptors, which may outlive a call into the sidecar.
  std::shared_ptr<StepLock> step_lock_ = std::make_shared<StepLock>();
  std::string name_;
  std::unique_ptr<rpc::GrpcClient> syncer_;
  StepBarrier* local_barrier_ = nullptr;

  std::mutex names_mutex_;
  std::vector<std::string> service_names_;  // registration order
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_SIDECAR_H_
