/*
 * Registers typed command-line options and parses arguments into the variables they are bound to.
 * Each registration goes through Add into one list, where the target is a variant of pointers, and
 * the visitors TypeName, DefaultText and Assign pick the behaviour for its type. Parse looks names
 * up in that list and stores values as it goes, so options must be registered first. ParseOrExit
 * wraps Parse and turns its outcome into a return or a process exit.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/panic.h"

namespace veloria {
namespace {

// Takes an optional sign, then decimal or 0x digits, and must use up the whole text: "-0x10" gives
// -16, while "12k", "0x" and "--5" give nothing. A magnitude beyond 64 bits fails in from_chars.
template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // Parse the magnitude unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (negative) {
      if (magnitude > kMax + 1) return std::nullopt;
      // The magnitude 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly.
      return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  } else {
    // "-0" is taken as 0 for an unsigned option; other negative values fail.
    if (negative && magnitude != 0) return std::nullopt;
    return magnitude;
  }
}

std::optional<double> ParseReal(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so the plus is removed here.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

struct TypeName {
  std::string_view operator()(std::string*) const { return "string"; }
  std::string_view operator()(int64_t*) const { return "int"; }
  std::string_view operator()(uint64_t*) const { return "uint64"; }
  std::string_view operator()(double*) const { return "float"; }
  std::string_view operator()(bool*) const { return "bool"; }
};

struct DefaultText {
  // The debug format quotes and escapes the string, so blanks at its ends show in the usage.
  std::string operator()(std::string* v) const { return fmt::format("{:?}", *v); }
  std::string operator()(int64_t* v) const { return fmt::format("{}", *v); }
  std::string operator()(uint64_t* v) const { return fmt::format("{}", *v); }
  std::string operator()(double* v) const { return fmt::format("{}", *v); }
  std::string operator()(bool* v) const { return *v ? "true" : "false"; }
};

// Stores `text` into the target; false when it does not spell a value of
// the option's type.
struct Assign {
  std::string_view text;
  bool operator()(std::string* v) const {
    *v = std::string(text);
    return true;
  }
  bool operator()(int64_t* v) const { return Store(v, ParseInteger<int64_t>(text)); }
  bool operator()(uint64_t* v) const { return Store(v, ParseInteger<uint64_t>(text)); }
  bool operator()(double* v) const { return Store(v, ParseReal(text)); }
  bool operator()(bool* v) const { return Store(v, ParseBool(text)); }

  template <typename T>
  static bool Store(T* target, std::optional<T> value) {
    // The target is written only after a successful parse, so a bad value leaves the earlier one
    // in place.
    if (!value) return false;
    *target = *value;
    return true;
  }
};

}  // namespace

void FlagSet::Add(std::string name, std::string help, Target target) {
  if (Find(name) != nullptr) Panicf("option -{} registered twice", name);
  // Taken now, because parsing overwrites the variable and Usage must still show the default.
  std::string default_text = std::visit(DefaultText{}, target);
  options_.push_back(Option{std::move(name), std::move(help), target, std::move(default_text)});
}

void FlagSet::String(std::string* target, std::string name, std::string help) {
  Add(std::move(name), std::move(help), target);
}
void FlagSet::Int(int64_t* target, std::string name, std::string help) {
  Add(std::move(name), std::move(help), target);
}
void FlagSet::Uint64(uint64_t* target, std::string name, std::string help) {
  Add(std::move(name), std::move(help), target);
}
void FlagSet::Double(double* target, std::string name, std::string help) {
  Add(std::move(name), std::move(help), target);
}
void FlagSet::Bool(bool* target, std::string name, std::string help) {
  Add(std::move(name), std::move(help), target);
}

// The pointer stays valid only until the next Add, which may move the vector's elements.
FlagSet::Option* FlagSet::Find(std::string_view name) {
  for (auto& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  auto fail = [](std::string message) { return ParseResult{Outcome::kError, std::move(message)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      if (i + 1 < args.size()) return fail(fmt::format("unexpected argument {:?}", args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      return fail(fmt::format(
          "unexpected argument {:?} (options are written -name value or -name=value)", arg));
    }
    // One or two dashes are removed; what then starts with a dash or "=" is refused, so "---x" and
    // "-=1" are syntax errors.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad option syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    std::string_view name = body;
    // Only the first "=" splits: "-job=a=b" sets job to "a=b", and "-job=" gives an empty value,
    // not a missing one.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    Option* option = Find(name);
    if (option == nullptr) {
      // Reached only when no such option is registered, so a program can define its own "h" or
      // "help".
      if (name == "h" || name == "help") return ParseResult{Outcome::kHelp, {}};
      return fail(fmt::format("option provided but not defined: -{}", name));
    }
    if (!value) {
      if (std::holds_alternative<bool*>(option->target)) {
        *std::get<bool*>(option->target) = true;
        continue;
      }
      if (i + 1 >= args.size()) return fail(fmt::format("option needs an argument: -{}", name));
      // The next argument is taken whatever it looks like, so "-n -5" passes "-5" to n; the
      // increment keeps the loop from reading it as an option.
      value = args[++i];
    }
    if (!std::visit(Assign{*value}, option->target)) {
      return fail(fmt::format("invalid value {:?} for {} option -{}", *value,
                              std::visit(TypeName{}, option->target), name));
    }
  }
  return {};
}

std::string FlagSet::Usage() const {
  // Sorts pointers so that this const method leaves the registration order alone.
  std::vector<const Option*> sorted;
  for (const auto& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string text = fmt::format("Usage of {}:\n", program_);
  for (const Option* option : sorted) {
    text += fmt::format("  -{} {}\n        {} (default {})\n", option->name,
                        std::visit(TypeName{}, option->target), option->help,
                        option->default_text);
  }
  return text;
}

void FlagSet::ParseOrExit(int argc, char** argv) {
  // Skips the program path; with argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  ParseResult result = Parse(args);
  switch (result.outcome) {
    case Outcome::kOk:
      return;
    case Outcome::kHelp: {
      const std::string usage = Usage();
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      std::fflush(stdout);
      std::exit(0);
    }
    case Outcome::kError: {
      const std::string text = result.error + "\n" + Usage();
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      std::exit(2);
    }
  }
}

}  // namespace veloria
