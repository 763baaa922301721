#include "core/mongo_client.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "core/config.h"

namespace veloria::core {

namespace {

constexpr int32_t kConnectTimeoutMs = 3000;

// The driver writes its own warnings through this hook; they join the
// process log under the module "mongo".
void ForwardDriverLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  static const Logger log("mongo");
  switch (level) {
    case MONGOC_LOG_LEVEL_ERROR:
    case MONGOC_LOG_LEVEL_CRITICAL:
      log.Error("{}: {}", domain, message);
      break;
    case MONGOC_LOG_LEVEL_WARNING:
      log.Warn("{}: {}", domain, message);
      break;
    case MONGOC_LOG_LEVEL_MESSAGE:
    case MONGOC_LOG_LEVEL_INFO:
      log.Debug("{}: {}", domain, message);
      break;
    default:
      log.Trace("{}: {}", domain, message);
      break;
  }
}

void InitDriverOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(ForwardDriverLog, nullptr);
  });
}

std::string Scrub(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
    text.replace(at, secret.size(), "xxxxx");
  }
  return text;
}

}  // namespace

MongoCursor::MongoCursor(mongoc_collection_t* collection, mongoc_cursor_t* cursor, std::string secret)
    : collection_(collection), cursor_(cursor), secret_(std::move(secret)) {}

MongoCursor::~MongoCursor() {
  mongoc_cursor_destroy(cursor_);
  mongoc_collection_destroy(collection_);
}

const bson_t* MongoCursor::Next() {
  const bson_t* document = nullptr;
  return mongoc_cursor_next(cursor_, &document) ? document : nullptr;
}

Result<void> MongoCursor::status() const {
  bson_error_t error;
  if (mongoc_cursor_error(cursor_, &error)) return Error{Scrub(error.message, secret_)};
  return {};
}

MongoBulkInsert::MongoBulkInsert(mongoc_collection_t* collection, std::string secret)
    : collection_(collection), secret_(std::move(secret)) {}

MongoBulkInsert::~MongoBulkInsert() {
  if (bulk_ != nullptr) mongoc_bulk_operation_destroy(bulk_);
  mongoc_collection_destroy(collection_);
}

void MongoBulkInsert::Add(const bson_t& document) {
  if (bulk_ == nullptr) bulk_ = mongoc_collection_create_bulk_operation_with_opts(collection_, nullptr);
  mongoc_bulk_operation_insert(bulk_, &document);
  ++pending_;
}

Result<void> MongoBulkInsert::Execute() {
  if (bulk_ == nullptr) return {};
  bson_error_t error;
  bool sent = mongoc_bulk_operation_execute(bulk_, nullptr, &error) != 0;
  mongoc_bulk_operation_destroy(bulk_);
  bulk_ = nullptr;
  pending_ = 0;
  if (!sent) {
    return Error{fmt::format("insert into {}: {}", mongoc_collection_get_name(collection_),
                             Scrub(error.message, secret_))};
  }
  return {};
}

MongoClient::MongoClient(mongoc_client_t* client, std::string masked_uri, std::string secret)
    : client_(client), masked_uri_(std::move(masked_uri)), secret_(std::move(secret)) {}

MongoClient::~MongoClient() { mongoc_client_destroy(client_); }

Result<std::unique_ptr<MongoClient>> MongoClient::Connect(std::string_view uri_text) {
  InitDriverOnce();
  std::string text(uri_text);
  std::string masked = MaskUriPassword(text);
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
  if (uri == nullptr) return Error{fmt::format("invalid mongodb uri {}: {}", masked, error.message)};
  const char* password = mongoc_uri_get_password(uri);
  std::string secret = password != nullptr ? password : "";
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, kConnectTimeoutMs);
  mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, kConnectTimeoutMs);
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  if (client == nullptr) {
    return Error{fmt::format("invalid mongodb uri {}: {}", masked, Scrub(error.message, secret))};
  }
  std::unique_ptr<MongoClient> connection(new MongoClient(client, masked, secret));

  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  bool pinged = mongoc_client_command_simple(client, "admin", ping, nullptr, nullptr, &error);
  bson_destroy(ping);
  if (!pinged)
    return Error{fmt::format("failed to connect to mongodb {}: {}", masked, Scrub(error.message, secret))};
  return connection;
}

std::unique_ptr<MongoCursor> MongoClient::FindByClass(const std::string& db, const std::string& col,
                                                      const std::string& class_name) {
  mongoc_collection_t* collection = mongoc_client_get_collection(client_, db.c_str(), col.c_str());
  bson_t* filter = BCON_NEW("class", BCON_UTF8(class_name.c_str()));
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(collection, filter, nullptr, nullptr);
  bson_destroy(filter);
  return std::make_unique<MongoCursor>(collection, cursor, secret_);
}

std::unique_ptr<MongoBulkInsert> MongoClient::BulkInsert(const std::string& db, const std::string& col) {
  return std::make_unique<MongoBulkInsert>(mongoc_client_get_collection(client_, db.c_str(), col.c_str()),
                                           secret_);
}

Result<void> MongoClient::Drop(const std::string& db, const std::string& col) {
  mongoc_collection_t* collection = mongoc_client_get_collection(client_, db.c_str(), col.c_str());
  bson_error_t error;
  bool dropped = mongoc_collection_drop_with_opts(collection, nullptr, &error);
  mongoc_collection_destroy(collection);
  // 26 is the server's "namespace not found".
  if (!dropped && error.code != 26 &&
      std::string_view(error.message).find("ns not found") == std::string_view::npos) {
    return Error{fmt::format("drop {}.{}: {}", db, col, Scrub(error.message, secret_))};
  }
  return {};
}

}  // namespace veloria::core
