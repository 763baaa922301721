/*
 * Hosts a process's RPC services and takes it through the step barrier. The constructor publishes
 * the address and builds the handler over the mux that `Register` fills; `ServeWith` binds the
 * listener and then signals `start_cv_`, on which `Close` and `WaitServing` block. `Step` and
 * `NotifyStepReady` are a pair around the lock that the interceptors share for reading: a second
 * `Step` with no notify in between would wait for ever.
 */
#include "sync/sidecar.h"

#include <chrono>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "city/sync/v2/sync.pb.h"
#include "rpc/cors.h"
#include "rpc/grpc_client.h"
#include "rpc/http_server.h"
#include "rpc/reflection.h"
#include "rpc/rpc_handler.h"
#include "rpc/worker_pool.h"
#include "sync/ping_service.h"
#include "sync/step_barrier.h"

namespace veloria::sync {
namespace {

using namespace std::chrono_literals;
namespace pb = ::city::sync::v2;

constexpr char kSetUrlPath[] = "/city.sync.v2.SyncService/SetURL";
constexpr char kGetUrlPath[] = "/city.sync.v2.SyncService/GetURL";
constexpr char kEnterPath[] = "/city.sync.v2.SyncService/EnterStepSync";
constexpr char kExitPath[] = "/city.sync.v2.SyncService/ExitStepSync";

// Each look-up of a peer's address gives up after this long, then waits as
// long again before the next try.
constexpr auto kLookUpTimeout = 1000ms;
constexpr auto kLookUpPause = 1s;

std::string ErrorText(const rpc::Status& status) {
  return fmt::format("{}: {}", rpc::CodeName(status.code), status.message);
}

}  // namespace

std::string PublishedAddress(std::string_view listen_address) {
  // The last colon counts, so "[::1]:8080" gives "localhost:8080"; without a colon the whole text
  // is the port.
  auto colon = listen_address.rfind(':');
  std::string_view port =
      colon == std::string_view::npos ? listen_address : listen_address.substr(colon + 1);
  return fmt::format("localhost:{}", port);
}

Sidecar::Sidecar(std::string name, std::string listen_address, std::string barrier_address,
                 SidecarOptions options)
    : listen_address_(std::move(listen_address)), name_(std::move(name)) {
  if (!barrier_address.empty()) {
    syncer_ = std::make_unique<rpc::GrpcClient>(barrier_address);
    pb::SetURLRequest request;
    request.set_name(name_);
    // The address goes out before anything listens, so a peer may learn it before `Serve` has
    // bound the port.
    request.set_url(PublishedAddress(listen_address_));
    pb::SetURLResponse response;
    if (rpc::Status status = syncer_->Call(kSetUrlPath, request, &response); !status.ok()) {
      logger_.Panic("{}", ErrorText(status));
    }
  }
  // Without a listen address `mux_` stays null; `Register`, `ServeWith`, `Close` and `WaitServing`
  // test it and return at once.
  if (!listen_address_.empty()) {
    mux_ = std::make_shared<rpc::ServiceMux>();
    pool_ = std::make_shared<rpc::WorkerPool>();
    handler_ = rpc::WithCors(rpc::MakeRpcHandler(mux_, pool_));
    if (options.middleware) handler_ = options.middleware(std::move(handler_));
  }
  Register(MakePingService(), {.no_lock = true});
}

Sidecar::~Sidecar() {
  {
    std::lock_guard guard(start_mutex_);
    if (server_) server_->Close();
  }
  // The server holds the handlers; dropping it and then the pool waits for
  // the calls still running.
  server_.reset();
  // The handler was made from the pool and may share it, so it must go before the pool for the
  // reset below to drop the last reference.
  handler_ = nullptr;
  pool_.reset();
}

void Sidecar::Register(std::shared_ptr<const rpc::Service> service, RegisterOptions options) {
  if (!mux_) return;
  if (!options.no_lock) {
    // A copy carries the lock, so the caller's service stays as it was.
    auto locked = std::make_shared<rpc::Service>(*service);
    // The service's own interceptor runs inside the lock, so its work is kept out of a step as
    // well.
    locked->Intercept([lock = step_lock_, inner = service->interceptor()](
                          rpc::CallContext& context, const std::function<rpc::Status()>& call) {
      std::shared_lock reading(*lock);
      return inner ? inner(context, call) : call();
    });
    service = std::move(locked);
  }
  // One lock covers both additions, so the listing copied in `ServeWith` cannot hold a name whose
  // service is not yet in the mux.
  std::lock_guard guard(names_mutex_);
  service_names_.push_back(service->full_name());
  mux_->Register(std::move(service));
}

void Sidecar::Serve() { ServeWith(false, "", ""); }

void Sidecar::ServeTLS(const std::string& cert_file, const std::string& key_file) {
  ServeWith(true, cert_file, key_file);
}

void Sidecar::ServeWith(bool tls, std::string cert_file, std::string key_file) {
  if (!mux_) return;
  // Empty names would make the server listen in plain HTTP.
  if (tls && (cert_file.empty() || key_file.empty())) {
    logger_.Panic("failed to serve: TLS needs both a certificate file and a key file");
  }
  rpc::HttpServerOptions server_options;
  server_options.listen_address = listen_address_;
  server_options.cert_file = std::move(cert_file);
  server_options.key_file = std::move(key_file);
  auto server = std::make_unique<rpc::HttpServer>(handler_, std::move(server_options));
  if (rpc::Status status = server->Listen(); !status.ok()) {
    logger_.Panic("failed to serve: {}", status.message);
  }
  // The listing is taken before serving counts as started, so that it holds
  // exactly what was registered up to then.
  std::vector<std::string> names;
  {
    std::lock_guard guard(names_mutex_);
    names = service_names_;
  }
  for (auto& reflection : rpc::MakeReflectionServices(std::move(names))) {
    mux_->Register(std::move(reflection));
  }
  // The raw pointer lets `Serve` run without `start_mutex_`, which `Close` needs while serving
  // goes on.
  rpc::HttpServer* serving = server.get();
  {
    std::lock_guard guard(start_mutex_);
    server_ = std::move(server);
    started_ = true;
  }
  start_cv_.notify_all();
  logger_.Info("sidecar rpc listening at {}://{}/", tls ? "https" : "http", listen_address_);
  serving->Serve();
}

void Sidecar::Close() {
  if (!mux_) return;
  std::unique_lock guard(start_mutex_);
  // With a listen address but no call to `Serve`, this wait never ends.
  start_cv_.wait(guard, [this] { return started_; });
  server_->Close();
}

int Sidecar::WaitServing() {
  if (!mux_) return 0;
  std::unique_lock guard(start_mutex_);
  start_cv_.wait(guard, [this] { return started_; });
  return server_->port();
}

// The order matters. Entering comes before locking, so handlers still answer while slower
// participants are awaited. Locking comes before exiting, so once an exit returns, every
// participant that steps this way already holds its own lock.
bool Sidecar::Step(bool close) {
  if (local_barrier_) {
    if (rpc::Status status = local_barrier_->Enter(name_); !status.ok()) {
      logger_.Panic("{}", ErrorText(status));
    }
    step_lock_->lock();
    bool verdict = false;
    // If applications a and b exit with true and false, a gets true and leaves, while b gets false
    // and goes on. The lock is held whatever the verdict, so a stopping caller still has to
    // release it.
    if (rpc::Status status = local_barrier_->Exit(name_, close, &verdict); !status.ok()) {
      logger_.Panic("{}", ErrorText(status));
    }
    return verdict;
  }
  if (syncer_) {
    pb::EnterStepSyncRequest request;
    request.set_name(name_);
    pb::EnterStepSyncResponse response;
    if (rpc::Status status = syncer_->Call(kEnterPath, request, &response); !status.ok()) {
      logger_.Panic("{}", ErrorText(status));
    }
  }
  step_lock_->lock();
  if (!syncer_) return close;

  pb::ExitStepSyncRequest request;
  request.set_name(name_);
  request.set_close(close);
  pb::ExitStepSyncResponse response;
  if (rpc::Status status = syncer_->Call(kExitPath, request, &response); !status.ok()) {
    logger_.Panic("{}", ErrorText(status));
  }
  return response.close();
}

void Sidecar::NotifyStepReady() { step_lock_->unlock(); }

PeerClient Sidecar::ClientOpt(std::string_view peer_name, std::string_view address_hint) {
  // The hint is ignored whenever there is a barrier address, even if steps go through the local
  // barrier.
  std::string address = syncer_ ? LookUpPeer(peer_name) : std::string(address_hint);
  return PeerClient{std::make_shared<rpc::GrpcClient>(address), address};
}

// Every failure is retried without limit, so a name that nobody publishes keeps the caller here.
// Two time-outs before a success cost about 4 s: twice 1000 ms of waiting plus 1 s of pause.
std::string Sidecar::LookUpPeer(std::string_view peer_name) {
  pb::GetURLRequest request;
  request.set_name(std::string(peer_name));
  for (;;) {
    pb::GetURLResponse response;
    rpc::Status status = syncer_->Call(kGetUrlPath, request, &response, kLookUpTimeout);
    if (status.ok()) return response.url();
    logger_.Info("get {} uri from syncer failed: {}, waiting", peer_name, ErrorText(status));
    std::this_thread::sleep_for(kLookUpPause);
  }
}

}  // namespace veloria::sync
