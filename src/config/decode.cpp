// Decoding runner.yaml onto a Config with the rules of a careful typed decoder: unknown
// keys are ignored, a key written twice is refused, merge keys (<<) are applied, a key
// without a value keeps a scalar's value but empties a list or mapping, and every error
// names the key it is about.
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "base/duration.h"
#include "base/text.h"
#include "config/config.h"

namespace harbinet::config {

namespace {

using base::Status;
using YAML::Node;
using YAML::NodeType;

// How a value is described in an error: its text for a scalar, its kind otherwise.
std::string describe(const Node& n) {
  switch (n.Type()) {
    case NodeType::Scalar:
      return base::quote(n.Scalar());
    case NodeType::Sequence:
      return "a list";
    case NodeType::Map:
      return "a mapping";
    default:
      return "nothing";
  }
}

base::Error keyError(std::string_view path, std::string_view what) {
  if (path.empty()) return base::Error(std::string(what));
  return base::Error(std::string(path) + ": " + std::string(what));
}

std::string child(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

// A scalar written in quotes is text even when it looks like a number; a plain one (or
// one with an explicit tag) is read by its form.
bool isQuoted(const Node& n) { return n.Tag() == "!"; }

using Entries = std::vector<std::pair<std::string, Node>>;

// A plain "<<" key: YAML's merge key, which copies the keys of another mapping (usually an
// alias) into this one. A quoted "<<" is an ordinary key.
bool isMergeKey(const Node& key) {
  return key.IsScalar() && key.Scalar() == "<<" &&
         (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
}

// Merges may nest (a merged mapping merging another), aliases may form loops, and a few
// aliases merged many times over multiply the work. Every merged mapping and every merged
// key costs one unit of a budget, so a hostile file ends in an error, not in a loop.
constexpr int kMaxMergeDepth = 32;
constexpr size_t kMaxMergeWork = 10000;

struct Collector {
  std::string_view path;
  size_t budget = kMaxMergeWork;

  base::Result<Entries> collect(const Node& map, int depth);
  Status merge(const Node& value, int depth, Entries& out, std::set<std::string>& names);
  Status spend() {
    if (budget == 0) {
      return base::fail(keyError(path, "merge keys copy more than " +
                                           std::to_string(kMaxMergeWork) + " keys and mappings"));
    }
    --budget;
    return {};
  }
};

base::Result<Entries> Collector::collect(const Node& map, int depth) {
  Entries out;
  std::set<std::string> names;
  std::vector<Node> merges;
  std::map<std::string, int> lines;
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Copies: the iterator's pair is a temporary, so references into it would dangle.
    const Node key = it->first;
    const Node value = it->second;
    if (!key.IsScalar() && !key.IsNull()) continue;
    std::string name = key.IsScalar() ? key.Scalar() : "";
    const int line = key.Mark().line + 1;
    auto [seen, fresh] = lines.emplace(name, line);
    if (!fresh) {
      return base::fail(keyError(path, "key " + base::quote(name) + " is written twice (lines " +
                                           std::to_string(seen->second) + " and " +
                                           std::to_string(line) + ")"));
    }
    if (isMergeKey(key)) {
      merges.push_back(value);
      continue;
    }
    names.insert(name);
    out.emplace_back(std::move(name), value);
  }
  for (const Node& value : merges) {
    if (auto st = merge(value, depth, out, names); !st) return base::fail(st.error());
  }
  return out;
}

// Adds the keys of the merged mapping (or list of mappings, the earlier ones first) that
// `out` does not hold yet: keys written in the mapping itself win over merged ones.
Status Collector::merge(const Node& value, int depth, Entries& out, std::set<std::string>& names) {
  const std::string wantMaps = "a merge key (<<) needs a mapping or a list of mappings, got ";
  std::vector<Node> sources;
  if (value.IsMap()) {
    sources.push_back(value);
  } else if (value.IsSequence()) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (!value[i].IsMap()) {
        return base::fail(keyError(path, wantMaps + "a list holding " + describe(value[i])));
      }
      sources.push_back(value[i]);
    }
  } else {
    return base::fail(keyError(path, wantMaps + describe(value)));
  }
  if (depth >= kMaxMergeDepth) {
    return base::fail(keyError(path, "merge keys nest more than " + std::to_string(kMaxMergeDepth) +
                                         " deep (does a mapping merge itself?)"));
  }
  for (const Node& source : sources) {
    if (auto st = spend(); !st) return st;
    auto merged = collect(source, depth + 1);
    if (!merged) return base::fail(merged.error());
    for (auto& [name, node] : *merged) {
      if (auto st = spend(); !st) return st;
      if (names.insert(name).second) out.emplace_back(name, node);
    }
  }
  return {};
}

// The keys of a mapping with their values, merge keys applied, refusing a key written
// twice. Keys that are not scalars cannot name a field and are skipped.
base::Result<Entries> entries(const Node& map, std::string_view path) {
  return Collector{path}.collect(map, 0);
}

// --- scalars ---------------------------------------------------------------------------

Status decodeString(const Node& n, std::string_view path, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return base::fail(keyError(path, "expected a text, got " + describe(n)));
  out = n.Scalar();
  return {};
}

Status decodeBool(const Node& n, std::string_view path, bool& out) {
  if (n.IsNull()) return {};
  if (n.IsScalar()) {
    // The YAML 1.1 spellings, which people still write in configuration files.
    static const std::map<std::string, bool, std::less<>> kWords = {
        {"true", true},   {"True", true}, {"TRUE", true}, {"false", false}, {"False", false},
        {"FALSE", false}, {"yes", true},  {"Yes", true},  {"YES", true},    {"no", false},
        {"No", false},    {"NO", false},  {"on", true},   {"On", true},     {"ON", true},
        {"off", false},   {"Off", false}, {"OFF", false}, {"y", true},      {"Y", true},
        {"n", false},     {"N", false},
    };
    if (auto it = kWords.find(n.Scalar()); it != kWords.end()) {
      out = it->second;
      return {};
    }
  }
  return base::fail(keyError(path, "expected true or false, got " + describe(n)));
}

// Decimal with an optional sign, or 0x, 0o, 0b with their digits.
std::optional<int64_t> parseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x' || s[1] == 'X') base = 16;
    if (s[1] == 'o' || s[1] == 'O') base = 8;
    if (s[1] == 'b' || s[1] == 'B') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                 : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The YAML core schema's float forms: digits with an optional fraction and exponent,
// .inf with a sign, .nan.
std::optional<double> parseReal(std::string_view s) {
  static const std::map<std::string, double, std::less<>> kSpecial = {
      {".inf", INFINITY},   {".Inf", INFINITY},  {".INF", INFINITY},   {"+.inf", INFINITY},
      {"+.Inf", INFINITY},  {"+.INF", INFINITY}, {"-.inf", -INFINITY}, {"-.Inf", -INFINITY},
      {"-.INF", -INFINITY}, {".nan", NAN},       {".NaN", NAN},        {".NAN", NAN},
  };
  if (auto it = kSpecial.find(s); it != kSpecial.end()) return it->second;
  if (auto i = parseInt(s)) return static_cast<double>(*i);
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // from_chars would also take "inf" and "nan" spelled the C way; YAML does not.
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double v = 0;
  const char* first = s.data() + (s.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Status decodeInt(const Node& n, std::string_view path, int64_t& out) {
  if (n.IsNull()) return {};
  if (n.IsScalar() && !isQuoted(n)) {
    if (auto v = parseInt(n.Scalar())) {
      out = *v;
      return {};
    }
  }
  return base::fail(keyError(path, "expected an integer, got " + describe(n)));
}

Status decodeReal(const Node& n, std::string_view path, double& out) {
  if (n.IsNull()) return {};
  if (n.IsScalar() && !isQuoted(n)) {
    if (auto v = parseReal(n.Scalar())) {
      out = *v;
      return {};
    }
  }
  return base::fail(keyError(path, "expected a number, got " + describe(n)));
}

Status decodeDuration(const Node& n, std::string_view path, Duration& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) {
    return base::fail(keyError(path, "expected a duration such as 90s or 2m, got " + describe(n)));
  }
  auto d = base::parse_duration(n.Scalar());
  if (!d) return base::fail(keyError(path, d.error().message()));
  // The duration parser takes a lone "0"; a bare number is still refused here, so that
  // "0" does not read differently from "120".
  if (!isQuoted(n) && parseReal(n.Scalar())) {
    return base::fail(
        keyError(path, "a duration needs a unit (such as 0s or 2m), got the number " + n.Scalar()));
  }
  out = *d;
  return {};
}

// --- collections -----------------------------------------------------------------------

Status decodeStrings(const Node& n, std::string_view path, std::vector<std::string>& out) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsSequence()) return base::fail(keyError(path, "expected a list, got " + describe(n)));
  std::vector<std::string> items;
  for (size_t i = 0; i < n.size(); ++i) {
    std::string item;
    if (auto st = decodeString(n[i], std::string(path) + "[" + std::to_string(i) + "]", item);
        !st) {
      return st;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class V>
Status decodeMap(const Node& n, std::string_view path, std::map<std::string, V>& out,
                 Status (*decodeValue)(const Node&, std::string_view, V&)) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsMap()) return base::fail(keyError(path, "expected a mapping, got " + describe(n)));
  auto pairs = entries(n, path);
  if (!pairs) return base::fail(pairs.error());
  std::map<std::string, V> decoded;
  for (auto& [key, value] : *pairs) {
    V v{};
    if (auto st = decodeValue(value, child(path, key), v); !st) return st;
    decoded.emplace(key, std::move(v));
  }
  out = std::move(decoded);
  return {};
}

Status decodeStringMap(const Node& n, std::string_view path,
                       std::map<std::string, std::string>& out) {
  return decodeMap<std::string>(n, path, out, &decodeString);
}

Status decodeListMap(const Node& n, std::string_view path,
                     std::map<std::string, std::vector<std::string>>& out) {
  return decodeMap<std::vector<std::string>>(n, path, out, &decodeStrings);
}

// --- records ---------------------------------------------------------------------------

using Setter = std::function<Status(const Node&, std::string_view)>;
struct Field {
  std::string_view key;
  Setter set;
};

template <class T>
Setter onto(Status (*decode)(const Node&, std::string_view, T&), T& target) {
  return
      [decode, &target](const Node& n, std::string_view path) { return decode(n, path, target); };
}

// A section: a mapping whose known keys are decoded onto their fields. A section written
// without a value keeps every default.
Status decodeRecord(const Node& n, std::string_view path, std::span<const Field> fields) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return base::fail(keyError(path, "expected a mapping, got " + describe(n)));
  auto pairs = entries(n, path);
  if (!pairs) return base::fail(pairs.error());
  for (const auto& [key, value] : *pairs) {
    for (const Field& f : fields) {
      if (f.key != key) continue;
      if (auto st = f.set(value, child(path, key)); !st) return st;
      break;
    }
  }
  return {};
}

