#ifndef VELORIA_MAP_ID_LOOKUP_H_
#define VELORIA_MAP_ID_LOOKUP_H_

// Looking up several entities by id at once, as the services do: the
// entities found in the order of the ids, and the ids not found in theirs.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veloria::map {

template <typename T>
struct FoundEntities {
  std::vector<T*> found;
  std::vector<int32_t> missing;
};

// `find`(id) returns the entity or null.
template <typename T, typename Ids, typename FindFn>
FoundEntities<T> FindAll(const Ids& ids, FindFn&& find) {
  FoundEntities<T> result;
  result.found.reserve(ids.size());
  for (int32_t id : ids) {
    if (T* entity = find(id)) {
      result.found.push_back(entity);
    } else {
      result.missing.push_back(id);
    }
  }
  return result;
}

// "[7 9]": ids in square brackets separated by single blanks.
inline std::string FormatIdList(const std::vector<int32_t>& ids) {
  return fmt::format("[{}]", fmt::join(ids, " "));
}

}  // namespace veloria::map

#endif  // VELORIA_MAP_ID_LOOKUP_H_
