/*
 * Checks the reflection services in process, without a server or a network. Each check is a
 * template run once for v1 and once for v1alpha; it fills a request, passes it to Ask, which
 * builds the services anew and calls the stream method's handler for that single message, and then
 * examines the response. For file queries the response goes on to Rebuild, which constructs a
 * descriptor pool from nothing but the returned files, so a forgotten import shows up as a file
 * that cannot be built. The checks share no state apart from the constant list of names, so their
 * order does not matter.
 */
#include "rpc/reflection.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include "city/person/v2/person_service.pb.h"
#include "city/sync/v2/sync.pb.h"
#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace veloria::rpc {
namespace {

namespace pb = google::protobuf;

// Deliberately usable as an order check: sync stands before ping, so a listing sorted by name
// would not compare equal.
const std::vector<std::string> kNames = {"city.sync.v2.SyncService", "city.ping.v1.PingService"};

// v1 and v1alpha share one schema under two packages: each check runs on
// both, through the service at `index` of `MakeReflectionServices`.
template <typename Request_, typename Response_, int kIndex>
struct Version {
  using Request = Request_;
  using Response = Response_;
  // Selects the service in the result of MakeReflectionServices, while `name` supplies the
  // matching part of its full name. Ask compares the two, so a swapped order is noticed.
  static constexpr int index = kIndex;
  static constexpr const char* name = kIndex == 0 ? "v1" : "v1alpha";
};
using V1 = Version<grpc::reflection::v1::ServerReflectionRequest,
                   grpc::reflection::v1::ServerReflectionResponse, 0>;
using V1Alpha = Version<grpc::reflection::v1alpha::ServerReflectionRequest,
                        grpc::reflection::v1alpha::ServerReflectionResponse, 1>;

// V appears only in nested types and cannot be deduced, so callers name it, as in
// Ask<V1>(request).
template <typename V>
typename V::Response Ask(const typename V::Request& request) {
  auto services = MakeReflectionServices(kNames);
  // The reference points to a service held by `services`, so the handler has to be called before
  // that local goes away.
  const Service& service = *services.at(V::index);
  EXPECT_EQ(service.full_name(), fmt::format("grpc.reflection.{}.ServerReflection", V::name));
  const Method* method = service.FindMethod("ServerReflectionInfo");
  typename V::Response response;
  // ASSERT is not possible in a function that returns a value. The failure is recorded and an
  // empty response returned, instead of following a null pointer.
  if (method == nullptr) {
    ADD_FAILURE() << "no ServerReflectionInfo";
    return response;
  }
  EXPECT_EQ(method->kind, MethodKind::kBidiStream);
  CallContext context;
  // The handler status must be OK even for a failed lookup, because such errors travel inside the
  // response; see CheckErrors.
  EXPECT_TRUE(method->handler(request, &response, context).ok());
  return response;
}

// Builds a fresh pool from the returned files alone: it only works when
// every import came along.
template <typename V>
const pb::FileDescriptor* Rebuild(const typename V::Response& response,
                                  pb::SimpleDescriptorDatabase* database,
                                  std::unique_ptr<pb::DescriptorPool>* pool) {
  const auto& files = response.file_descriptor_response().file_descriptor_proto();
  // An error response has no file list and reads as an empty one here; the caller turns the null
  // pointer into a failure.
  if (files.empty()) return nullptr;
  std::string first_name;
  for (const std::string& bytes : files) {
    pb::FileDescriptorProto file;
    EXPECT_TRUE(file.ParseFromString(bytes));
    // The first file has to be the one asked for, with its imports after it. CheckFiles compares
    // this name with the expected one.
    if (first_name.empty()) first_name = file.name();
    // Add refuses a file that conflicts with one already stored, which is how a repeated import is
    // caught.
    EXPECT_TRUE(database->Add(file)) << file.name() << " sent twice";
  }
  *pool = std::make_unique<pb::DescriptorPool>(database);
  // The pool loads files from the database only when asked, and follows their imports there. A
  // missing import makes the build fail and the result null.
  return (*pool)->FindFileByName(first_name);
}

template <typename TypeParam>
void CheckListing() {
  SCOPED_TRACE(TypeParam::name);
  typename TypeParam::Request request;
  request.set_host("localhost:1234");
  request.set_list_services("*");
  auto response = Ask<TypeParam>(request);
  EXPECT_EQ(response.valid_host(), "localhost:1234");
  // The echoed request is compared through its bytes, which covers the host and the query
  // together.
  EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
  std::vector<std::string> listed;
  for (const auto& service : response.list_services_response().service()) {
    listed.push_back(service.name());
  }
  // Equality of the whole vector checks the order and also that the reflection service did not add
  // itself.
  EXPECT_EQ(listed, kNames);
}

template <typename TypeParam>
void CheckFiles() {
  SCOPED_TRACE(TypeParam::name);
  // Link the files in; the pool only knows what the binary contains.
  city::person::v2::GetPersonRequest::descriptor();
  city::sync::v2::GetURLRequest::descriptor();
  struct Case {
    const char* symbol;  // empty: ask by file name instead
    const char* file_name;
    const char* find_in_rebuilt;  // a symbol the rebuilt pool must resolve
  };
  // The symbols cover a service, a method, messages, a field, a nested message and an enum, and
  // one name has the leading dot that descriptors use for fully qualified names. Each must lead to
  // the file that declares it, not just to a top-level entry.
  const Case cases[] = {
      {"city.person.v2.PersonService", "city/person/v2/person_service.proto",
       "city.person.v2.PersonService.GetPerson"},
      {"city.person.v2.PersonService.GetPerson", "city/person/v2/person_service.proto",
       "city.person.v2.GetPersonResponse"},
      {".city.sync.v2.GetURLRequest", "city/sync/v2/sync.proto", "city.sync.v2.SyncService"},
      {"city.sync.v2.GetURLRequest.name", "city/sync/v2/sync.proto", "city.sync.v2.GetURLRequest"},
      {"google.protobuf.DescriptorProto.ExtensionRange", "google/protobuf/descriptor.proto",
       "google.protobuf.FieldDescriptorProto.Type"},
      {"google.protobuf.FieldDescriptorProto.Type", "google/protobuf/descriptor.proto",
       "google.protobuf.FileDescriptorSet"},
      {"", "city/person/v2/person_service.proto", "city.person.v2.PersonService"},
  };
  for (const Case& c : cases) {
    // `*c.symbol` tests the first character: for the last case it is the terminator, so the file
    // name labels the trace and is used for the query.
    SCOPED_TRACE(*c.symbol ? c.symbol : c.file_name);
    typename TypeParam::Request request;
    if (*c.symbol) {
      request.set_file_containing_symbol(c.symbol);
    } else {
      request.set_file_by_filename(c.file_name);
    }
    auto response = Ask<TypeParam>(request);
    ASSERT_FALSE(response.has_error_response()) << response.error_response().error_message();
    // The pool keeps a pointer to the database, so the database is declared first and destroyed
    // last.
    pb::SimpleDescriptorDatabase database;
    std::unique_ptr<pb::DescriptorPool> pool;
    const pb::FileDescriptor* file = Rebuild<TypeParam>(response, &database, &pool);
    ASSERT_NE(file, nullptr) << "the returned files do not build";
    EXPECT_EQ(file->name(), c.file_name);
    EXPECT_NE(pool->FindFileContainingSymbol(c.find_in_rebuilt), nullptr);
  }
}

template <typename TypeParam>
void CheckExtensionNumbers() {
  SCOPED_TRACE(TypeParam::name);
  typename TypeParam::Request request;
  request.set_all_extension_numbers_of_type("city.sync.v2.GetURLRequest");
  auto response = Ask<TypeParam>(request);
  // The presence check separates "known type, no extensions" from an error; the empty list alone
  // would look the same in both cases.
  ASSERT_TRUE(response.has_all_extension_numbers_response());
  EXPECT_EQ(response.all_extension_numbers_response().base_type_name(),
            "city.sync.v2.GetURLRequest");
  EXPECT_TRUE(response.all_extension_numbers_response().extension_number().empty());
}

template <typename TypeParam>
void CheckErrors() {
  SCOPED_TRACE(TypeParam::name);
  struct Case {
    const char* name;
    // Lambdas without captures convert to this pointer, and their `auto&` parameter takes the
    // request type of the version under test, so one table serves both.
    void (*fill)(typename TypeParam::Request&);
    int code;
  };
  // In gRPC's numbering 5 is NOT_FOUND and 3 is INVALID_ARGUMENT. The last case sets only the
  // host, which leaves the request without any query.
  const Case cases[] = {
      {"file", [](auto& r) { r.set_file_by_filename("no/such.proto"); }, 5},
      {"symbol", [](auto& r) { r.set_file_containing_symbol("city.sync.v2.Nope"); }, 5},
      {"extension of unknown type",
       [](auto& r) {
         r.mutable_file_containing_extension()->set_containing_type("no.Such");
         r.mutable_file_containing_extension()->set_extension_number(100);
       },
       5},
      {"unknown extension of a known type",
       [](auto& r) {
         // Here the type exists and only extension number 100 does not, so the lookup gets past
         // the type before it fails.
         r.mutable_file_containing_extension()->set_containing_type("city.sync.v2.GetURLRequest");
         r.mutable_file_containing_extension()->set_extension_number(100);
       },
       5},
      {"extension numbers of unknown type",
       [](auto& r) { r.set_all_extension_numbers_of_type("no.Such"); }, 5},
      {"no query", [](auto& r) { r.set_host("h"); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    typename TypeParam::Request request;
    c.fill(request);
    auto response = Ask<TypeParam>(request);
    // A lookup error is an ordinary response message, and Ask has already checked that the handler
    // returned OK; one unknown name therefore does not end the stream with an error.
    ASSERT_TRUE(response.has_error_response());
    EXPECT_EQ(response.error_response().error_code(), c.code);
    EXPECT_FALSE(response.error_response().error_message().empty());
  }
}

TEST(Reflection, ListsTheGivenServicesInOrderAndEchoesTheRequest) {
  CheckListing<V1>();
  CheckListing<V1Alpha>();
}

TEST(Reflection, FilesComeWithEveryImport) {
  CheckFiles<V1>();
  CheckFiles<V1Alpha>();
}

TEST(Reflection, ExtensionNumbersOfAType) {
  CheckExtensionNumbers<V1>();
  CheckExtensionNumbers<V1Alpha>();
}

TEST(Reflection, UnknownNamesAreErrorsOnTheStream) {
  CheckErrors<V1>();
  CheckErrors<V1Alpha>();
}

}  // namespace
}  // namespace veloria::rpc
