#ifndef VELORIA_BASE_RESULT_H_
#define VELORIA_BASE_RESULT_H_

// `Result<T>` is what a function that can fail on its input returns: either
// the value or a message saying what is wrong. A failure is built from
// `Error{"..."}`, which converts to a `Result` of any type:
//
//   Result<Config> Parse(std::string_view text) {
//     if (text.empty()) return Error{"empty text"};
//     return Config{...};
//   }
//
// Reading the value of a failed result (or the error of a good one) is a
// programming error and stops the process.

#include <string>
#include <utility>
#include <variant>

#include "base/panic.h"

namespace veloria {

struct Error {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& {
    if (!ok()) Panic("value of a failed result: " + error());
    return std::get<0>(state_);
  }
  T& value() & {
    if (!ok()) Panic("value of a failed result: " + error());
    return std::get<0>(state_);
  }
  T&& value() && { return std::move(value()); }

  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  const std::string& error() const {
    if (ok()) Panic("error of a good result");
    return std::get<1>(state_).message;
  }

 private:
  std::variant<T, Error> state_;
};

// For operations that give nothing back but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }

  const std::string& error() const {
    if (ok()) Panic("error of a good result");
    return error_;
  }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace veloria

#endif  // VELORIA_BASE_RESULT_H_
