// fake-gh's flag parser, --jq paths and scenario defaults.
#include <algorithm>
#include <cctype>

#include "sandbox/bare_repo.h"
#include "sandbox/fake_gh/fake_gh.h"

namespace harbinet::fake_gh {

// These helpers turn command-line text and scenario settings into values the commands use. The
// repository name and remote come from the scenario when it has them, and otherwise from the
// checkout's git configuration, with the name cut out of the remote. The flag parser and the path
// walker report bad input through their results, as a usage text or a failed Reply.
std::string Invocation::repo() const {
  if (scenario.contains("repo")) return scenario["repo"].get<std::string>();
  // The last two parts of the remote's path, ".git" dropped.
  std::string r = remote();
  if (r.ends_with(".git")) r.resize(r.size() - 4);
  size_t last = r.find_last_of("/:");
  if (last == std::string::npos) return r;
  size_t before = r.find_last_of("/:", last - 1);
  return before == std::string::npos ? r : r.substr(before + 1);
}

std::string Invocation::host() const { return scenario.value("host", "github.com"); }

std::string Invocation::defaultBranch() const { return scenario.value("default_branch", "main"); }

std::string Invocation::remote() const {
  if (scenario.contains("remote")) return scenario["remote"].get<std::string>();
  bare::GitResult url = bare::runGit(cwd, {"config", "--get", "remote.origin.url"});
  // git ends the value with a newline, which would otherwise hide the ".git" suffix from repo().
  std::string out = url.out;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

std::string Invocation::prURL(int number) const {
  return "https://" + host() + "/" + repo() + "/pull/" + std::to_string(number);
}

std::optional<Flags> parseFlags(const std::vector<std::string>& args, size_t from,
                                const std::vector<std::string>& valueFlags,
                                const std::vector<std::string>& boolFlags, const std::string& use,
                                std::string* usage) {
  // Writes through usage without a check, so callers must pass a valid pointer.
  auto usageError = [&](const std::string& what) {
    *usage = what + "\n\nUsage:  " + use + " [flags]\n\n";
    return std::nullopt;
  };
  Flags f;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      f.positional.insert(f.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!a.starts_with("--") || a.size() == 2) {
      // A lone "-" is kept as a positional argument; "-R" is an error.
      if (a.size() > 1 && a[0] == '-') return usageError("unknown shorthand flag: " + a);
      f.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    // Splits at the first '=' only: "--title=a=b" gives the name "title" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (std::ranges::find(valueFlags, name) != valueFlags.end()) {
      if (!value) {
        if (i + 1 >= args.size()) return usageError("flag needs an argument: --" + name);
        // Takes the next argument whatever it looks like, even one that starts with "--".
        value = args[++i];
      }
      // A repeated flag keeps its last value.
      f.values[name] = *value;
    } else if (std::ranges::find(boolFlags, name) != boolFlags.end()) {
      if (value && *value != "true" && *value != "false") {
        return usageError("invalid argument \"" + *value + "\" for \"--" + name + "\" flag");
      }
      // Stored as text, which Flags::on() compares with "false".
      f.values[name] = value.value_or("true");
    } else {
      return usageError("unknown flag: --" + name);
    }
  }
  return f;
}

// Walks a pointer down the value without copying. For ".[0].url" on [{"url":"u"}], the dots are
// skipped, [0] picks the object and url picks "u".
Reply applyJq(const json& value, const std::string& expr) {
  const json* at = &value;
  // A missing step points here, and every later step then stays null instead of failing.
  static const json null;
  size_t i = 0;
  if (expr.empty() || expr[0] != '.') return fail("fake gh: unsupported --jq " + expr + "\n");
  while (i < expr.size()) {
    if (expr[i] == '.') {
      ++i;
      continue;
    }
    if (expr[i] == '[') {
      size_t close = expr.find(']', i);
      if (close == std::string::npos) return fail("fake gh: unsupported --jq " + expr + "\n");
      size_t index = std::stoul(expr.substr(i + 1, close - i - 1));
      at = at->is_array() && index < at->size() ? &(*at)[index] : &null;
      i = close + 1;
      continue;
    }
    size_t end = expr.find_first_of(".[", i);
    std::string key = expr.substr(i, end == std::string::npos ? std::string::npos : end - i);
    at = at->is_object() && at->contains(key) ? &(*at)[key] : &null;
    i = end == std::string::npos ? expr.size() : end;
  }
  // gh prints strings raw and null as an empty line.
  if (at->is_null()) return {.out = "\n"};
  if (at->is_string()) return {.out = at->get<std::string>() + "\n"};
  return {.out = at->dump() + "\n"};
}

}  // namespace harbinet::fake_gh
