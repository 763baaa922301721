#ifndef VELORIA_BASE_PANIC_H_
#define VELORIA_BASE_PANIC_H_

#include <string_view>

#include <fmt/format.h>

namespace veloria {

// Stops the process for a broken invariant or a programming error: the message
// goes to standard error as one whole line, then the process aborts. Only for
// faults that must not be survived; input errors are returned as results.
[[noreturn]] void Panic(std::string_view message);

template <typename... Args>
[[noreturn]] void Panicf(fmt::format_string<Args...> format, Args&&... args) {
  Panic(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace veloria

#endif  // VELORIA_BASE_PANIC_H_
