// The typed views of the walk state, the parameter readers, the stage override and the
// handler table.
#include "workloop/kinds/walk_access.h"

#include <cstdlib>
#include <typeinfo>

#include "base/text.h"
#include "lifecycle/kinds.h"
#include "telemetry/logger.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

namespace {

// How the walk state holds the loop: with the context clean-ups run under.
struct LoopInWalk {
  // The state keeps a plain pointer, so the loop must outlive the walk; the context beside it is a
  // copy of its own.
  Loop* loop = nullptr;
  base::Context loopCtx;
};

// Separates two cases: an empty slot gives null, which callers treat as "not set yet", while a
// slot holding another type ends the process. The match is on the exact type, without conversions.
template <class T>
const T* viewOf(const std::any& slot, std::string_view what) {
  if (!slot.has_value()) return nullptr;
  // The pointer form of any_cast returns null on a mismatch instead of throwing, so the log can
  // name the field and the stored type before the abort.
  const T* v = std::any_cast<T>(&slot);
  if (v == nullptr) {
    log::error("lifecycle walk state holds a value of the wrong type",
               {{"field", what}, {"type", slot.type().name()}});
    std::abort();
  }
  return v;
}

// For the slots newWalkState fills: here an empty slot is a programming error too, so callers get
// a reference and need no null check.
template <class T>
const T& requiredViewOf(const std::any& slot, std::string_view what) {
  const T* v = viewOf<T>(slot, what);
  if (v == nullptr) {
    log::error("lifecycle walk state lacks a value the handlers need", {{"field", what}});
    std::abort();
  }
  return *v;
}

// Null covers both a missing key and params that are not an object. A key present with JSON null
// still gives a pointer, so each reader decides by type what that means.
const base::json::Value* paramOf(const lifecycle::Step& step, std::string_view key) {
  if (!step.params.is_object()) return nullptr;
  auto it = step.params.find(key);
  return it == step.params.end() ? nullptr : &*it;
}

}  // namespace

// Card, LLMResult and SensorResult are left unset, which is why their views may return null. The
// strategy is stored by address and must outlive the state.
lifecycle::WalkState newWalkState(Loop& loop, const DataDrivenStrategy& strategy,
                                  const base::Context& loopCtx) {
  lifecycle::WalkState st;
  st.Loop = LoopInWalk{.loop = &loop, .loopCtx = loopCtx};
  // The slot's type becomes const DataDrivenStrategy*, exactly what strategyFromWalk asks for;
  // storing a non-const pointer would make that view abort.
  st.Strategy = &strategy;
  st.Sensors = strategy.sensors();
  st.Logger = log::with({{"role", strategy.Name()}, {"exec_mode", "lifecycle"}});
  return st;
}

Loop& loopFromWalk(const lifecycle::WalkState& st) {
  return *requiredViewOf<LoopInWalk>(st.Loop, "Loop").loop;
}

const base::Context& loopContextFromWalk(const lifecycle::WalkState& st) {
  return requiredViewOf<LoopInWalk>(st.Loop, "Loop").loopCtx;
}

const DataDrivenStrategy& strategyFromWalk(const lifecycle::WalkState& st) {
  return *requiredViewOf<const DataDrivenStrategy*>(st.Strategy, "Strategy");
}

// viewOf only hands out const pointers, so it serves here as the type check, and a second cast on
// the mutable slot gives a card the handlers can edit in place.
DiscoverResult* cardFromWalk(lifecycle::WalkState& st) {
  if (!st.Card.has_value()) return nullptr;
  (void)viewOf<DiscoverResult>(st.Card, "Card");
  return std::any_cast<DiscoverResult>(&st.Card);
}

const DiscoverResult* cardFromWalk(const lifecycle::WalkState& st) {
  return viewOf<DiscoverResult>(st.Card, "Card");
}

const llmStageResult* llmResultFromWalk(const lifecycle::WalkState& st) {
  return viewOf<llmStageResult>(st.LLMResult, "LLMResult");
}

const sensorResults* sensorResultFromWalk(const lifecycle::WalkState& st) {
  return viewOf<sensorResults>(st.SensorResult, "SensorResult");
}

