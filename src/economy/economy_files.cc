// Saving and loading the whole economy as one `EconomyEntities` record.

#include <fmt/format.h>

#include "base/file.h"
#include "economy/economy_store.h"

namespace veloria::economy {

namespace pb = ::city::economy::v2;

Result<void> EconomyStore::SaveEntities(const std::string& file_path) const {
  std::lock_guard in_order(save_mu_);
  std::string bytes;
  {
    // Only the snapshot needs the store lock; the disk write runs without
    // it so other calls are not held up by I/O.
    std::lock_guard lock(mu_);
    pb::EconomyEntities entities;
    entities.mutable_orgs()->Reserve(static_cast<int>(orgs_.size()));
    for (const auto& [id, org] : orgs_) *entities.add_orgs() = org;
    entities.mutable_agents()->Reserve(static_cast<int>(agents_.size()));
    for (const auto& [id, agent] : agents_) *entities.add_agents() = agent;
    if (!entities.SerializeToString(&bytes)) {
      return Error{"failed to marshal entities: the record exceeds the 2 GiB encoding limit"};
    }
  }
  if (auto written = WriteFileAtomically(file_path, bytes, 0644); !written.ok()) {
    return Error{fmt::format("failed to write file: {}", written.error())};
  }
  return {};
}

Result<void> EconomyStore::LoadEntities(const std::string& file_path) {
  auto bytes = ReadFile(file_path);
  if (!bytes.ok()) return Error{fmt::format("failed to read file: {}", bytes.error())};
  pb::EconomyEntities entities;
  if (!entities.ParseFromString(*bytes)) {
    return Error{"failed to unmarshal entities: not a valid EconomyEntities encoding"};
  }
  // Built aside and swapped in, so any failure above leaves the store as it
  // was. Of two records with the same id the later one stays.
  std::unordered_map<int32_t, Org> orgs;
  std::unordered_map<int32_t, Agent> agents;
  for (Org& org : *entities.mutable_orgs()) {
    int32_t id = org.id();
    orgs.insert_or_assign(id, std::move(org));
  }
  for (Agent& agent : *entities.mutable_agents()) {
    int32_t id = agent.id();
    agents.insert_or_assign(id, std::move(agent));
  }
  std::lock_guard lock(mu_);
  orgs_.swap(orgs);
  agents_.swap(agents);
  return {};
}

}  // namespace veloria::economy
