#ifndef VELORIA_BASE_FLAGS_H_
#define VELORIA_BASE_FLAGS_H_

// Command-line options in the single-dash style:
//
//   -name value    -name=value    -flag (a boolean alone means true)
//
// A double dash ("--name") is read the same way, and "--" alone ends the
// options. Every option is bound to a variable whose current value is its
// default; parsing overwrites the variables of the options given.
//
//   FlagSet flags("veloria");
//   std::string job = "job0";
//   flags.String(&job, "job", "the name of the whole simulation task");
//   flags.ParseOrExit(argc, argv);
//
// Positional arguments are refused: with booleans taking their value only
// after "=", "-flag false" would otherwise silently leave "false" unread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veloria {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // The target must outlive the set; its value now is the default. A name
  // registered twice is a programming error and stops the process.
  void String(std::string* target, std::string name, std::string help);
  void Int(int64_t* target, std::string name, std::string help);
  void Uint64(uint64_t* target, std::string name, std::string help);
  void Double(double* target, std::string name, std::string help);
  void Bool(bool* target, std::string name, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;  // for kError: what is wrong, naming the option
  };
  // `args` are the arguments after the program path. Options given before
  // an error keep the values they were given.
  ParseResult Parse(std::span<const std::string> args);

  // Every option, sorted by name, with its type, default and help text.
  std::string Usage() const;

  // Parses argv[1..]. "-h" (or "-help") prints the usage to standard output
  // and exits with 0; an error prints itself and the usage to standard error
  // and exits with 2.
  void ParseOrExit(int argc, char** argv);

 private:
  using Target = std::variant<std::string*, int64_t*, uint64_t*, double*, bool*>;
  struct Option {
    std::string name;
    std::string help;
    Target target;
    std::string default_text;
  };

  void Add(std::string name, std::string help, Target target);
  Option* Find(std::string_view name);

  std::string program_;
  std::vector<Option> options_;
};

}  // namespace veloria

#endif  // VELORIA_BASE_FLAGS_H_
