/*
 * Builds the JSON text of an error in one string, passing the code name and the message through
 * the same escaping helper.
 */
#include "rpc/connect_error.h"

#include <fmt/format.h>

namespace veloria::rpc {
namespace {

// JSON string escaping; bytes >= 0x80 pass through, as the text is UTF-8.
void AppendJsonString(std::string_view text, std::string* out) {
  out->push_back('"');
  for (char c : text) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out->append(fmt::format("\\u{:04x}", static_cast<unsigned char>(c)));
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

}  // namespace

std::string ConnectErrorJson(const Status& status) {
  std::string out = "{\"code\":";
  AppendJsonString(CodeName(status.code), &out);
  if (!status.message.empty()) {
    out.append(",\"message\":");
    AppendJsonString(status.message, &out);
  }
  out.push_back('}');
  return out;
}

}  // namespace veloria::rpc
