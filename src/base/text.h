#ifndef VELORIA_BASE_TEXT_H_
#define VELORIA_BASE_TEXT_H_

// Small text helpers for protocol and command-line text: ASCII case folding
// (header names, schemes, media types), HTTP's optional blanks and
// separated lists.

#include <string>
#include <string_view>
#include <vector>

namespace veloria {

void LowerAscii(std::string& text);
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

// Without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view text);

// The items between the separators, as written: "a,,b" gives "a", "" and
// "b"; an empty text gives one empty item.
std::vector<std::string_view> SplitList(std::string_view list, char separator);

}  // namespace veloria

#endif  // VELORIA_BASE_TEXT_H_
