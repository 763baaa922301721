#ifndef VELORIA_MAP_ENTITY_STORE_H_
#define VELORIA_MAP_ENTITY_STORE_H_

// Contiguous, address-stable storage for the entities of one manager, built
// in parallel from the map records and indexed by id.
//
// Entities hold each other by plain pointers and own mutexes, so they are
// neither copied nor moved: `Build` constructs each one in place in one
// block, in record order, and the block lives until the next `Build` (the
// next day) or the manager's end. A second entity with an id already seen is
// a map error the caller decides on (`Build` reports the first such id).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <unordered_map>
#include <utility>

#include "base/parallel.h"
#include "base/result.h"

namespace veloria::map {

template <typename T>
class EntityStore {
 public:
  EntityStore() = default;
  EntityStore(const EntityStore&) = delete;
  EntityStore& operator=(const EntityStore&) = delete;
  ~EntityStore() { Clear(); }

  // Constructs entity i as make(records[i], slot) for every record, in
  // parallel, then indexes them by `id_of`(entity). Returns the first
  // duplicate id, if any (the later entity then wins the index).
  template <typename Records, typename Make, typename IdOf>
  std::optional<int32_t> Build(const Records& records, Make&& make, IdOf&& id_of) {
    Clear();
    const size_t n = static_cast<size_t>(records.size());
    if (n > 0) {
      storage_.reset(
          static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)})));
    }
    ParallelFor(std::views::iota(size_t{0}, n),
                [&](size_t i) { make(records[static_cast<int>(i)], storage_.get() + i); });
    size_ = n;
    std::optional<int32_t> duplicate;
    index_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      T* entity = storage_.get() + i;
      auto [it, inserted] = index_.try_emplace(id_of(*entity), entity);
      if (!inserted) {
        if (!duplicate) duplicate = it->first;
        it->second = entity;
      }
    }
    return duplicate;
  }

  void Clear() {
    for (size_t i = size_; i > 0; --i) storage_.get()[i - 1].~T();
    size_ = 0;
    storage_.reset();
    index_.clear();
  }

  T* Find(int32_t id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
  }

  size_t size() const { return size_; }
  T& operator[](size_t i) const { return storage_.get()[i]; }
  std::span<T> all() const { return {storage_.get(), size_}; }
  T* begin() const { return storage_.get(); }
  T* end() const { return storage_.get() + size_; }

 private:
  struct Free {
    void operator()(T* p) const { ::operator delete(p, std::align_val_t{alignof(T)}); }
  };

  std::unique_ptr<T, Free> storage_;
  size_t size_ = 0;
  std::unordered_map<int32_t, T*> index_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_ENTITY_STORE_H_
