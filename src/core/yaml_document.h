#ifndef VELORIA_CORE_YAML_DOCUMENT_H_
#define VELORIA_CORE_YAML_DOCUMENT_H_

// One YAML document parsed by libfyaml, kept alive for reading its nodes.
// Loading is strict: a syntax error, a key given twice in a mapping or a
// second document in the text is an error whose message carries the line and
// column and, when the position is a mapping key, the path of that key
// (e.g. "control.step.total").

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

struct fy_node;

namespace veloria::core {

// 1-based; 0 when unknown.
struct YamlMark {
  int line = 0;
  int column = 0;
};

// " (line L, column C)", or "" when the mark is unknown.
std::string FormatYamlMark(YamlMark mark);

// Where a scalar node starts; {} for collections and unknown nodes.
YamlMark ScalarMark(fy_node* node);

class YamlDocument {
 public:
  static Result<YamlDocument> Load(std::string_view text);

  YamlDocument(YamlDocument&&) noexcept;
  YamlDocument& operator=(YamlDocument&&) noexcept;
  ~YamlDocument();

  // Null when the text holds no document (empty, or only comments).
  fy_node* root() const;

 private:
  struct Parsed;
  explicit YamlDocument(std::unique_ptr<Parsed> parsed);

  std::unique_ptr<Parsed> parsed_;
};

}  // namespace veloria::core

#endif  // VELORIA_CORE_YAML_DOCUMENT_H_
