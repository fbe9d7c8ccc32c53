// The "branch" kind: picks the next step from its cases by an expression, usually the walk's
// last decision ("${last_decision}") or a walk variable ("${name}").
#include <fmt/format.h>

#include "lifecycle/walk_state.h"
#include "workloop/kinds/walk_access.h"

namespace harbinet::workloop {

namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;

// "${name}" becomes the last decision (name last_decision) or the walk variable's text;
// anything else is its own key.
std::string resolveExpression(const WalkState& st, const std::string& expr) {
  if (expr.size() >= 4 && expr.starts_with("${") && expr.ends_with('}')) {
    const std::string name = expr.substr(2, expr.size() - 3);
    if (name == "last_decision") return st.LastDecision;
    return st.GetString(name);
  }
  return expr;
}

std::string caseTarget(const base::json::Value& cases, const std::string& key) {
  auto it = cases.find(key);
  return it != cases.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<StepOutcome> branchStep(const base::Context&, WalkState& st, const Step& step) {
  const std::string expr = textParamOr(step, "expression", "");
  if (expr.empty()) return base::fail(configError("branch requires param 'expression'"));
  const base::json::Value* cases = objectParam(step, "cases");
  if (cases == nullptr) return base::fail(configError("branch requires param 'cases' (object)"));
  const std::string key = resolveExpression(st, expr);
  if (std::string next = caseTarget(*cases, key); !next.empty()) {
    return StepOutcome{.decision = key, .next = next};
  }
  if (std::string next = caseTarget(*cases, "default"); !next.empty()) {
    return StepOutcome{.decision = "default", .next = next};
  }
  return StepOutcome{};
}

}  // namespace

void registerBranchKind(lifecycle::Handlers& h) { h["branch"] = branchStep; }

}  // namespace harbinet::workloop
