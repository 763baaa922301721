/*
 * Carries a signal out of the handler to an ordinary thread through a pipe: the handler writes one
 * byte, and the watcher, blocked in read, runs the callback. The destructor sends a different byte
 * down the same pipe to end the watcher.
 */
#include "base/stop_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/panic.h"

namespace veloria {
namespace {

constexpr char kStop = 's';
constexpr char kQuit = 'q';

std::atomic<int> g_signals{0};
int g_write_end = -1;

// Async-signal-safe: an atomic counter, write(2) and _exit(2) only.
void OnSignal(int) {
  if (g_signals.fetch_add(1) == 0) {
    const char byte = kStop;
    [[maybe_unused]] ssize_t n = write(g_write_end, &byte, 1);
  } else {
    _exit(1);
  }
}

void SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

StopHandler::StopHandler(std::function<void()> on_stop) : on_stop_(std::move(on_stop)) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) Panicf("cannot create the stop pipe: errno {}", errno);
  // The counter and write end must be ready before the handlers go in, since a signal can arrive
  // immediately afterwards.
  g_signals.store(0);
  g_write_end = pipe_[1];
  watcher_ = std::thread([this] { Watch(); });
  SetHandler(OnSignal);
}

StopHandler::~StopHandler() {
  SetHandler(SIG_DFL);
  const char byte = kQuit;
  [[maybe_unused]] ssize_t n = write(pipe_[1], &byte, 1);
  // Joining precedes the closes because the watcher reads from this pipe until it returns.
  watcher_.join();
  g_write_end = -1;
  close(pipe_[0]);
  close(pipe_[1]);
}

void StopHandler::Watch() {
  for (;;) {
    char byte = 0;
    const ssize_t n = read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuit) return;
    on_stop_();
  }
}

}  // namespace veloria
