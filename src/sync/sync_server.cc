#include "sync/sync_server.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rpc/http_server.h"
#include "rpc/reflection.h"
#include "rpc/rpc_handler.h"
#include "rpc/service.h"
#include "rpc/worker_pool.h"
#include "sync/exchange_tracker.h"
#include "sync/sync_service.h"

namespace veloria::sync {
namespace {

using namespace std::chrono_literals;

// Before closing itself the server lets the last verdicts go out: it waits
// for the open exchanges to finish (bounded, a vanished client must not keep
// it up) and then a moment more for the transport to write them.
constexpr auto kDrainLimit = 5000ms;
constexpr auto kWriteLinger = 100ms;

}  // namespace

SyncServer::SyncServer(std::string listen_address, std::vector<std::string> app_names,
                       std::vector<std::string> service_names, Logger logger)
    : logger_(std::move(logger)),
      listen_address_(std::move(listen_address)),
      barrier_(app_names, service_names, logger_),
      exchanges_(std::make_shared<ExchangeTracker>()),
      pool_(std::make_shared<rpc::WorkerPool>()) {
  logger_.Info("create server: apps=[{}]", fmt::join(app_names, " "));
  logger_.Info("create server: service=[{}]", fmt::join(service_names, " "));

  auto mux = std::make_shared<rpc::ServiceMux>();
  mux->Register(MakeSyncService(&barrier_, &urls_));
  for (auto& reflection : rpc::MakeReflectionServices({kSyncServiceName})) {
    mux->Register(std::move(reflection));
  }
  rpc::HttpServerOptions options;
  options.listen_address = listen_address_;
  server_ = std::make_unique<rpc::HttpServer>(
      exchanges_->Wrap(rpc::MakeRpcHandler(std::move(mux), pool_)), std::move(options));
}

SyncServer::~SyncServer() {
  barrier_.Stop();
  server_->Close();
  if (barrier_thread_.joinable()) barrier_thread_.join();
  // The server holds the handlers; dropping it and then the pool waits for
  // every handler still running (the stopped barrier has released them).
  server_.reset();
  pool_.reset();
}

rpc::Status SyncServer::Listen() {
  rpc::Status status = server_->Listen();
  listening_ = status.ok();
  return status;
}

int SyncServer::port() const { return server_->port(); }

void SyncServer::Serve() {
  if (!listening_) {
    if (rpc::Status status = Listen(); !status.ok()) {
      logger_.Panic("failed to serve: {}", status.message);
    }
  }
  barrier_thread_ = std::thread([this] { RunBarrier(); });
  logger_.Info("server listening at http://{}", listen_address_);
  server_->Serve();
}

void SyncServer::Close() { server_->Close(); }

void SyncServer::CloseAfterLastAnswers() {
  barrier_.Stop();
  LetAnswersOut();
  server_->Close();
}

void SyncServer::RunBarrier() {
  if (!barrier_.Run()) return;
  LetAnswersOut();
  server_->Close();
}

void SyncServer::LetAnswersOut() {
  exchanges_->WaitIdle(kDrainLimit);
  std::this_thread::sleep_for(kWriteLinger);
}

}  // namespace veloria::sync
