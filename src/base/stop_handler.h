#ifndef VELORIA_BASE_STOP_HANDLER_H_
#define VELORIA_BASE_STOP_HANDLER_H_

// Turns SIGINT and SIGTERM into a clean stop. The first signal runs
// `on_stop` on a thread of its own (the signal handler itself may do almost
// nothing); a second signal ends the process at once with status 1, whatever
// it is doing, for a stop that hangs.

#include <functional>
#include <thread>

namespace veloria {

class StopHandler {
 public:
  // Installs the handlers; only one StopHandler may exist at a time.
  explicit StopHandler(std::function<void()> on_stop);
  // Restores the default handling; waits for `on_stop` if it is running.
  ~StopHandler();
  StopHandler(const StopHandler&) = delete;
  StopHandler& operator=(const StopHandler&) = delete;

 private:
  void Watch();

  std::function<void()> on_stop_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace veloria

#endif  // VELORIA_BASE_STOP_HANDLER_H_
