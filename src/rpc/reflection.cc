/*
 * Answers reflection queries from protobuf's generated descriptor pool. MakeReflectionServices
 * builds one service per package version, each with a single streaming method whose handler
 * forwards to Answer. Answer echoes the request, switches on the kind of query and fills in either
 * the matching reply or an error reply. A failed lookup is thus data inside the response while the
 * handler itself returns OK, so the stream can go on to further queries. Both services share one
 * immutable list of names.
 */
#include "rpc/reflection.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc/reflection/v1alpha/reflection.pb.h"

namespace veloria::rpc {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kMethodName = "ServerReflectionInfo";

// Symbols may be written fully qualified with a leading dot.
std::string_view StripDot(std::string_view name) {
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return name;
}

// The file first, then everything it imports, each file once: clients build
// their own pool from the answer and need the whole closure.
template <typename FileResponse>
void AddFileWithDependencies(const pb::FileDescriptor* file, FileResponse* out) {
  std::vector<const pb::FileDescriptor*> order = {file};
  std::unordered_set<const pb::FileDescriptor*> seen = {file};
  // Breadth-first walk. `order` grows while it is being read, so the loop goes by index and
  // rechecks size(); iterators would break when push_back reallocates. If a imports b and c, and
  // both import d, the result is a, b, c, d, with `seen` stopping the second d.
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (int d = 0; d < order[i]->dependency_count(); ++d) {
      const pb::FileDescriptor* dependency = order[i]->dependency(d);
      if (seen.insert(dependency).second) order.push_back(dependency);
    }
  }
  for (const pb::FileDescriptor* f : order) {
    pb::FileDescriptorProto proto;
    f->CopyTo(&proto);
    // The reply carries each file as serialized bytes, not as a nested message.
    proto.SerializeToString(out->add_file_descriptor_proto());
  }
}

template <typename Response>
void SetError(Response& response, Code code, std::string message) {
  auto* error = response.mutable_error_response();
  error->set_error_code(static_cast<int>(code));
  error->set_error_message(std::move(message));
}

// v1 and v1alpha share one schema under two packages; one body serves both.
template <typename Request, typename Response>
void Answer(const std::vector<std::string>& service_names, const Request& request,
            Response& response) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  // Set before the switch, so error replies carry the host and request too.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  switch (request.message_request_case()) {
    case Request::kFileByFilename: {
      const pb::FileDescriptor* file = pool->FindFileByName(request.file_by_filename());
      if (file == nullptr) {
        SetError(response, Code::kNotFound,
                 fmt::format("file \"{}\" not found", request.file_by_filename()));
        return;
      }
      AddFileWithDependencies(file, response.mutable_file_descriptor_response());
      return;
    }
    case Request::kFileContainingSymbol: {
      // The pool knows names without the leading dot, so ".pkg.Type" is looked up as "pkg.Type".
      std::string symbol(StripDot(request.file_containing_symbol()));
      const pb::FileDescriptor* file = pool->FindFileContainingSymbol(symbol);
      if (file == nullptr) {
        SetError(response, Code::kNotFound, fmt::format("symbol \"{}\" not found", symbol));
        return;
      }
      AddFileWithDependencies(file, response.mutable_file_descriptor_response());
      return;
    }
    case Request::kFileContainingExtension: {
      const auto& query = request.file_containing_extension();
      std::string type_name(StripDot(query.containing_type()));
      const pb::Descriptor* type = pool->FindMessageTypeByName(type_name);
      // An unknown type skips the extension lookup, which needs a descriptor; both misses give the
      // same error.
      const pb::FieldDescriptor* extension =
          type == nullptr ? nullptr : pool->FindExtensionByNumber(type, query.extension_number());
      if (extension == nullptr) {
        SetError(
            response, Code::kNotFound,
            fmt::format("extension {} of \"{}\" not found", query.extension_number(), type_name));
        return;
      }
      // The file that declares the extension, which can differ from the one that declares the
      // extended type.
      AddFileWithDependencies(extension->file(), response.mutable_file_descriptor_response());
      return;
    }
    case Request::kAllExtensionNumbersOfType: {
      std::string type_name(StripDot(request.all_extension_numbers_of_type()));
      const pb::Descriptor* type = pool->FindMessageTypeByName(type_name);
      if (type == nullptr) {
        SetError(response, Code::kNotFound, fmt::format("type \"{}\" not found", type_name));
        return;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      std::vector<int> numbers;
      for (const auto* extension : extensions) numbers.push_back(extension->number());
      // The pool promises no order, so sorting keeps the answer stable between calls.
      std::sort(numbers.begin(), numbers.end());
      auto* out = response.mutable_all_extension_numbers_response();
      out->set_base_type_name(type->full_name());
      for (int number : numbers) out->add_extension_number(number);
      return;
    }
    case Request::kListServices: {
      auto* out = response.mutable_list_services_response();
      for (const auto& name : service_names) out->add_service()->set_name(name);
      return;
    }
    case Request::MESSAGE_REQUEST_NOT_SET:
      // Leaves the switch for the error below, which also catches a case value not listed above.
      break;
  }
  SetError(response, Code::kInvalidArgument, "the reflection request names no query");
}

template <typename Request, typename Response>
std::shared_ptr<Service> MakeService(std::string full_name,
                                     std::shared_ptr<const std::vector<std::string>> names) {
  auto service = std::make_shared<Service>(std::move(full_name));
  // Registered as a stream, so one call can carry many queries; the handler runs Answer once for
  // each. It captures the shared_ptr by value, which keeps the list alive as long as the handler
  // exists.
  service->BidiStream<Request, Response>(
      std::string(kMethodName), [names](const Request& request, Response& response, CallContext&) {
        Answer(*names, request, response);
        return Status::Ok();
      });
  return service;
}

}  // namespace

std::vector<std::shared_ptr<Service>> MakeReflectionServices(
    std::vector<std::string> service_names) {
  // Moved once into a const list, so both services can read it from several threads without a
  // lock.
  auto names = std::make_shared<const std::vector<std::string>>(std::move(service_names));
  return {
      MakeService<grpc::reflection::v1::ServerReflectionRequest,
                  grpc::reflection::v1::ServerReflectionResponse>(
          "grpc.reflection.v1.ServerReflection", names),
      MakeService<grpc::reflection::v1alpha::ServerReflectionRequest,
                  grpc::reflection::v1alpha::ServerReflectionResponse>(
          "grpc.reflection.v1alpha.ServerReflection", names),
  };
}

}  // namespace veloria::rpc
