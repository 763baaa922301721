/*
 * Wraps libfyaml so that a text becomes either a node tree or one readable error.
 * YamlDocument::Load builds a Parsed, which owns the text, the parser and the tree together, loads
 * one document and then asks for a second to prove there is none. The Parser collects diagnostics;
 * FirstError picks the one to report, and DescribeError parses the text once more to name the key
 * at that position. Nodes from root() live only as long as the YamlDocument.
 */
#include "core/yaml_document.h"

#include <libfyaml.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

namespace veloria::core {
namespace {

struct Diagnostic {
  std::string message;
  YamlMark mark;
};

void DiscardOutput(fy_diag*, void*, const char*, size_t) {}

// A parser whose diagnostics are collected instead of printed.
struct Parser {
  fy_diag* diag = nullptr;
  fy_parser* parser = nullptr;

  Parser(std::string_view text, unsigned extra_flags) {
    fy_diag_cfg diag_cfg;
    fy_diag_cfg_default(&diag_cfg);
    diag_cfg.fp = nullptr;
    diag_cfg.output_fn = DiscardOutput;
    diag_cfg.colorize = false;
    diag = fy_diag_create(&diag_cfg);
    if (diag != nullptr) fy_diag_set_collect_errors(diag, true);
    fy_parse_cfg cfg{};
    // Duplicate keys are rejected unless a caller adds
    // FYPCF_ALLOW_DUPLICATE_KEYS to `extra_flags`.
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | extra_flags);
    cfg.diag = diag;
    parser = fy_parser_create(&cfg);
    if (parser != nullptr) fy_parser_set_string(parser, text.data(), text.size());
  }
  ~Parser() {
    if (parser != nullptr) fy_parser_destroy(parser);
    if (diag != nullptr) fy_diag_destroy(diag);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  std::optional<Diagnostic> FirstError() {
    if (diag == nullptr) return Diagnostic{"cannot create the YAML diagnostics", {}};
    void* iter = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
      // Skips collected entries below error rank, such as warnings.
      if (e->type >= FYET_ERROR) {
        return Diagnostic{e->msg != nullptr ? e->msg : "YAML error", {e->line, e->column}};
      }
    }
    if (fy_diag_got_error(diag)) return Diagnostic{"YAML error", {}};
    return std::nullopt;
  }
};

YamlMark TokenMark(fy_token* token) {
  if (token == nullptr) return {};
  const fy_mark* mark = fy_token_start_mark(token);
  if (mark == nullptr) return {};
  return {mark->line + 1, mark->column + 1};
}

// The path of the mapping key that starts at `mark`, searched below `node`.
std::optional<std::string> FindKeyPath(fy_node* node, YamlMark mark, const std::string& prefix) {
  // For a key b inside the first item of a list under a, the prefix grows from "" to "a", then
  // "a[0]", and the result is "a[0].b".
  if (node == nullptr) return std::nullopt;
  if (fy_node_is_mapping(node)) {
    void* iter = nullptr;
    while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
      fy_node* key = fy_node_pair_key(pair);
      std::string name;
      if (key != nullptr && fy_node_is_scalar(key)) {
        size_t length = 0;
        const char* text = fy_node_get_scalar(key, &length);
        name.assign(text != nullptr ? text : "", length);
      }
      std::string path = prefix.empty() ? name : prefix + "." + name;
      const YamlMark key_mark = ScalarMark(key);
      if (key_mark.line == mark.line && key_mark.column == mark.column) return path;
      if (auto found = FindKeyPath(fy_node_pair_value(pair), mark, path)) return found;
    }
  } else if (fy_node_is_sequence(node)) {
    void* iter = nullptr;
    int index = 0;
    while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
      if (auto found = FindKeyPath(item, mark, fmt::format("{}[{}]", prefix, index++)))
        return found;
    }
  }
  return std::nullopt;
}

// libfyaml names the position of a duplicate key but not its path; the text
// is parsed again with duplicates allowed to find the key in the tree.
std::string DescribeError(std::string_view text, const Diagnostic& error) {
  std::optional<std::string> path;
  if (error.mark.line > 0) {
    Parser lenient(text, FYPCF_ALLOW_DUPLICATE_KEYS);
    if (lenient.parser != nullptr) {
      if (fy_document* doc = fy_parse_load_document(lenient.parser)) {
        path = FindKeyPath(fy_document_root(doc), error.mark, "");
        fy_parse_document_destroy(lenient.parser, doc);
      }
    }
  }
  if (path) return fmt::format("{}: {}{}", *path, error.message, FormatYamlMark(error.mark));
  return fmt::format("{}{}", error.message, FormatYamlMark(error.mark));
}

}  // namespace

std::string FormatYamlMark(YamlMark mark) {
  if (mark.line <= 0) return "";
  return fmt::format(" (line {}, column {})", mark.line, mark.column);
}

YamlMark ScalarMark(fy_node* node) {
  if (node == nullptr || !fy_node_is_scalar(node)) return {};
  return TokenMark(fy_node_get_scalar_token(node));
}

struct YamlDocument::Parsed {
  // The parser reads the text in place, so the document keeps its own copy.
  std::string text;
  // Member order matters: text is built before the parser that points into it and destroyed after
  // it.
  Parser parser;
  fy_document* doc = nullptr;

  explicit Parsed(std::string_view source) : text(source), parser(text, FYPCF_RESOLVE_DOCUMENT) {}
  ~Parsed() {
    // Runs before the members are destroyed, while the parser the document belongs to still
    // exists.
    if (doc != nullptr) fy_parse_document_destroy(parser.parser, doc);
  }
};

Result<YamlDocument> YamlDocument::Load(std::string_view text) {
  // Kept on the heap so that moving a YamlDocument leaves the text where the parser points; the
  // characters of a moved short string could change address.
  auto parsed = std::make_unique<Parsed>(text);
  if (parsed->parser.parser == nullptr) return Error{"cannot create the YAML parser"};
  parsed->doc = fy_parse_load_document(parsed->parser.parser);
  // Checked before doc, because a null doc alone is no error: an empty text gives one too.
  if (auto error = parsed->parser.FirstError()) return Error{DescribeError(text, *error)};
  if (parsed->doc != nullptr) {
    if (fy_document* next = fy_parse_load_document(parsed->parser.parser)) {
      // Filled in before next is destroyed, since the state it is read from belongs to next.
      YamlMark mark;
      if (fy_document_state* state = fy_document_get_document_state(next)) {
        if (const fy_mark* start = fy_document_state_start_mark(state)) {
          mark = {start->line + 1, start->column + 1};
        }
      }
      fy_parse_document_destroy(parsed->parser.parser, next);
      return Error{"more than one YAML document" + FormatYamlMark(mark)};
    }
    // The second load also gives null when the text after the first document is broken, so the
    // errors are checked again.
    if (auto error = parsed->parser.FirstError()) return Error{DescribeError(text, *error)};
  }
  return YamlDocument(std::move(parsed));
}

YamlDocument::YamlDocument(std::unique_ptr<Parsed> parsed) : parsed_(std::move(parsed)) {}
// Defaulted here, where Parsed is complete, as unique_ptr needs that to delete it.
YamlDocument::YamlDocument(YamlDocument&&) noexcept = default;
YamlDocument& YamlDocument::operator=(YamlDocument&&) noexcept = default;
YamlDocument::~YamlDocument() = default;

fy_node* YamlDocument::root() const {
  // parsed_ is null after a move, so root() may not be called on a moved-from object.
  return parsed_->doc != nullptr ? fy_document_root(parsed_->doc) : nullptr;
}

}  // namespace veloria::core
