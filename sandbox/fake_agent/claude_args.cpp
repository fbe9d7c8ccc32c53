// Option parsing in the manner of the real program's parser, and its refusals.
#include "sandbox/fake_agent/claude_args.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

namespace harbinet::fake_agent {

namespace {

// Turns the argument vector of a `claude` run into a ClaudeArgs and then judges it.
// parseClaudeArgs looks each option up in a table built once, whose setters write into the struct
// through member pointers, so another option of an existing kind needs just a table entry.
// checkClaudeArgs then reads the filled struct, the files it names and the environment, and
// returns the first refusal it meets. Both return nullopt for a command line that passes. The
// parser has to run first, and what it stored before a refusal stays in the struct for the caller.
enum class Kind { kSwitch, kValue, kValues };

// One row of the option table. The map key is the spelling on the command line, so two spellings
// of one option are two rows.
struct OptionDef {
  Kind kind;
  std::string usage;  // as the real parser names it in "argument missing"
  // Receives the value text and stores it; a switch is passed an empty string and ignores it.
  std::function<void(ClaudeArgs&, const std::string&)> set;
};

// The lambda fills the table on the first call. The map is not changed afterwards, so pointers to
// its entries stay valid, which parseClaudeArgs relies on when it keeps one between arguments.
const std::map<std::string, OptionDef>& options() {
  static const std::map<std::string, OptionDef> table = [] {
    std::map<std::string, OptionDef> t;
    auto flag = [&t](std::initializer_list<std::string> names, bool ClaudeArgs::*m) {
      for (const auto& n : names) {
        t[n] = {Kind::kSwitch, n, [m](ClaudeArgs& a, const std::string&) { a.*m = true; }};
      }
    };
    // A repeated option overwrites the earlier value, so the last one given wins.
    auto value = [&t](const std::string& n, const std::string& usage, std::string ClaudeArgs::*m) {
      t[n] = {Kind::kValue, usage, [m](ClaudeArgs& a, const std::string& v) { a.*m = v; }};
    };
    // Unlike value, this keeps "not given" apart from "given as an empty text": an empty
    // --json-schema is still checked, and refused because it does not parse.
    auto optional = [&t](const std::string& n, const std::string& usage,
                         std::optional<std::string> ClaudeArgs::*m) {
      t[n] = {Kind::kValue, usage, [m](ClaudeArgs& a, const std::string& v) { a.*m = v; }};
    };
    // The setter is called once per value and appends, so values of a repeated option add up in
    // the order given.
    auto values = [&t](const std::string& n, const std::string& usage,
                       std::vector<std::string> ClaudeArgs::*m) {
      t[n] = {Kind::kValues, usage,
              [m](ClaudeArgs& a, const std::string& v) { (a.*m).push_back(v); }};
    };
    flag({"-p", "--print"}, &ClaudeArgs::print);
    flag({"--verbose"}, &ClaudeArgs::verbose);
    flag({"--strict-mcp-config"}, &ClaudeArgs::strictMcpConfig);
    flag({"--dangerously-skip-permissions"}, &ClaudeArgs::skipPermissions);
    value("--output-format", "--output-format <format>", &ClaudeArgs::outputFormat);
    value("--model", "--model <model>", &ClaudeArgs::model);
    value("--system-prompt", "--system-prompt <prompt>", &ClaudeArgs::systemPrompt);
    value("--permission-mode", "--permission-mode <mode>", &ClaudeArgs::permissionMode);
    value("--resume", "-r, --resume [value]", &ClaudeArgs::resume);
    // Both spellings share one field and one usage text, so a missing argument reads the same for
    // either.
    value("-r", "-r, --resume [value]", &ClaudeArgs::resume);
    optional("--max-budget-usd", "--max-budget-usd <amount>", &ClaudeArgs::maxBudgetUSD);
    optional("--json-schema", "--json-schema <schema>", &ClaudeArgs::jsonSchema);
    values("--mcp-config", "--mcp-config <configs...>", &ClaudeArgs::mcpConfig);
    values("--allowedTools", "--allowedTools, --allowed-tools <tools...>",
           &ClaudeArgs::allowedTools);
    values("--allowed-tools", "--allowedTools, --allowed-tools <tools...>",
           &ClaudeArgs::allowedTools);
    values("--disallowedTools", "--disallowedTools, --disallowed-tools <tools...>",
           &ClaudeArgs::disallowedTools);
    values("--disallowed-tools", "--disallowedTools, --disallowed-tools <tools...>",
           &ClaudeArgs::disallowedTools);
    values("--add-dir", "--add-dir <directories...>", &ClaudeArgs::addDir);
    return t;
  }();
  return table;
}

// An empty string and a lone "-" do not count as options; they can be values or the prompt.
bool maybeOption(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

// The whole text has to be consumed: "2.5" passes, while "5usd" stops at the "u" and fails. An
// empty text gives an error code, and "0" or "-1" fails the last comparison.
bool positiveNumber(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() && v > 0;
}

std::optional<Refusal> checkMcpConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Refusal{"Error: MCP config file not found: " + path};
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value and is
  // refused below like a document of the wrong shape.
  auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("mcpServers") ||
      !doc["mcpServers"].is_object()) {
    return Refusal{"Error: Invalid MCP configuration in " + path};
  }
  return std::nullopt;
}

}  // namespace

