// A small command-line flag parser with the conventions of single-dash flag parsers:
// `-name` or `--name`, `-name=value`, `-name value` for text flags, a bare Boolean flag
// means true. Parsing stops at the first argument that is not a flag, at a lone "-",
// and after "--"; what is left is available from args(). A repeated flag keeps its last
// value.
//
//   base::FlagSet fs("harbinet-runner");
//   std::string config;
//   bool verbose = false;
//   fs.string_var(&config, "config", "", "Path to config YAML file");
//   fs.bool_var(&verbose, "verbose", false, "Verbose operator output");
//   if (auto st = fs.parse(args); !st) {
//     if (base::is(st.error(), base::ErrHelp)) { print(fs.usage()); return 0; }
//     print(st.error().message() + "\n" + fs.usage());
//     return 2;
//   }
//
// Parse errors are returned, never printed: the caller decides where the message and
// the usage listing go.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace harbinet::base {

// Returned by FlagSet::parse when -h, -help (or --h, --help) is given and no flag of that
// name is defined. Compare with base::is.
extern const Error ErrHelp;

class FlagSet {
 public:
  // `name` is the program name shown in the usage listing.
  explicit FlagSet(std::string name);

  // Defines a text flag whose value is written to *target, which must outlive the
  // FlagSet; *target is set to `value` now. Defining a name twice is a programming error
  // and aborts.
  void string_var(std::string* target, std::string name, std::string value, std::string usage);
  // Defines a Boolean flag, as string_var.
  void bool_var(bool* target, std::string name, bool value, std::string usage);

  // Parses the arguments (without the program name) into the defined targets. Fails
  // with the parser's message ("flag provided but not defined: -x", ...) or ErrHelp.
  [[nodiscard]] Status parse(std::span<const std::string> arguments);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& args() const { return args_; }

  // Calls fn with the name of every flag set on the command line, whatever its value,
  // in ascending name order.
  void visit(const std::function<void(std::string_view name)>& fn) const;
  // Whether the named flag was set on the command line.
  bool was_set(std::string_view name) const { return actual_.contains(name); }

  // One entry per defined flag in ascending name order: "  -name type", then the help
  // text on the same line after a tab for one-letter Boolean flags, else on the next
  // line after four spaces and a tab; non-zero defaults follow the help text.
  std::string defaults() const;
  // "Usage of <name>:\n" followed by defaults().
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;  // the default as text: "" or "true"/"false" for Booleans
    std::variant<std::string*, bool*> target;
  };

  void define(Flag flag);
  // Parses one flag from the front of `rest`; returns false when parsing should stop.
  [[nodiscard]] Result<bool> parseOne(std::span<const std::string>& rest);

  std::string name_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
};

}  // namespace harbinet::base
