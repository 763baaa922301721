#include "core/input.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"
#include "core/input_cache.h"
#include "core/mongo_client.h"
#include "core/person_check.h"
#include "core/person_filter.h"
#include "core/proto_file.h"
#include "core/record_loader.h"

namespace veloria::core {

namespace {

Error NoDatabase(const InputPath& input) {
  return Error{fmt::format(
      "failed to load {}.{}: it must be downloaded, but neither a file, a usable cache nor a database uri "
      "(input.uri) was given",
      input.db, input.col)};
}

// Hands out one connection, opened on first use: the road statuses load on
// their own thread and a driver connection serves one thread at a time.
class LazyClient {
 public:
  explicit LazyClient(const std::string& uri) : uri_(uri) {}

  Result<MongoClient*> Get(const InputPath& input) {
    if (uri_.empty()) return NoDatabase(input);
    if (!client_) {
      Result<std::unique_ptr<MongoClient>> connected = MongoClient::Connect(uri_);
      if (!connected.ok()) return Error{connected.error()};
      client_ = std::move(*connected);
    }
    return client_.get();
  }

 private:
  const std::string& uri_;
  std::unique_ptr<MongoClient> client_;
};

Result<void> LoadRoadStatuses(const InputPath& input, const std::optional<std::filesystem::path>& cache,
                              const std::string& uri, city::routing::v2::RoadStatuses* road_statuses) {
  if (input.file) {
    Result<void> read = ReadProtoFile(*input.file, road_statuses);
    if (!read.ok()) return Error{"failed to load road status from file: " + read.error()};
    return {};
  }
  LazyClient client(uri);
  return LoadThroughCache(
      input, cache, [&] { return client.Get(input); }, road_statuses);
}

}  // namespace

Result<Input> LoadInput(const std::string& cache_dir, const InputConfig& config,
                        const InputOptions& options) {
  std::optional<std::filesystem::path> cache = OpenCacheDir(cache_dir);
  std::unique_ptr<MongoClient> client;
  if (!config.uri.empty()) {
    Result<std::unique_ptr<MongoClient>> connected = MongoClient::Connect(config.uri);
    if (!connected.ok()) return Error{connected.error()};
    client = std::move(*connected);
  }
  auto shared_client = [&](const InputPath& input) -> Result<MongoClient*> {
    if (!client) return NoDatabase(input);
    return client.get();
  };

  Input input;
  // Nothing else reads the road statuses, so they load alongside the rest;
  // the thread is joined on every way out of this function.
  Result<void> road_loaded;
  std::optional<std::jthread> road_thread;
  if (config.route_status) {
    road_thread.emplace([&] {
      road_loaded = LoadRoadStatuses(*config.route_status, cache, config.uri, &input.road_statuses);
    });
  }

  if (config.map.file) {
    Result<void> read = ReadProtoFile(*config.map.file, &input.map);
    if (!read.ok()) return Error{"failed to load map from file: " + read.error()};
  } else {
    Result<void> loaded = LoadThroughCache(
        config.map, cache, [&] { return shared_client(config.map); }, &input.map);
    if (!loaded.ok()) return Error{loaded.error()};
  }

  if (config.person) {
    const InputPath& path = *config.person;
    if (path.file) {
      Result<void> read = ReadProtoFile(*path.file, &input.persons);
      if (!read.ok()) return Error{"failed to load person from file: " + read.error()};
    } else {
      PersonCheck check(input.map);
      Result<void> loaded = LoadThroughCache(
          path, cache, [&] { return shared_client(path); }, &input.persons,
          [&check](std::span<const uint8_t> data, google::protobuf::Message* person) {
            return check.Check(data, static_cast<city::person::v2::Person*>(person));
          });
      if (!loaded.ok()) return Error{loaded.error()};
    }
  }
  Result<void> filtered = FilterPersons(options, &input.persons);
  if (!filtered.ok()) return Error{filtered.error()};

  if (road_thread) {
    road_thread.reset();
    if (!road_loaded.ok()) return Error{road_loaded.error()};
  }
  return input;
}

Input Init(const std::string& cache_dir, const InputConfig& config, const InputOptions& options) {
  Result<Input> input = LoadInput(cache_dir, config, options);
  if (!input.ok()) Logger("input").PanicLine(input.error());
  return std::move(*input);
}

}  // namespace veloria::core
