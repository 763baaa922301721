/*
 * Folds, compares, trims and splits text byte by byte. Case folding touches the ASCII letters
 * only, so other bytes pass unchanged and the locale plays no part. Trimmed and split results are
 * views into the caller's text and must not outlive it.
 */
#include "base/text.h"

#include <algorithm>

namespace veloria {
namespace {

char LowerOf(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperOf(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void LowerAscii(std::string& text) {
  for (char& c : text) c = LowerOf(c);
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  LowerAscii(out);
  return out;
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperOf(c);
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return LowerOf(x) == LowerOf(y); });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> SplitList(std::string_view list, char separator) {
  std::vector<std::string_view> items;
  for (;;) {
    const size_t at = list.find(separator);
    // Without a further separator `at` is npos and substr takes the whole rest, so "a," gives "a"
    // and then an empty last item.
    items.push_back(list.substr(0, at));
    if (at == std::string_view::npos) return items;
    list.remove_prefix(at + 1);
  }
}

}  // namespace veloria
