#include "sync/step_barrier.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace veloria::sync {

namespace {
// How long a participant that waits for the others watches the barrier
// before it goes to sleep.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(300);
}  // namespace

struct StepBarrier::Participant {
  explicit Participant(std::string participant_name) : name(std::move(participant_name)) {}

  const std::string name;
  // This cycle: through the entry stage, through the exit stage, and the
  // close flag it exited with.
  bool entered = false;
  bool exited = false;
  bool close = false;
  // Of the last completed cycle.
  bool verdict = false;
  bool removed = false;
};

namespace {

rpc::Status NameNotFound() { return rpc::Error(rpc::Code::kNotFound, "the name is not found"); }

}  // namespace

StepBarrier::StepBarrier(const std::vector<std::string>& app_names,
                         const std::vector<std::string>& service_names, Logger logger)
    : logger_(std::move(logger)) {
  auto add = [this](const std::string& name) {
    if (FindLocked(name) == nullptr) participants_.push_back(std::make_shared<Participant>(name));
  };
  for (const auto& name : app_names) {
    apps_.insert(name);
    add(name);
  }
  for (const auto& name : service_names) add(name);
}

StepBarrier::~StepBarrier() { Stop(); }

std::shared_ptr<StepBarrier::Participant> StepBarrier::FindLocked(std::string_view name) const {
  for (const auto& participant : participants_) {
    if (participant->name == name) return participant;
  }
  return nullptr;
}

rpc::Status StepBarrier::InterruptedLocked() const {
  // A call parked on a participant that has left fails like any later one.
  if (stopped_) return rpc::Error(rpc::Code::kUnavailable, "the step barrier has stopped");
  return NameNotFound();
}

rpc::Status StepBarrier::Enter(std::string_view name) {
  std::unique_lock guard(mutex_);
  auto p = FindLocked(name);
  if (p == nullptr) return NameNotFound();
  changed_.wait(guard, [&] {
    return stopped_ || p->removed || (stage_ == Stage::kEntry && !p->entered);
  });
  if (stopped_ || p->removed) return InterruptedLocked();

  p->entered = true;
  logger_.Debug("{} enters sync, waiting...", p->name);
  if (++arrived_ == participants_.size()) {
    ReleaseEntriesLocked();
    std::vector<LogNote> notes;
    notes.swap(notes_);
    guard.unlock();
    changed_.notify_all();
    WriteNotes(notes);
    return rpc::Status::Ok();
  }
  const std::uint64_t releases = releases_;
  WaitForChange(guard, releases_, releases);
  if (releases_ == releases) return InterruptedLocked();
  return rpc::Status::Ok();
}

rpc::Status StepBarrier::Exit(std::string_view name, bool close, bool* verdict) {
  std::unique_lock guard(mutex_);
  auto p = FindLocked(name);
  if (p == nullptr) return NameNotFound();
  changed_.wait(guard, [&] {
    return stopped_ || p->removed || (stage_ == Stage::kExit && !p->exited);
  });
  if (stopped_ || p->removed) return InterruptedLocked();

  p->exited = true;
  p->close = close;
  logger_.Debug("{} exits sync, {}, waiting...", p->name, close);
  if (++arrived_ == participants_.size()) {
    FinishCycleLocked();
    *verdict = p->verdict;
    std::vector<LogNote> notes;
    notes.swap(notes_);
    guard.unlock();
    changed_.notify_all();
    WriteNotes(notes);
    return rpc::Status::Ok();
  }
  const std::uint64_t cycles = cycles_;
  WaitForChange(guard, cycles_, cycles);
  if (cycles_ == cycles) return InterruptedLocked();
  *verdict = p->verdict;
  return rpc::Status::Ok();
}

void StepBarrier::WaitForChange(std::unique_lock<std::mutex>& guard,
                                const std::atomic<std::uint64_t>& counter, std::uint64_t seen) {
  // In lock step the other participants usually arrive within a fraction of
  // a millisecond; waking a thread that went to sleep costs about as much
  // again on an idle machine, so watch the counter for a moment first.
  guard.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (counter.load(std::memory_order_acquire) == seen &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  guard.lock();
  changed_.wait(guard, [&] { return stopped_ || counter.load() != seen; });
}

void StepBarrier::NoteLocked(LogLevel level, std::string message) {
  if (logger_.Enabled(level)) notes_.push_back({level, std::move(message)});
}

void StepBarrier::WriteNotes(const std::vector<LogNote>& notes) const {
  for (const LogNote& note : notes) logger_.Log(note.level, note.message);
}

void StepBarrier::ReleaseEntriesLocked() {
  if (logger_.Enabled(LogLevel::kDebug)) {
    for (const auto& p : participants_) {
      NoteLocked(LogLevel::kDebug, fmt::format("{} enters sync, ok", p->name));
    }
  }
  NoteLocked(LogLevel::kInfo, "sync step, waiting for exit...");
  stage_ = Stage::kExit;
  arrived_ = 0;
  ++releases_;
}

void StepBarrier::FinishCycleLocked() {
  for (const auto& p : participants_) {
    if (!p->close) continue;
    if (auto it = apps_.find(p->name); it != apps_.end()) apps_.erase(it);
    NoteLocked(LogLevel::kInfo, fmt::format("{} closes", p->name));
  }
  const bool all_closed = apps_.empty();
  // Participants told to stop leave the table at once, so that one calling
  // again straight away is already unknown.
  std::erase_if(participants_, [all_closed](const std::shared_ptr<Participant>& p) {
    p->verdict = p->close || all_closed;
    p->removed = p->verdict;
    p->entered = p->exited = p->close = false;
    return p->removed;
  });
  NoteLocked(LogLevel::kInfo, "sync step, ok");
  stage_ = Stage::kEntry;
  arrived_ = 0;
  ++cycles_;
  if (all_closed) {
    finished_ = true;
  } else {
    NoteLocked(LogLevel::kInfo, "sync start, waiting...");
  }
}

bool StepBarrier::Run() {
  std::unique_lock guard(mutex_);
  // The cycles may have run their course before this was called.
  if (finished_) return true;
  if (stopped_ || participants_.empty()) return false;
  if (cycles_ == 0) logger_.Info("sync start, waiting...");
  changed_.wait(guard, [this] { return stopped_ || finished_; });
  return finished_;
}

void StepBarrier::Stop() {
  {
    std::lock_guard guard(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

}  // namespace veloria::sync
