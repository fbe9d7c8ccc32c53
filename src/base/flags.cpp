// The flag parser: one argument at a time from the front, with the error texts operators
// of single-dash flag parsers already know.
#include "base/flags.h"

#include "base/text.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

namespace harbinet::base {

const Error ErrHelp("flag: help requested");

namespace {

// Boolean spellings accepted after `-flag=`.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// A help text may name its value in back quotes ("a `path` to read"): the name is shown
// after the flag and the quotes are dropped from the help text.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, bool isBool) {
  if (size_t open = usage.find('`'); open != std::string::npos) {
    if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, text};
    }
  }
  return {isBool ? "" : "string", usage};
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::define(Flag flag) {
  if (formal_.contains(flag.name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag.name.c_str());
    std::abort();
  }
  std::string key = flag.name;
  formal_.emplace(std::move(key), std::move(flag));
}

void FlagSet::string_var(std::string* target, std::string name, std::string value,
                         std::string usage) {
  *target = value;
  define(Flag{std::move(name), std::move(usage), std::move(value), target});
}

void FlagSet::bool_var(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  define(Flag{std::move(name), std::move(usage), value ? "true" : "false", target});
}

Status FlagSet::parse(std::span<const std::string> arguments) {
  std::span<const std::string> rest = arguments;
  for (;;) {
    Result<bool> more = parseOne(rest);
    if (!more) {
      args_.assign(rest.begin(), rest.end());
      return fail(more.error());
    }
    if (!*more) break;
  }
  args_.assign(rest.begin(), rest.end());
  return {};
}

Result<bool> FlagSet::parseOne(std::span<const std::string>& rest) {
  if (rest.empty()) return false;
  const std::string& s = rest.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      rest = rest.subspan(1);
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail("bad flag syntax: " + s);
  }
  rest = rest.subspan(1);

  bool hasValue = false;
  std::string_view value;
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") return fail(ErrHelp);
    return fail("flag provided but not defined: -" + std::string(name));
  }
  Flag& flag = it->second;

  if (bool** target = std::get_if<bool*>(&flag.target)) {
    // A Boolean flag never takes the next argument, so "-b false" leaves "false" as
    // the first non-flag argument.
    if (!hasValue) {
      **target = true;
    } else if (std::optional<bool> v = parseBool(value)) {
      **target = *v;
    } else {
      return fail("invalid boolean value " + quote(value) + " for -" + flag.name + ": parse error");
    }
  } else {
    if (!hasValue) {
      if (rest.empty()) return fail("flag needs an argument: -" + flag.name);
      value = rest.front();
      rest = rest.subspan(1);
    }
    *std::get<std::string*>(flag.target) = std::string(value);
  }
  actual_.insert(flag.name);
  return true;
}

void FlagSet::visit(const std::function<void(std::string_view name)>& fn) const {
  for (const std::string& name : actual_) fn(name);
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    const bool isBool = std::holds_alternative<bool*>(flag.target);
    auto [valueName, text] = unquoteUsage(flag.usage, isBool);
    std::string line = "  -" + name;
    if (!valueName.empty()) line += " " + valueName;
    // One-letter Boolean flags are common enough to keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(text, "\n", "\n    \t");
    if (isBool && flag.defValue == "true") {
      line += " (default true)";
    } else if (!isBool && !flag.defValue.empty()) {
      line += " (default " + quote(flag.defValue) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::usage() const { return "Usage of " + name_ + ":\n" + defaults(); }

}  // namespace harbinet::base
