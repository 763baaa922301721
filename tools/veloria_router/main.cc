// veloria-router: serves city.routing.v2.RoutingService (Connect, gRPC and
// gRPC-Web, with server reflection) over one map, so that programs can plan
// trips on it and a simulation can use it as its remote router.
//
//   veloria-router -map city.map.pb -listen 127.0.0.1:51103
//   veloria-router -config run.yaml -listen :51103
//
// The inputs load the way the simulator loads them: `-map` (and optionally
// `-road_status`) name record files; `-config` names a configuration whose
// `input` section (map and route_status from files, the cache directory
// `-cache` or MongoDB) is read as the simulator reads it, the rest being
// ignored. Serves until SIGINT or SIGTERM. Exit status: 0 after a stop, 1
// when the inputs cannot be used, 2 for a bad command line.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/stop_handler.h"
#include "core/config.h"
#include "core/input.h"
#include "routing/router.h"
#include "routing/routing_service.h"
#include "sync/sidecar.h"

namespace veloria::router_app {
namespace {

struct Options {
  std::string map;
  std::string road_status;
  std::string config;
  std::string cache = "data/";
  std::string listen = ":51103";
  std::string log_level = "info";
};

[[noreturn]] void Fail(const std::string& message, int status = 1) {
  std::fflush(stdout);
  fmt::print(stderr, "veloria-router: {}\n", message);
  std::exit(status);
}

core::InputConfig InputFromOptions(const Options& options) {
  if (options.map.empty() == options.config.empty()) {
    Fail("give either a map file (-map) or a configuration (-config)", 2);
  }
  if (!options.config.empty()) {
    if (!options.road_status.empty()) Fail("-road_status goes with -map; -config names its own", 2);
    Result<std::string> bytes = ReadFile(options.config);
    if (!bytes.ok()) Fail("cannot read the configuration: " + bytes.error());
    Result<core::Config> config = core::ParseConfig(*bytes);
    if (!config.ok()) Fail("bad configuration: " + config.error());
    core::InputConfig input = config->input;
    input.person.reset();  // the router has no use for persons
    return input;
  }
  core::InputConfig input;
  input.map.file = options.map;
  if (!options.road_status.empty()) {
    input.route_status.emplace();
    input.route_status->file = options.road_status;
  }
  return input;
}

// Loads the inputs and builds the router; the records are dropped once the
// router holds what it needs of them.
std::shared_ptr<routing::Router> LoadRouter(const Options& options, const Logger& logger) {
  const core::InputConfig input_config = InputFromOptions(options);
  // Record files named on the command line need no cache.
  const std::string cache = options.config.empty() ? "" : options.cache;
  Result<core::Input> input = core::LoadInput(cache, input_config, core::InputOptions{});
  if (!input.ok()) Fail(input.error());
  Result<std::unique_ptr<routing::Router>> router =
      routing::Router::New(input->map, input->road_statuses);
  if (!router.ok()) Fail("the map cannot be routed on: " + router.error());
  logger.Info("map \"{}\": {} lanes, {} roads, {} AOIs, {} sublines; {} road statuses",
              input->map.header().name(), input->map.lanes_size(), input->map.roads_size(),
              input->map.aois_size(), input->map.sublines_size(),
              input->road_statuses.road_statuses_size());
  return std::move(*router);
}

int Main(int argc, char** argv) {
  Options options;
  FlagSet flags("veloria-router");
  flags.String(&options.map, "map", "map record file (city.map.v2.Map, binary)");
  flags.String(&options.road_status, "road_status",
               "lane speed profiles with -map (city.routing.v2.RoadStatuses, binary); optional");
  flags.String(&options.config, "config",
               "configuration file whose input section names the map and road statuses");
  flags.String(&options.cache, "cache", "input cache directory, as for the simulator");
  flags.String(&options.listen, "listen", "address to serve at, host:port");
  flags.String(&options.log_level, "log.level", "log level: trace debug info warn error");
  flags.ParseOrExit(argc, argv);

  const std::optional<LogLevel> level = ParseLogLevel(options.log_level);
  if (!level) Fail("-log.level must be one of trace, debug, info, warn, error", 2);
  SetLogLevel(*level);
  SetLogSinks(true, nullptr);
  const Logger logger("veloria-router");

  std::shared_ptr<routing::Router> router = LoadRouter(options, logger);
  sync::Sidecar sidecar("router", options.listen, "");
  sidecar.Register(routing::MakeRoutingService(std::move(router)), {.no_lock = true});
  StopHandler stop([&] {
    logger.Info("stopping...");
    sidecar.Close();
  });
  auto serving = std::async(std::launch::async, [&] { sidecar.Serve(); });
  const int port = sidecar.WaitServing();
  logger.Info("serving {} at port {}", routing::kRoutingServiceName, port);
  serving.get();
  return 0;
}

}  // namespace
}  // namespace veloria::router_app

int main(int argc, char** argv) { return veloria::router_app::Main(argc, argv); }
