/*
 * Turns YAML text into a `Config`. `ParseConfig` loads the document, and `Decode` picks the
 * conversion from the C++ type of the member it fills. Records go through `DecodeRecord`, which
 * matches keys to members and calls `Decode` for each match. The path and the last known position
 * travel down with the calls, so a failure at any depth can name its place. Failures are thrown as
 * `DecodeError` and become an error result in `ParseConfig`.
 */
#include "core/config.h"

#include <libfyaml.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/config_fields.h"
#include "core/yaml_document.h"

namespace veloria::core {

std::string InputPath::GetCachePath() const {
  // A configured path wins even when it is an empty string; otherwise db "a" and col "b" give
  // "a.b.pb".
  if (cache.has_value()) return *cache;
  return db + "." + col + ".pb";
}

namespace {

// Thrown inside the decoder only; `ParseConfig` turns it into its result.
struct DecodeError {
  std::string message;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// The view points into the YAML document's memory and is valid only while the document lives.
std::string_view ScalarText(fy_node* node) {
  size_t length = 0;
  const char* text = fy_node_get_scalar(node, &length);
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

// Quoted, block or !!str-tagged scalars are text whatever they spell.
bool IsTextOnly(fy_node* node) {
  switch (fy_node_get_style(node)) {
    case FYNS_SINGLE_QUOTED:
    case FYNS_DOUBLE_QUOTED:
    case FYNS_LITERAL:
    case FYNS_FOLDED:
      return true;
    default:
      break;
  }
  size_t length = 0;
  const char* tag = fy_node_get_tag(node, &length);
  if (tag == nullptr) return false;
  const std::string_view t(tag, length);
  return t == "tag:yaml.org,2002:str" || t == "!!str";
}

// A missing node counts as null too. The text-only test comes before the spellings, so `""` and
// `"null"` in quotes are real strings.
bool IsNull(fy_node* node) {
  if (node == nullptr) return true;
  if (!fy_node_is_scalar(node) || IsTextOnly(node)) return false;
  const std::string_view text = ScalarText(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// The `:?` format quotes and escapes the text, so blanks and control characters show up in the
// message.
std::string DescribeNode(fy_node* node) {
  if (fy_node_is_mapping(node)) return "a mapping";
  if (fy_node_is_sequence(node)) return "a list";
  if (IsTextOnly(node)) return fmt::format("quoted text {:?}", ScalarText(node));
  return fmt::format("{:?}", ScalarText(node));
}

std::string_view PathOrRoot(const std::string& path) {
  return path.empty() ? std::string_view("configuration") : std::string_view(path);
}

// Throws through all the nested calls, so callers need no check after it.
[[noreturn]] void Fail(const std::string& path, std::string_view what, YamlMark mark) {
  throw DecodeError{fmt::format("{}: {}{}", PathOrRoot(path), what, FormatYamlMark(mark))};
}

[[noreturn]] void FailType(fy_node* node, const std::string& path, std::string_view expected,
                           YamlMark mark) {
  Fail(path, fmt::format("expected {}, found {}", expected, DescribeNode(node)), mark);
}

// A scalar's own position, else the position of the key it belongs to.
YamlMark MarkOr(fy_node* node, YamlMark fallback) {
  const YamlMark mark = ScalarMark(node);
  return mark.line > 0 ? mark : fallback;
}

// Gives nothing for quoted text, which is how `"5"` is refused where a number is expected.
std::optional<std::string_view> PlainScalar(fy_node* node) {
  if (!fy_node_is_scalar(node) || IsTextOnly(node)) return std::nullopt;
  return ScalarText(node);
}

// Tells a wrong kind of value from a number that is too large, because the two get different
// messages.
enum class IntStatus { kValue, kNotInteger, kOutOfRange };

// Decimal, 0x hexadecimal or 0o octal, with an optional sign.
IntStatus ParseInt32(std::string_view text, int32_t* out) {
  // The sign is taken off first, so "-0x10" is read as -16. `out` is written only on success.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails at the "x". A
  // leading zero alone does not mean octal: "010" is 10.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return IntStatus::kNotInteger;
  uint64_t magnitude = 0;
  // An unsigned target accepts no sign, so a second one, as in "+-5", is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (end != text.data() + text.size()) {
    // A run of digits too long for 64 bits stops where the digits do not.
    if (ec == std::errc::result_out_of_range) return IntStatus::kOutOfRange;
    return IntStatus::kNotInteger;
  }
  if (ec == std::errc::result_out_of_range) return IntStatus::kOutOfRange;
  if (ec != std::errc()) return IntStatus::kNotInteger;
  // The negative side reaches one further: 2147483648 is refused but -2147483648 is accepted. The
  // negation below is done in 64 bits because 2^31 has no int32 form.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) return IntStatus::kOutOfRange;
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
  return IntStatus::kValue;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]? (digits [. digits?] | . digits) ([eE] [-+]? digits)?, or .inf/.nan.
bool ParseReal(std::string_view text, double* out) {
  // The shape is checked by hand before `from_chars`, which would also accept words such as "inf"
  // and "nan" without the dot.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *out = negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared with `text`, not `body`, so a signed .nan is refused while a signed .inf is accepted.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < body.size() && IsDigit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && IsDigit(body[i])) ++i, ++mantissa_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (mantissa_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const size_t exponent_start = i;
    while (i < body.size() && IsDigit(body[i])) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (i == exponent_start) return false;
  }
  if (i != body.size()) return false;
  double value = 0;
  // `from_chars` takes no plus sign, so it gets the text without the sign, which is put back at
  // the end.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // A value beyond the range of a double is refused rather than rounded.
  if (end != body.data() + body.size() || ec != std::errc()) return false;
  *out = negative ? -value : value;
  return true;
}

// Words such as "yes" and "on" are not booleans here.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// Declared ahead because records and their members decode each other in turn.
template <typename T>
void Decode(fy_node* node, const std::string& path, YamlMark where, T& out);

template <typename T>
void DecodeRecord(fy_node* node, const std::string& path, YamlMark where, T& out) {
  if (!fy_node_is_mapping(node)) FailType(node, path, "a mapping", MarkOr(node, where));
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    // A key of another kind has no text to extend the path with, so the enclosing record's path
    // and position are reported.
    if (key == nullptr || !fy_node_is_scalar(key)) Fail(path, "a key must be plain text", where);
    const std::string name(ScalarText(key));
    const YamlMark key_mark = MarkOr(key, where);
    const std::string key_path = path.empty() ? name : path + "." + name;
    bool known = false;
    // The members have different types, so `Decode` is instantiated for each and the name is
    // compared at run time. `known` stops a second match and afterwards tells whether there was
    // one.
    VisitFields(out, [&](const char* field, auto& member) {
      if (!known && name == field) {
        known = true;
        Decode(fy_node_pair_value(pair), key_path, key_mark, member);
      }
    });
    // A misspelt key therefore stops the parse instead of being ignored.
    if (!known) Fail(key_path, "unknown key", key_mark);
  }
}

template <typename T>
void Decode(fy_node* node, const std::string& path, YamlMark where, T& out) {
  // An empty value (`key:` or `key: null`) is the same as leaving the key out.
  if (IsNull(node)) {
    out = T{};
    return;
  }
  const YamlMark mark = MarkOr(node, where);
  if constexpr (ConfigRecord<T>) {
    DecodeRecord(node, path, where, out);
  } else if constexpr (IsOptional<T>::value) {
    // Null was handled above, so the optional is filled only for a real value, which is then
    // decoded in place.
    out.emplace();
    Decode(node, path, where, *out);
  } else if constexpr (IsVector<T>::value) {
    if (!fy_node_is_sequence(node)) FailType(node, path, "a list", mark);
    out.clear();
    void* iter = nullptr;
    while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
      // The size before the append is the new item's index, so the first item of "a" is reported
      // as "a[0]".
      const std::string item_path = fmt::format("{}[{}]", path, out.size());
      Decode(item, item_path, mark, out.emplace_back());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!fy_node_is_scalar(node)) FailType(node, path, "text", mark);
    // Any scalar is accepted as written, so a plain 5 gives "5". The copy frees the result from
    // the document's memory.
    out = std::string(ScalarText(node));
  } else if constexpr (std::is_same_v<T, bool>) {
    const auto plain = PlainScalar(node);
    const auto value = plain ? ParseBool(*plain) : std::nullopt;
    if (!value) FailType(node, path, "a boolean (true or false)", mark);
    out = *value;
  } else if constexpr (std::is_same_v<T, int32_t>) {
    const auto plain = PlainScalar(node);
    const IntStatus status = plain ? ParseInt32(*plain, &out) : IntStatus::kNotInteger;
    // This status comes only from `ParseInt32`, so `plain` is known to hold a value here.
    if (status == IntStatus::kOutOfRange) {
      Fail(path, fmt::format("{} is out of the 32-bit integer range", *plain), mark);
    }
    if (status != IntStatus::kValue) FailType(node, path, "a 32-bit integer", mark);
  } else if constexpr (std::is_same_v<T, double>) {
    const auto plain = PlainScalar(node);
    if (!plain || !ParseReal(*plain, &out)) FailType(node, path, "a number", mark);
  } else {
    // The condition depends on T, so it fails only when a member of an unsupported type is
    // instantiated.
    static_assert(std::is_void_v<T>, "no YAML decoding for this member type");
  }
}

}  // namespace

Result<Config> ParseConfig(std::string_view yaml_text) {
  // The document owns the nodes and must outlive the decoding. The finished `Config` keeps no
  // views into it.
  auto document = YamlDocument::Load(yaml_text);
  if (!document.ok()) return Error{document.error()};
  Config config;
  try {
    Decode(document->root(), "", YamlMark{}, config);
  } catch (const DecodeError& e) {
    // The partly filled `Config` is dropped, so the caller gets either a whole configuration or an
    // error.
    return Error{e.message};
  }
  return config;
}

}  // namespace veloria::core
