#ifndef VELORIA_RPC_WIRE_FORMAT_H_
#define VELORIA_RPC_WIRE_FORMAT_H_

// Which RPC protocol and message encoding a request speaks, as told by its
// Content-Type, and the message (de)serialisation in that encoding.

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "rpc/status.h"

namespace veloria::rpc {

enum class Protocol { kConnect, kGrpc, kGrpcWeb };

struct WireFormat {
  Protocol protocol = Protocol::kConnect;
  bool json = false;
  bool base64 = false;  // gRPC-Web text: the body is base64 of the frames
  // The content type the response carries: the request's, without parameters.
  std::string content_type;
};

// nullopt for a content type no protocol here accepts (answered with 415).
std::optional<WireFormat> ParseContentType(std::string_view content_type);

// The content types accepted, for the Accept-Post header of a 415 answer.
std::string_view AcceptedContentTypes();

Status DecodeMessage(std::string_view bytes, bool json, google::protobuf::Message* message);
Status EncodeMessage(const google::protobuf::Message& message, bool json, std::string* out);

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_WIRE_FORMAT_H_
