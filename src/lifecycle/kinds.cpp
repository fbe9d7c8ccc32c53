// The fixed registry of step kinds.
#include "lifecycle/kinds.h"

namespace harbinet::lifecycle {

namespace {

// Keeps the step kinds in a map that is built once from a table and looked up by name. The walker
// reads a kind's two flags through FindKind and asks IsSetupKind when the work budget has to
// start, while CheckHandlers goes through Kinds() and wants a handler for each entry, so a row
// added here needs one as well.
KindRegistry buildKinds() {
  // {name, produces a decision, terminal}
  const KindSchema table[] = {
      {"discover", false, false},    {"claim", false, false},
      {"git_setup", false, false},   {"llm", true, false},
      {"sensor", true, false},       {"move_card", false, true},
      {"apply_label", false, false}, {"remove_label", false, true},
      {"create_note", false, true},  {"enqueue_for_merge", false, true},
      {"mcp_call", false, false},    {"create_fix_cards", false, false},
      {"branch", true, false},       {"wake_role", false, false},
      {"create_pr", false, false},   {"enable_auto_merge", false, false},
      {"merge_pr", false, false},    {"post_pr_review", false, false},
      {"ship", false, true},         {"end", false, true},
  };
  KindRegistry out;
  for (const KindSchema& k : table) out.emplace(k.Name, k);
  return out;
}

}  // namespace

const KindRegistry& Kinds() {
  // Built on the first call and not changed afterwards, so the pointers FindKind hands out stay
  // valid.
  static const KindRegistry kinds = buildKinds();
  return kinds;
}

const std::set<std::string, std::less<>>& setupKinds() {
  // Kept apart from the table: a new setup kind has to be entered in both places.
  static const std::set<std::string, std::less<>> kinds = {"discover", "claim", "git_setup"};
  return kinds;
}

const KindSchema* FindKind(std::string_view kind) {
  const KindRegistry& kinds = Kinds();
  auto it = kinds.find(kind);
  return it == kinds.end() ? nullptr : &it->second;
}

bool IsSetupKind(std::string_view kind) { return setupKinds().contains(kind); }

}  // namespace harbinet::lifecycle
