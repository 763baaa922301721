#include "sync/step_barrier.h"

#include <algorithm>

#include "sync/hand_over.h"

namespace veloria::sync {

struct StepBarrier::Participant {
  struct Signal {};

  explicit Participant(std::string participant_name) : name(std::move(participant_name)) {}

  void CloseAll() {
    enter_in.Close();
    enter_out.Close();
    exit_in.Close();
    exit_out.Close();
  }

  const std::string name;
  HandOver<Signal> enter_in;
  HandOver<Signal> enter_out;
  HandOver<bool> exit_in;
  HandOver<bool> exit_out;
};

namespace {

rpc::Status NameNotFound() { return rpc::Error(rpc::Code::kNotFound, "the name is not found"); }

}  // namespace

StepBarrier::StepBarrier(const std::vector<std::string>& app_names,
                         const std::vector<std::string>& service_names, Logger logger)
    : logger_(std::move(logger)) {
  auto add = [this](const std::string& name) {
    if (Find(name) == nullptr) participants_.push_back(std::make_shared<Participant>(name));
  };
  for (const auto& name : app_names) {
    apps_.insert(name);
    add(name);
  }
  for (const auto& name : service_names) add(name);
}

StepBarrier::~StepBarrier() { Stop(); }

std::shared_ptr<StepBarrier::Participant> StepBarrier::Find(std::string_view name) const {
  std::lock_guard guard(mutex_);
  for (const auto& participant : participants_) {
    if (participant->name == name) return participant;
  }
  return nullptr;
}

void StepBarrier::Remove(const Participant& participant) {
  std::lock_guard guard(mutex_);
  std::erase_if(participants_, [&](const auto& p) { return p.get() == &participant; });
}

rpc::Status StepBarrier::Interrupted() const {
  std::lock_guard guard(mutex_);
  // Points are closed either by `Stop` or when their participant has left;
  // a call that was parked on a leaving participant fails like any later one.
  if (stopped_) return rpc::Error(rpc::Code::kUnavailable, "the step barrier has stopped");
  return NameNotFound();
}

rpc::Status StepBarrier::Enter(std::string_view name) {
  auto participant = Find(name);
  if (participant == nullptr) return NameNotFound();
  // The loop takes every entry before it releases anybody, so waiting for
  // the release is enough; a closed point fails either wait alike.
  if (!participant->enter_in.Offer({})) return Interrupted();
  if (!participant->enter_out.Receive()) return Interrupted();
  return rpc::Status::Ok();
}

rpc::Status StepBarrier::Exit(std::string_view name, bool close, bool* verdict) {
  auto participant = Find(name);
  if (participant == nullptr) return NameNotFound();
  if (!participant->exit_in.Offer(close)) return Interrupted();
  auto answer = participant->exit_out.Receive();
  if (!answer) return Interrupted();
  *verdict = *answer;
  return rpc::Status::Ok();
}

bool StepBarrier::Run() {
  for (;;) {
    std::vector<std::shared_ptr<Participant>> cycle;
    {
      std::lock_guard guard(mutex_);
      if (stopped_) return false;
      cycle = participants_;
    }
    if (cycle.empty()) return false;

    logger_.Info("sync start, waiting...");
    for (const auto& p : cycle) {
      if (!p->enter_in.Receive()) return false;
      logger_.Debug("{} enters sync, waiting...", p->name);
    }
    // Released all at once: nobody waits for another to wake up first.
    for (const auto& p : cycle) {
      if (!p->enter_out.Offer({})) return false;
      logger_.Debug("{} enters sync, ok", p->name);
    }

    logger_.Info("sync step, waiting for exit...");
    std::vector<bool> flags(cycle.size());
    for (size_t i = 0; i < cycle.size(); ++i) {
      auto flag = cycle[i]->exit_in.Receive();
      if (!flag) return false;
      flags[i] = *flag;
      logger_.Debug("{} exits sync, {}, waiting...", cycle[i]->name, *flag);
    }
    for (size_t i = 0; i < cycle.size(); ++i) {
      if (!flags[i]) continue;
      if (auto it = apps_.find(cycle[i]->name); it != apps_.end()) apps_.erase(it);
      logger_.Info("{} closes", cycle[i]->name);
    }

    const bool all_closed = apps_.empty();
    for (size_t i = 0; i < cycle.size(); ++i) {
      Participant& p = *cycle[i];
      const bool verdict = flags[i] || all_closed;
      // Leave the table before the verdict is out, so that a participant that
      // calls again straight away is already unknown.
      if (verdict) Remove(p);
      // A leaving participant must have its verdict before its points close
      // (closing withdraws a value not yet taken).
      if (!(verdict ? p.exit_out.Send(verdict) : p.exit_out.Offer(verdict))) return false;
      if (verdict) p.CloseAll();
    }
    logger_.Info("sync step, ok");

    if (apps_.empty()) return true;
  }
}

void StepBarrier::Stop() {
  std::vector<std::shared_ptr<Participant>> all;
  {
    std::lock_guard guard(mutex_);
    stopped_ = true;
    all = participants_;
  }
  for (const auto& p : all) p->CloseAll();
}

}  // namespace veloria::sync
