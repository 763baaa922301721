// A sidecar with nothing but its ping service, as the target of the RPC load
// tools (see rpc_load.sh). Prints the bound port on a line of its own once it
// serves, then serves until SIGINT or SIGTERM.
//
// usage: ping_server [listen address, default 127.0.0.1:0]

#include <signal.h>

#include <cstdio>
#include <future>
#include <string>

#include "base/log.h"
#include "sync/sidecar.h"

int main(int argc, char** argv) {
  using veloria::sync::Sidecar;
  const std::string listen_address = argc > 1 ? argv[1] : "127.0.0.1:0";

  // Blocked before any thread starts, so that only the sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  veloria::SetLogLevel(veloria::LogLevel::kWarning);
  Sidecar sidecar("ping", listen_address, "");
  auto serving = std::async(std::launch::async, [&] { sidecar.Serve(); });
  std::printf("%d\n", sidecar.WaitServing());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  sidecar.Close();
  serving.wait();
  return 0;
}