Setter record(std::vector<Field> fields) {
  return [fields = std::move(fields)](const Node& n, std::string_view path) {
    return decodeRecord(n, path, fields);
  };
}

std::vector<Field> schema(Config& c) {
  auto& k = c.Keldra;
  auto& l = c.LLM;
  auto& g = c.Git;
  auto& w = c.WorkLoop;
  auto& s = c.WorkLoop.Scheduling;
  return {
      {"keldra", record({
                     {"api_url", onto(decodeString, k.APIURL)},
                     {"api_key", onto(decodeString, k.APIKey)},
                     {"workspace_slug", onto(decodeString, k.WorkspaceSlug)},
                     {"board_ids", onto(decodeStrings, k.BoardIDs)},
                 })},
      {"llm", record({
                  {"provider", onto(decodeString, l.Provider)},
                  {"model", onto(decodeString, l.Model)},
                  {"model_overrides", onto(decodeStringMap, l.ModelOverrides)},
                  {"max_budget_usd", onto(decodeReal, l.MaxBudgetUSD)},
                  {"mcp_config_path", onto(decodeString, l.MCPConfigPath)},
                  {"permission_mode", onto(decodeString, l.PermissionMode)},
                  {"dangerously_skip_permissions", onto(decodeBool, l.DangerouslySkipPermissions)},
                  {"session_persistence", onto(decodeBool, l.SessionPersistence)},
                  {"context_dirs", onto(decodeStrings, l.ContextDirs)},
                  {"anthropic_api_key", onto(decodeString, l.AnthropicAPIKey)},
                  {"extra_providers", onto(decodeStrings, l.ExtraProviders)},
                  {"tier_providers", onto(decodeListMap, l.TierProviders)},
                  {"budget_suspend_threshold", onto(decodeReal, l.BudgetSuspendThreshold)},
                  {"budget_suspend_max_passes", onto(decodeInt, l.BudgetSuspendMaxPasses)},
              })},
      {"git", record({
                  {"base_dir", onto(decodeString, g.BaseDir)},
                  {"default_remote", onto(decodeString, g.DefaultRemote)},
                  {"branch_prefix", onto(decodeString, g.BranchPrefix)},
                  {"auto_pr", onto(decodeBool, g.AutoPR)},
                  {"merge_strategy", onto(decodeString, g.MergeStrategy)},
                  {"forge", onto(decodeString, g.Forge)},
                  {"forge_base_url", onto(decodeString, g.ForgeBaseURL)},
                  {"forge_token", onto(decodeString, g.ForgeToken)},
                  {"review_on_github", onto(decodeBool, g.ReviewOnGitHub)},
                  {"review_mode", onto(decodeString, g.ReviewMode)},
                  {"force_with_lease", onto(decodeBool, g.ForceWithLease)},
                  {"tokens", onto(decodeStringMap, g.Tokens)},
              })},
      {"work_loop",
       record({
           {"poll_interval", onto(decodeDuration, w.PollInterval)},
           {"max_concurrent", onto(decodeInt, w.MaxConcurrent)},
           {"card_timeout", onto(decodeDuration, w.CardTimeout)},
           {"idle_sleep", onto(decodeDuration, w.IdleSleep)},
           {"max_idle_interval", onto(decodeDuration, w.MaxIdleInterval)},
           {"priorities", onto(decodeStrings, w.Priorities)},
           {"approval_poll_interval", onto(decodeDuration, w.ApprovalPollInterval)},
           {"approval_max_wait", onto(decodeDuration, w.ApprovalMaxWait)},
           {"scheduling",
            record({
                {"strategy", onto(decodeString, s.Strategy)},
                {"priority_order", onto(decodeStrings, s.PriorityOrder)},
                {"mode", onto(decodeString, s.Mode)},
                {"max_consecutive_same_role", onto(decodeInt, s.MaxConsecutiveSameRole)},
                {"starvation_prevention", onto(decodeBool, s.StarvationPrevention)},
            })},
       })},
      {"loop_mode", record({{"keep_alive", onto(decodeBool, c.LoopMode.KeepAlive)}})},
      {"daemon", record({
                     {"drain_timeout", onto(decodeDuration, c.Daemon.DrainTimeout)},
                     {"health_port", onto(decodeInt, c.Daemon.HealthPort)},
                     {"health_bind", onto(decodeString, c.Daemon.HealthBind)},
                 })},
      {"websocket", record({
                        {"enabled", onto(decodeBool, c.WebSocket.Enabled)},
                        {"reconnect_min", onto(decodeDuration, c.WebSocket.ReconnectMin)},
                        {"reconnect_max", onto(decodeDuration, c.WebSocket.ReconnectMax)},
                    })},
      {"telemetry", record({
                        {"enabled", onto(decodeBool, c.Telemetry.Enabled)},
                        {"exporter", onto(decodeString, c.Telemetry.Exporter)},
                        {"endpoint", onto(decodeString, c.Telemetry.Endpoint)},
                        {"service_name", onto(decodeString, c.Telemetry.ServiceName)},
                        {"sample_rate", onto(decodeReal, c.Telemetry.SampleRate)},
                    })},
      {"log_level", onto(decodeString, c.LogLevel)},
  };
}

std::string parserMessage(const YAML::Exception& e) {
  if (e.mark.is_null()) return "yaml: " + e.msg;
  return "yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
         std::to_string(e.mark.column + 1) + ": " + e.msg;
}

}  // namespace

Status Decode(std::string_view text, Config& cfg) {
  try {
    Node root = YAML::Load(std::string(text));
    if (!root.IsNull() && !root.IsMap()) {
      return base::fail("the top level must be a mapping of sections, got " + describe(root));
    }
    const std::vector<Field> fields = schema(cfg);
    return decodeRecord(root, "", fields);
  } catch (const YAML::Exception& e) {
    return base::fail(parserMessage(e));
  } catch (const std::exception& e) {
    return base::fail(std::string("yaml: ") + e.what());
  } catch (...) {
    return base::fail("yaml: unexpected failure while reading the document");
  }
}

}  // namespace harbinet::config
