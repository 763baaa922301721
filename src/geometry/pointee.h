#ifndef VELORIA_GEOMETRY_POINTEE_H_
#define VELORIA_GEOMETRY_POINTEE_H_

#include <type_traits>

namespace veloria::container {

// The containers hold their elements either by value or, as the simulator
// does, by pointer to an object owned elsewhere. `Pointee` gives the object
// in both cases so the containers can call its methods uniformly.
template <typename T>
constexpr decltype(auto) Pointee(T& element) {
  if constexpr (std::is_pointer_v<T>) {
    return *element;
  } else {
    return (element);
  }
}

}  // namespace veloria::container

#endif  // VELORIA_GEOMETRY_POINTEE_H_
