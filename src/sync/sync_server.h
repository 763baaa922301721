#ifndef VELORIA_SYNC_SYNC_SERVER_H_
#define VELORIA_SYNC_SYNC_SERVER_H_

// The step-barrier server: lets several processes advance in lock step and
// keeps the registry of their RPC addresses, served as
// `city.sync.v2.SyncService` (plus server reflection) on one HTTP listener.
//
//   SyncServer server(":51101", {"city", "within-syncer"}, {}, Logger("syncer"));
//   std::thread t([&] { server.Serve(); });  // returns once every app closed
//
// When the last application participant leaves, the server closes itself.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "rpc/status.h"
#include "sync/step_barrier.h"
#include "sync/url_registry.h"

namespace veloria::rpc {
class HttpServer;
class WorkerPool;
}  // namespace veloria::rpc

namespace veloria::sync {

class ExchangeTracker;

class SyncServer {
 public:
  SyncServer(std::string listen_address, std::vector<std::string> app_names,
             std::vector<std::string> service_names, Logger logger);
  // Releases calls still parked in the barrier (they fail with unavailable).
  ~SyncServer();
  SyncServer(const SyncServer&) = delete;
  SyncServer& operator=(const SyncServer&) = delete;

  // Binds the listener; optional before `Serve` (useful to learn the port).
  rpc::Status Listen();
  // The barrier itself, for a participant inside this process.
  StepBarrier& barrier() { return barrier_; }
  // The bound port, after a successful `Listen`.
  int port() const;
  // Starts a thread that closes the server once the last application has
  // left the barrier, then serves until the server is closed. A listener
  // that cannot be bound stops the process.
  void Serve();
  // Closes the listener and every connection. Any thread, any time.
  void Close();
  // Stops the barrier (later barrier calls fail with unavailable), lets the
  // answers already decided go out, then closes. For a host whose own
  // participant has left: nothing is left to synchronise with, whether or
  // not the others closed too.
  void CloseAfterLastAnswers();

 private:
  void RunBarrier();
  // Waits (bounded) until every open exchange has finished and a moment
  // more for the transport to write it.
  void LetAnswersOut();

  Logger logger_;
  std::string listen_address_;
  StepBarrier barrier_;
  UrlRegistry urls_;
  std::shared_ptr<ExchangeTracker> exchanges_;
  std::shared_ptr<rpc::WorkerPool> pool_;
  std::unique_ptr<rpc::HttpServer> server_;
  bool listening_ = false;
  std::thread barrier_thread_;
};

}  // namespace veloria::sync

#endif  // VELORIA_SYNC_SYNC_SERVER_H_
