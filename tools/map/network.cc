#include "tools/map/network.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "base/parallel.h"
#include "core/clock.h"
#include "core/projector.h"
#include "core/runtime_config.h"
#include "core/task_context.h"
#include "map/aoi_manager.h"
#include "map/junction_manager.h"
#include "map/lane_manager.h"
#include "map/road_manager.h"
#include "map/road_network.h"

namespace veloria::maptool {
namespace {

// What the managers read of a task context: a one-day clock, the default
// configuration and the map's projection.
class ToolContext : public core::ITaskContext {
 public:
  explicit ToolContext(const city::map::v2::Map& map) {
    clock_.DT = 1;
    clock_.SUBLOOP = 1;
    clock_.END_STEP = 86400;
    projector_ = core::Projector::New(map.header().projection());
  }
  const core::Clock& clock() const override { return clock_; }
  const core::RuntimeConfig& runtime_config() const override { return config_; }
  const core::Projector& projector() const override { return projector_; }

 private:
  core::Clock clock_;
  core::RuntimeConfig config_;
  core::Projector projector_;
};

// The last non-empty line of `text`.
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

Result<void> BuildInChild(const city::map::v2::Map& map) {
  int fds[2];
  if (pipe(fds) != 0) return Error{"cannot make a pipe to the builder process"};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return Error{"cannot start the builder process"};
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    SetLogLevel(LogLevel::kWarning);
    // The thread pool does not survive a fork: its workers stay behind in
    // the parent, and a lock one of them held at the fork is never released
    // here. The child builds on its own thread.
    SetNoParallel(true);
    {
      ToolContext context(map);
      map::RoadNetwork network(&context);
      network.Init(map);
      // One step of everything, as the first step of a day does it.
      network.PrepareLanesAndLights();
      network.PrepareAois();
      network.Update(1);
    }
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string last = LastLine(output);
  if (last.empty()) {
    last = WIFSIGNALED(status) ? fmt::format("ended by signal {}", WTERMSIG(status))
                               : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  return Error{"the simulator cannot build this map: " + last};
}

nlohmann::json MapGeoJson(const city::map::v2::Map& map) {
  ToolContext context(map);
  map::RoadNetwork network(&context);
  network.Init(map);
  // Each feature says which manager gave it: a junction's lanes come once
  // as lanes and once as the junction.
  nlohmann::json features = nlohmann::json::array();
  auto add = [&](nlohmann::json part, const char* layer) {
    for (nlohmann::json& feature : part) {
      feature["properties"]["layer"] = layer;
      features.push_back(std::move(feature));
    }
  };
  add(network.lanes().ToGeoJSON(), "lane");
  add(network.roads().ToGeoJSON(), "road");
  add(network.junctions().ToGeoJSON(), "junction");
  add(network.aois().ToGeoJSON(), "aoi");
  return {{"type", "FeatureCollection"}, {"features", std::move(features)}};
}

}  // namespace veloria::maptool