CleanupFn gitCleanupFromWalk(const lifecycle::WalkState& st) {
  auto it = st.Variables.find(kVarGitCleanup);
  if (it == st.Variables.end()) return [] {};
  const CleanupFn* fn = viewOf<CleanupFn>(it->second, kVarGitCleanup);
  // A std::function can be stored yet hold no target, and calling it would throw, so that case
  // also becomes the no-op. The caller can run the result without a check.
  return fn && *fn ? *fn : CleanupFn([] {});
}

// A card with an empty CardID, meaning discovery found no work, fails just like a missing one. On
// success the pointer refers into the walk state and is valid only while the card stays there.
base::Result<DiscoverResult*> requireCard(lifecycle::WalkState& st, std::string_view stepName,
                                          std::string_view kind) {
  if (DiscoverResult* card = cardFromWalk(st); card != nullptr && !card->empty()) return card;
  return base::fail("step " + base::quote(stepName) + " (" + std::string(kind) +
                    ") requires a card but no prior discover step set one");
}

base::Result<DiscoverResult*> requireCard(lifecycle::WalkState& st, const lifecycle::Step& step) {
  return requireCard(st, step.name, step.kind);
}

base::Error configError(std::string_view message) {
  return base::Error("step misconfigured: " + std::string(message));
}

std::optional<std::string> textParam(const lifecycle::Step& step, std::string_view key) {
  const base::json::Value* v = paramOf(step, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Only the empty string falls back: "" gives the fallback, while " " is returned as it is.
std::string textParamOr(const lifecycle::Step& step, std::string_view key,
                        std::string_view fallback) {
  std::optional<std::string> v = textParam(step, key);
  return v && !v->empty() ? *v : std::string(fallback);
}

std::optional<bool> flagParam(const lifecycle::Step& step, std::string_view key) {
  const base::json::Value* v = paramOf(step, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const base::json::Value* objectParam(const lifecycle::Step& step, std::string_view key) {
  const base::json::Value* v = paramOf(step, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// Absent and wrong are kept apart: no key gives an empty list, while ["a", 3] fails as a whole and
// yields no partial list. A key set to null is present but no array, so it fails too.
base::Result<std::vector<std::string>> paramStringList(const lifecycle::Step& step,
                                                       std::string_view key) {
  const base::json::Value* v = paramOf(step, key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (!v->is_array()) {
    return base::fail(configError("param '" + std::string(key) + "' must be a list of strings"));
  }
  for (const base::json::Value& item : *v) {
    if (!item.is_string()) {
      return base::fail(configError("param '" + std::string(key) + "' must contain only strings"));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

std::shared_ptr<DataDrivenStrategy> overridden(
    const DataDrivenStrategy& base, const std::function<void(keldra::StageConfig&)>& edit) {
  keldra::StageConfig stage = base.config();
  // The edit works on a copy of the stage, so the base strategy keeps its own. An empty edit is
  // skipped, since calling it would throw.
  if (edit) edit(stage);
  return std::make_shared<DataDrivenStrategy>(std::move(stage), base.sensors());
}

}  // namespace

// The order of the members matters: strategy_ is built first because current_ takes it, and
// current_ is destroyed first, so the loop's strategy is put back while the edited copy is still
// held.
StageOverride::StageOverride(Loop& loop, const DataDrivenStrategy& base,
                             const std::function<void(keldra::StageConfig&)>& edit)
    : strategy_(overridden(base, edit)), current_(loop, strategy_) {}

namespace {

lifecycle::Handlers buildHandlers() {
  lifecycle::Handlers h;
  registerSetupKinds(h);
  registerAgentKinds(h);
  registerCardKinds(h);
  registerNoteKinds(h);
  registerMcpCallKind(h);
  registerBranchKind(h);
  registerForgeKinds(h);
  registerShipKind(h);
  return h;
}

}  // namespace

// The static local is built on the first call, once even if threads race for it, and every later
// call returns the same table.
const lifecycle::Handlers& LifecycleHandlers() {
  static const lifecycle::Handlers handlers = buildHandlers();
  return handlers;
}

base::Status CheckLifecycleHandlers() { return lifecycle::CheckHandlers(LifecycleHandlers()); }

}  // namespace harbinet::workloop
