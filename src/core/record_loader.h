#ifndef VELORIA_CORE_RECORD_LOADER_H_
#define VELORIA_CORE_RECORD_LOADER_H_

// Loads one input record through the cache: a readable cache file is used
// and nothing is downloaded; a missing one is filled by a download (unless
// the input is `only_cache`); a cache file that exists but cannot be read or
// decoded is an error rather than a reason to download again, so that a
// damaged cache is noticed instead of silently bypassed.

#include <google/protobuf/message.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/result.h"
#include "core/config.h"
#include "core/mongo_client.h"
#include "core/record_download.h"

namespace veloria::core {

// Hands out the connection for a download; asked only when one happens.
using ClientSource = std::function<Result<MongoClient*>()>;

// The error is the message to stop the run with. The problems of a failed
// download are each logged at error rank ("failed to download: ...") before
// it returns "failed to download".
Result<void> LoadThroughCache(const InputPath& input, const std::optional<std::filesystem::path>& cache_dir,
                              const ClientSource& client, google::protobuf::Message* record,
                              const DocumentCheck& check = {});

}  // namespace veloria::core

#endif  // VELORIA_CORE_RECORD_LOADER_H_
