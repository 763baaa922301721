#ifndef VELORIA_CORE_MONGO_CLIENT_H_
#define VELORIA_CORE_MONGO_CLIENT_H_

// One connection to a MongoDB server through the C driver, used by one
// thread at a time. Connecting checks the server with a ping, and both have
// to succeed within three seconds. Every message that shows the URI (or a
// driver message that might) has its password masked.

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veloria::core {

// The documents of one query, read batch by batch from the server.
class MongoCursor {
 public:
  MongoCursor(mongoc_collection_t* collection, mongoc_cursor_t* cursor, std::string secret);
  MongoCursor(const MongoCursor&) = delete;
  MongoCursor& operator=(const MongoCursor&) = delete;
  ~MongoCursor();

  // The next document (valid until the next call), or null at the end or on
  // an error; `status` then tells which.
  const bson_t* Next();
  Result<void> status() const;

 private:
  mongoc_collection_t* collection_;
  mongoc_cursor_t* cursor_;
  std::string secret_;
};

// An ordered insert of many documents into one collection, sent in one
// request per `Execute`.
class MongoBulkInsert {
 public:
  MongoBulkInsert(mongoc_collection_t* collection, std::string secret);
  MongoBulkInsert(const MongoBulkInsert&) = delete;
  MongoBulkInsert& operator=(const MongoBulkInsert&) = delete;
  ~MongoBulkInsert();

  // Copies the document into the pending request.
  void Add(const bson_t& document);
  size_t pending() const { return pending_; }
  // Sends the pending documents (if any); stops at the first failure.
  Result<void> Execute();

 private:
  mongoc_collection_t* collection_;
  mongoc_bulk_operation_t* bulk_ = nullptr;
  size_t pending_ = 0;
  std::string secret_;
};

class MongoClient {
 public:
  static Result<std::unique_ptr<MongoClient>> Connect(std::string_view uri);
  MongoClient(const MongoClient&) = delete;
  MongoClient& operator=(const MongoClient&) = delete;
  ~MongoClient();

  // The URI with its password masked, for messages.
  const std::string& masked_uri() const { return masked_uri_; }

  // Every document of db.col whose `class` equals `class_name`, in the order
  // the server keeps them.
  std::unique_ptr<MongoCursor> FindByClass(const std::string& db, const std::string& col,
                                           const std::string& class_name);
  std::unique_ptr<MongoBulkInsert> BulkInsert(const std::string& db, const std::string& col);
  // Removes the collection; a collection that does not exist is no error.
  Result<void> Drop(const std::string& db, const std::string& col);

 private:
  MongoClient(mongoc_client_t* client, std::string masked_uri, std::string secret);

  mongoc_client_t* client_;
  std::string masked_uri_;
  std::string secret_;  // the password, to scrub from driver messages
};

}  // namespace veloria::core

#endif  // VELORIA_CORE_MONGO_CLIENT_H_
