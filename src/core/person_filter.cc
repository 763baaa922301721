/*
 * Cuts the population down in a fixed order: wanted ids first, then the person limit, then a
 * single pass that refuses duplicates and trims schedules. The order matters, because the limit
 * counts only persons that matched the id list, and duplicates beyond the limit go unnoticed. On
 * an error from the last pass the list has already been narrowed.
 */
#include "core/person_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"

namespace veloria::core {

Result<std::vector<uint32_t>> ParsePersonIds(std::string_view text) {
  std::vector<uint32_t> ids;
  for (std::string_view piece : SplitList(text, ',')) {
    uint32_t id = 0;
    // from_chars also takes a leading '-' for unsigned types on some
    // libraries; demanding a digit first keeps the rule exact.
    bool digits = !piece.empty() && piece[0] >= '0' && piece[0] <= '9';
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    // Each test catches a different input: an empty piece or "-1" has no leading digit,
    // "4294967296" is out of range, and "12a" stops before the end of the piece.
    if (!digits || error != std::errc() || end != piece.data() + piece.size()) {
      return Error{fmt::format("invalid person id in input.person_ids {}", piece)};
    }
    ids.push_back(id);
  }
  return ids;
}

Result<void> FilterPersons(const InputOptions& options, city::person::v2::Persons* persons) {
  auto* list = persons->mutable_persons();
  if (!options.person_ids.empty()) {
    Result<std::vector<uint32_t>> ids = ParsePersonIds(options.person_ids);
    if (!ids.ok()) return Error{ids.error()};
    // Held as 64-bit numbers so that a large id such as 4294967295 does not turn into -1 and match
    // the wrong person.
    std::unordered_set<int64_t> wanted(ids->begin(), ids->end());
    // Persons 5, 2, 9 with "9,5" become 5, 9, 2 and the last is cut off; the order of the option
    // text plays no part.
    auto kept = std::stable_partition(list->begin(), list->end(),
                                      [&](const auto& person) { return wanted.count(person.id()) > 0; });
    list->DeleteSubrange(static_cast<int>(kept - list->begin()), static_cast<int>(list->end() - kept));
  }
  if (list->empty())
    Logger("input").Error("no valid persons to simulate, may be class=agent rather than class=person");
  if (options.person_limit > 0 && list->size() > options.person_limit) {
    // The size test above proves the limit is smaller than an int, so the narrowing casts lose
    // nothing.
    list->DeleteSubrange(static_cast<int>(options.person_limit),
                         list->size() - static_cast<int>(options.person_limit));
  }
  std::unordered_set<int32_t> seen;
  seen.reserve(list->size());
  for (auto& person : *list) {
    if (!seen.insert(person.id()).second) {
      return Error{fmt::format("persons have duplicated ids {}, please check data", person.id())};
    }
    if (options.schedule_limit > 0 && person.schedules_size() > options.schedule_limit) {
      auto* schedules = person.mutable_schedules();
      int limit = static_cast<int>(options.schedule_limit);
      schedules->DeleteSubrange(limit, schedules->size() - limit);
    }
  }
  return {};
}

}  // namespace veloria::core
