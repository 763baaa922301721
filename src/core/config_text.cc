#include <cctype>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/config.h"
#include "core/config_fields.h"

namespace veloria::core {
namespace {

constexpr std::string_view kMask = "xxxxx";

template <typename T>
void Append(std::string& out, T& value) {
  if constexpr (ConfigRecord<T>) {
    out += '{';
    bool first = true;
    VisitFields(value, [&](const char* name, auto& member) {
      if (!first) out += ", ";
      first = false;
      out += name;
      out += ": ";
      Append(out, member);
    });
    out += '}';
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += fmt::format("{:?}", value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (requires { value.has_value(); }) {
    if (value.has_value()) {
      Append(out, *value);
    } else {
      out += "null";
    }
  } else {
    out += '[';
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      Append(out, value[i]);
    }
    out += ']';
  }
}

// The userinfo password of "scheme://user:password@host...".
void MaskUserInfo(std::string& uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return;
  const size_t authority = scheme_end + 3;
  size_t authority_end = uri.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = uri.size();
  // The last '@' ends the userinfo, so an unescaped '@' in a password is masked too.
  const size_t at = uri.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < authority) return;
  const size_t colon = uri.find(':', authority);
  if (colon == std::string::npos || colon > at) return;
  uri.replace(colon + 1, at - colon - 1, kMask);
}

// "password=..." as a URI query parameter or in a "key=value key=value" string.
void MaskPasswordParameters(std::string& text) {
  constexpr std::string_view kKey = "password=";
  for (size_t i = 0; i < text.size(); ++i) {
    const bool at_boundary = i == 0 || text[i - 1] == '?' || text[i - 1] == '&' ||
                             std::isspace(static_cast<unsigned char>(text[i - 1]));
    if (!at_boundary || !EqualsIgnoringCase(std::string_view(text).substr(i, kKey.size()), kKey)) continue;
    const size_t begin = i + kKey.size();
    size_t end = begin;
    if (end < text.size() && text[end] == '\'') {
      // A quoted value may hold blanks; it ends at the closing quote.
      end = text.find('\'', begin + 1);
      end = end == std::string::npos ? text.size() : end + 1;
    } else {
      while (end < text.size() && text[end] != '&' && text[end] != '#' &&
             !std::isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
    }
    text.replace(begin, end - begin, kMask);
    i = begin + kMask.size() - 1;
  }
}

}  // namespace

std::string MaskUriPassword(std::string_view uri) {
  std::string masked(uri);
  MaskUserInfo(masked);
  MaskPasswordParameters(masked);
  return masked;
}

std::string FormatConfig(const Config& config) {
  Config shown = config;
  shown.input.uri = MaskUriPassword(shown.input.uri);
  shown.output.target.sql = MaskUriPassword(shown.output.target.sql);
  std::string text;
  Append(text, shown);
  return text;
}

}  // namespace veloria::core