std::optional<Refusal> parseClaudeArgs(const std::vector<std::string>& args, ClaudeArgs& out) {
  std::vector<std::string> positional;
  // Set while a several-valued option is still collecting. For `--add-dir a b -p`, "a" is taken
  // together with the option, "b" arrives through this pointer, and "-p" ends the list.
  const OptionDef* variadic = nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // Tested before the collecting option, so "--" ends its list too. Everything after it is
    // positional, even when it begins with "-".
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (variadic != nullptr && !maybeOption(arg)) {
      variadic->set(out, arg);
      continue;
    }
    variadic = nullptr;
    if (!maybeOption(arg)) {
      positional.push_back(arg);
      continue;
    }
    std::optional<std::string> inlineValue;
    // Just the first "=" splits, so `--model=a=b` gives the value "a=b". Short options are not
    // split: `-r=x` is looked up whole and is unknown.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    auto it = options().find(arg);
    // Names the argument as it was typed, with its "=value" part, since arg may have been cut by
    // now.
    if (it == options().end()) return Refusal{"error: unknown option '" + args[i] + "'"};
    const OptionDef& def = it->second;
    if (def.kind == Kind::kSwitch) {
      def.set(out, "");
      continue;
    }
    // `--model=` counts as a value, the empty string, and does not reach for the next argument.
    if (inlineValue) {
      def.set(out, *inlineValue);
    } else if (i + 1 < args.size()) {
      // Moves the index past the value, so that the loop does not read it again as an option or a
      // prompt.
      def.set(out, args[++i]);
    } else {
      return Refusal{"error: option '" + def.usage + "' argument missing"};
    }
    if (def.kind == Kind::kValues) variadic = &def;
  }
  // Counted after the loop, so an unknown option or a missing value is reported before surplus
  // arguments.
  if (positional.size() > 1) {
    return Refusal{"error: too many arguments. Expected 1 argument but got " +
                   std::to_string(positional.size()) + "."};
  }
  // Without a positional argument the prompt stays unset, which checkClaudeArgs refuses; an empty
  // string given as an argument is a prompt.
  if (!positional.empty()) out.prompt = positional.front();
  return std::nullopt;
}

// The order of the checks decides which message a command line with several faults gets, so moving
// one changes what is printed.
std::optional<Refusal> checkClaudeArgs(const ClaudeArgs& a) {
  if (!a.print) {
    return Refusal{
        "fake claude: only print mode (-p) is scripted; an interactive session "
        "would wait for a terminal",
        2};
  }
  // An empty format means the option was not used, and passes.
  if (!a.outputFormat.empty() && a.outputFormat != "text" && a.outputFormat != "json" &&
      a.outputFormat != "stream-json") {
    return Refusal{"error: option '--output-format <format>' argument '" + a.outputFormat +
                   "' is invalid. Allowed choices are text, json, stream-json."};
  }
  if (a.outputFormat == "stream-json" && !a.verbose) {
    return Refusal{"Error: When using --print, --output-format=stream-json requires --verbose"};
  }
  if (a.maxBudgetUSD && !positiveNumber(*a.maxBudgetUSD)) {
    return Refusal{"Error: --max-budget-usd must be a positive number"};
  }
  // Tests just that the text is JSON; whether it describes a schema is not looked at, so `3`
  // passes.
  if (a.jsonSchema && nlohmann::json::parse(*a.jsonSchema, nullptr, false).is_discarded()) {
    return Refusal{"Error: --json-schema must be a valid JSON schema"};
  }
  static const char* const kModes[] = {"acceptEdits", "bypassPermissions", "default", "dontAsk",
                                       "plan"};
  if (!a.permissionMode.empty() &&
      std::find(std::begin(kModes), std::end(kModes), a.permissionMode) == std::end(kModes)) {
    return Refusal{"error: option '--permission-mode <mode>' argument '" + a.permissionMode +
                   "' is invalid. Allowed choices are acceptEdits, bypassPermissions, default, "
                   "dontAsk, plan."};
  }
  // Files are checked in the order given, and the first bad one is reported.
  for (const std::string& path : a.mcpConfig) {
    if (auto refusal = checkMcpConfig(path)) return refusal;
  }
  // The switch and the permission mode ask for the same thing, so the root check covers both.
  const bool bypass = a.skipPermissions || a.permissionMode == "bypassPermissions";
  const char* sandbox = std::getenv("IS_SANDBOX");
  // Looks at the effective user, so sudo counts as root. The variable has to be exactly "1";
  // "true" does not lift the refusal. The null test comes first because a string cannot be built
  // from a null pointer.
  if (bypass && geteuid() == 0 && (sandbox == nullptr || std::string(sandbox) != "1")) {
    return Refusal{
        "--dangerously-skip-permissions cannot be used with root/sudo privileges "
        "for security reasons"};
  }
  if (!a.prompt) {
    return Refusal{
        "Error: Input must be provided either through stdin or as a prompt argument "
        "when using --print"};
  }
  return std::nullopt;
}

}  // namespace harbinet::fake_agent
