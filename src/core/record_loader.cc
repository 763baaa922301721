/*
 * Fills a record from a cache file or, failing that, from the database, and leaves a cache file
 * behind for the next run. LoadThroughCache picks the route from the state of the cache path;
 * Download asks for a connection only on the database route and condenses the error list of
 * DownloadRecord into one result.
 */
#include "core/record_loader.h"

#include <fmt/format.h>

#include <system_error>

#include "base/log.h"
#include "core/input_cache.h"
#include "core/proto_file.h"

namespace veloria::core {

namespace {

Result<void> Download(const InputPath& input, const ClientSource& client, google::protobuf::Message* record,
                      const DocumentCheck& check, const Logger& log) {
  Result<MongoClient*> connection = client();
  if (!connection.ok()) return Error{connection.error()};
  std::vector<std::string> errors = DownloadRecord(**connection, input.db, input.col, record, check);
  if (errors.empty()) return {};
  for (const std::string& error : errors) log.Error("failed to download: {}", error);
  return Error{"failed to download"};
}

}  // namespace

Result<void> LoadThroughCache(const InputPath& input, const std::optional<std::filesystem::path>& cache_dir,
                              const ClientSource& client, google::protobuf::Message* record,
                              const DocumentCheck& check) {
  Logger log("input");
  log.Info("start fetching from {}.{}", input.db, input.col);
  std::optional<std::filesystem::path> cache = CacheFilePath(input, cache_dir);
  // exists() leaves this clear for an absent file and sets it when the lookup itself fails, for
  // example in a directory without access. The second case counts as cached.
  std::error_code error;
  // Only a file that is certainly absent is downloaded again; one that
  // cannot even be looked at is reported by the read below.
  bool cached = cache && (std::filesystem::exists(*cache, error) || error);
  if (cached) {
    Result<void> read = ReadProtoFile(cache->string(), record);
    if (!read.ok()) return Error{"failed to load with cache: " + read.error()};
  } else {
    if (input.only_cache) {
      return Error{"failed to load with cache: no available source, cache and download are both disabled"};
    }
    Result<void> downloaded = Download(input, client, record, check, log);
    if (!downloaded.ok()) return downloaded;
    // Reached only after a download without errors, so a partial record is not cached. Without a
    // cache path nothing is written.
    if (cache) {
      Result<void> written = WriteProtoFile(cache->string(), *record);
      if (!written.ok()) return Error{"failed to load with cache: " + written.error()};
    }
  }
  log.Info("finish fetching from {}.{}", input.db, input.col);
  return {};
}

}  // namespace veloria::core
