/*
 * Settles how a request's messages are encoded and converts them between bytes and protobuf.
 * ParseContentType normalises the header and looks it up in one table, which yields the protocol,
 * JSON or binary, and whether base64 is used. DecodeMessage and EncodeMessage branch on the json
 * flag and report failure as a Status: kInvalidArgument for input that does not parse, kInternal
 * for output that cannot be written.
 */
#include "rpc/wire_format.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "base/text.h"

namespace veloria::rpc {
namespace {

// The media type without parameters, in lower case.
std::string Normalize(std::string_view content_type) {
  // Without a ';' find gives npos and substr keeps the whole text. "Application/JSON;
  // charset=utf-8" becomes "application/json".
  return ToLowerAscii(TrimBlanks(content_type.substr(0, content_type.find(';'))));
}

struct KnownType {
  std::string_view name;
  Protocol protocol;
  bool json;
  bool base64;
};

// Names must be lower case and without parameters, as they are compared with normalised text.
// AcceptedContentTypes repeats this list by hand, so a new row has to be added there too.
constexpr KnownType kKnownTypes[] = {
    {"application/proto", Protocol::kConnect, false, false},
    {"application/json", Protocol::kConnect, true, false},
    {"application/grpc", Protocol::kGrpc, false, false},
    {"application/grpc+proto", Protocol::kGrpc, false, false},
    {"application/grpc+json", Protocol::kGrpc, true, false},
    {"application/grpc-web", Protocol::kGrpcWeb, false, false},
    {"application/grpc-web+proto", Protocol::kGrpcWeb, false, false},
    {"application/grpc-web+json", Protocol::kGrpcWeb, true, false},
    {"application/grpc-web-text", Protocol::kGrpcWeb, false, true},
    {"application/grpc-web-text+proto", Protocol::kGrpcWeb, false, true},
};

}  // namespace

std::optional<WireFormat> ParseContentType(std::string_view content_type) {
  std::string normalized = Normalize(content_type);
  for (const KnownType& known : kKnownTypes) {
    // Whole names are compared, not prefixes, so "application/grpc-web" is not taken for
    // "application/grpc".
    if (known.name == normalized) {
      return WireFormat{known.protocol, known.json, known.base64, std::move(normalized)};
    }
  }
  return std::nullopt;
}

std::string_view AcceptedContentTypes() {
  return "application/proto, application/json, application/grpc, application/grpc+proto, "
         "application/grpc+json, application/grpc-web, application/grpc-web+proto, "
         "application/grpc-web+json, application/grpc-web-text, "
         "application/grpc-web-text+proto";
}

Status DecodeMessage(std::string_view bytes, bool json, google::protobuf::Message* message) {
  if (json) {
    // An empty body is read as the empty message, which is kinder to
    // hand-written requests (curl -d '') than a parse error.
    if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      // The message may hold earlier content; clearing it gives the same result as parsing "{}".
      message->Clear();
      return Status::Ok();
    }
    auto status = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(bytes.data(), bytes.size()), message);
    if (!status.ok()) {
      return Error(Code::kInvalidArgument,
                   fmt::format("cannot decode {} from JSON: {}", message->GetTypeName(),
                               std::string(status.message())));
    }
    return Status::Ok();
  }
  // ParseFromArray takes an int length, so bytes must not exceed INT_MAX. Zero bytes are a valid
  // encoding of a message with no fields set.
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error(Code::kInvalidArgument,
                 fmt::format("cannot decode {} from binary", message->GetTypeName()));
  }
  return Status::Ok();
}

Status EncodeMessage(const google::protobuf::Message& message, bool json, std::string* out) {
  // A reused buffer may hold older text, which must not end up in front of this message.
  out->clear();
  if (json) {
    auto status = google::protobuf::util::MessageToJsonString(message, out);
    if (!status.ok()) {
      return Error(Code::kInternal,
                   fmt::format("cannot encode {} as JSON: {}", message.GetTypeName(),
                               std::string(status.message())));
    }
    return Status::Ok();
  }
  if (!message.SerializeToString(out)) {
    return Error(Code::kInternal, fmt::format("cannot encode {}", message.GetTypeName()));
  }
  return Status::Ok();
}

}  // namespace veloria::rpc
