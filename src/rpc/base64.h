#ifndef VELORIA_RPC_BASE64_H_
#define VELORIA_RPC_BASE64_H_

// Standard base64 (RFC 4648 alphabet, '=' padding) as carried by the
// gRPC-Web text content types.

#include <string>
#include <string_view>

namespace veloria::rpc {

std::string Base64Encode(std::string_view bytes);

// Decodes a base64 stream that arrives in arbitrary pieces. Senders may pad
// at every flush, so padding ends a quantum, not the stream: "AA==AQ==" is
// two bytes. Line breaks are ignored.
class Base64StreamDecoder {
 public:
  // Appends the decoded bytes of `text` to `out`; false on a character or
  // padding that is not valid base64 (the decoder then stays failed).
  bool Feed(std::string_view text, std::string* out);
  // True when the input ended on a quantum boundary without error.
  bool Complete() const { return !failed_ && pending_ == 0; }

 private:
  bool FlushQuantum(std::string* out);

  char quantum_[4] = {};
  int pending_ = 0;
  bool failed_ = false;
};

}  // namespace veloria::rpc

#endif  // VELORIA_RPC_BASE64_H_
