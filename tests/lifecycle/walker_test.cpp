/*
 * Drives Walker over small step lists and checks which steps ran, in what order, and how the walk
 * ended. Most tests use Script, which registers a handler for every kind and answers by step name;
 * the walker turns each answer into a next step, a failure route, an end or an error. The budget
 * tests install their own handlers to watch the context each step receives. The last two tests
 * call resolveNext and the kind registry directly, and the tables rest on those registry flags,
 * since they settle which kinds may decide and which may end a walk.
 */
#include "lifecycle/walker.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/kinds.h"
#include "lifecycle/walk_state.h"

namespace harbinet::lifecycle {
namespace {

// Arguments are positional, so a step with a failure route but no branches needs an explicit {}:
// S("a", "apply_label", "b", {}, "note").
Step S(std::string name, std::string kind, std::string next = "",
       std::map<std::string, std::string> branches = {}, std::string onFailure = "") {
  return Step{.name = std::move(name),
              .kind = std::move(kind),
              .next = std::move(next),
              .branches = std::move(branches),
              .on_failure = std::move(onFailure)};
}

// What a scripted step's handler answers.
struct Act {
  // Empty means the handler made no decision.
  std::string decision{};
  // An override of the step to go to; it takes precedence over the step's branches and its next.
  std::string next{};
  std::string error{};  // non-empty: the handler fails with this text
  // Points to an error object that must outlive the walk; null for none. When set it wins over
  // error.
  const base::Error* sentinel = nullptr;
};

// Handlers for every kind that answer by the step's name from a script and record the
// steps they ran, with the variable last_error as each step saw it.
struct Script {
  std::map<std::string, Act> acts;
  std::vector<std::string> visited;
  // Runs parallel to visited: entry i is what step visited[i] saw.
  std::vector<std::string> lastErrors;
  Handlers handlers;

  Script() {
    for (const auto& [kind, schema] : Kinds()) {
      // Every handler holds this Script's address, so the object must stay alive and in place
      // while its handlers are in use; handlers taken from a copy would still record into the
      // original.
      handlers[kind] = [this](const base::Context&, WalkState& st,
                              const Step& step) -> base::Result<StepOutcome> {
        // Recorded before the answer is chosen, so a step that fails is listed as visited too.
        visited.push_back(step.name);
        lastErrors.push_back(st.GetString("last_error"));
        // Indexing creates an empty Act for a step the script does not mention, which reads as
        // success with no decision and no override. A row therefore scripts only the steps that
        // should do something else.
        const Act& a = acts[step.name];
        // Wrapping puts "handler: " in front of the sentinel's text, while the sentinel stays
        // findable inside. The row for it expects exactly that text, with no step prefix added by
        // the walker.
        if (a.sentinel) return base::fail(base::wrap("handler", *a.sentinel));
        if (!a.error.empty()) return base::fail(a.error);
        return StepOutcome{.decision = a.decision, .next = a.next};
      };
    }
  }
};

struct Case {
  std::string name{};
  std::vector<Step> steps{};
  std::map<std::string, Act> acts{};
  std::string wantError{};  // "" means the walk succeeds
  // Names of the steps that ran, in order. It is empty in the rows for an unknown kind, an empty
  // or duplicate name and an empty list, because the list is validated before any handler is
  // called.
  std::vector<std::string> wantVisited{};
  std::string wantLastDecision{};
};

TEST(WalkerTest, Table) {
  // With decision "approve", a branch to "" ends the walk although next is set, a branch to "ship"
  // goes there, and with no branch for it next is followed. A failure goes to on_failure, but
  // while that route is being followed a second failure ends the walk: note's own on_failure
  // "other" is not used. One success closes the route, so in the row a, fix, b, fix2 the later
  // failure of b may be routed again.
  const std::vector<Case> cases = {
      {"single end step", {S("e", "end")}, {}, "", {"e"}},
      {"terminal move_card ends", {S("m", "move_card")}, {}, "", {"m"}},
      {"non-terminal claim without next",
       {S("c", "claim")},
       {},
       R"(lifecycle: step "c" (claim) has no next/branches and kind is not terminal)",
       {"c"}},
      {"empty branch target ends the walk",
       {S("review", "llm", "after", {{"approve", ""}}), S("after", "end")},
       {{"review", {.decision = "approve"}}},
       "",
       {"review"},
       "approve"},
      {"known branch target is next",
       {S("review", "llm", "after", {{"approve", "ship"}}), S("after", "end"), S("ship", "ship")},
       {{"review", {.decision = "approve"}}},
       "",
       {"review", "ship"},
       "approve"},
      {"decision without a branch follows next",
       {S("review", "llm", "after", {{"request_changes", "ship"}}), S("after", "end"),
        S("ship", "ship")},
       {{"review", {.decision = "approve"}}},
       "",
       {"review", "after"},
       "approve"},
      {"unknown branch target",
       {S("review", "llm", "", {{"approve", "nowhere"}})},
       {{"review", {.decision = "approve"}}},
       R"(lifecycle: step "review" branch "approve" points to unknown step "nowhere")",
       {"review"},
       "approve"},
      {"decision from a kind that makes none",
       {S("c", "claim", "e"), S("e", "end")},
       {{"c", {.decision = "approve"}}},
       R"(lifecycle: step "c" (claim) returned decision "approve" but kind is not produces_decision)",
       {"c"}},
      {"override names the next step",
       {S("a", "apply_label", "b"), S("b", "end"), S("c", "end")},
       {{"a", {.next = "c"}}},
       "",
       {"a", "c"}},
      {"override names an unknown step",
       {S("a", "apply_label", "b"), S("b", "end")},
       {{"a", {.next = "zzz"}}},
       R"(lifecycle: step "a" handler asked for next "zzz" which doesn't exist)",
       {"a"}},
      {"unknown next",
       {S("a", "apply_label", "zzz")},
       {},
       R"(lifecycle: step "a" next "zzz" doesn't exist)",
       {"a"}},
      {"failing step without on_failure",
       {S("a", "apply_label", "b"), S("b", "end")},
       {{"a", {.error = "boom"}}},
       R"(lifecycle: step "a" (apply_label): boom)",
       {"a"}},
      {"failure route runs the note step",
       {S("a", "apply_label", "b", {}, "note"), S("b", "end"), S("note", "create_note")},
       {{"a", {.error = "boom"}}},
       "",
       {"a", "note"}},
      {"failure inside the route fails the walk",
       {S("a", "apply_label", "b", {}, "note"), S("b", "end"),
        S("note", "create_note", "", {}, "other"), S("other", "end")},
       {{"a", {.error = "boom"}}, {"note", {.error = "note broke"}}},
       R"(lifecycle: step "note" (create_note): note broke)",
       {"a", "note"}},
      {"on_failure to an unknown step",
       {S("a", "apply_label", "b", {}, "gone"), S("b", "end")},
       {{"a", {.error = "boom"}}},
       R"(lifecycle: step "a" on_failure "gone" doesn't exist)",
       {"a"}},
      {"sentinel comes back unchanged despite on_failure",
       {S("d", "discover", "e", {}, "note"), S("e", "end"), S("note", "end")},
       {{"d", {.sentinel = &noWorkError}}},
       "handler: lifecycle: no work available",
       {"d"}},
      {"decision kind with no decision goes to on_failure",
       {S("s", "sensor", "", {{"pass", "e"}}, "note"), S("e", "end"), S("note", "create_note")},
       {},
       "",
       {"s", "note"}},
      {"decision kind with no decision and no route",
       {S("s", "sensor", "", {{"pass", "e"}}), S("e", "end")},
       {},
       R"(lifecycle: step "s" (sensor) has no next/branches and kind is not terminal)",
       {"s"}},
      {"failure route ends after one success, a later failure routes again",
       {S("a", "apply_label", "b", {}, "fix"), S("fix", "apply_label", "b"),
        S("b", "apply_label", "e", {}, "fix2"), S("fix2", "end"), S("e", "end")},
       {{"a", {.error = "one"}}, {"b", {.error = "two"}}},
       "",
       {"a", "fix", "b", "fix2"}},
      {"unknown kind",
       {S("x", "teleport")},
       {},
       R"(lifecycle: unknown kind "teleport" on step "x")",
       {}},
      {"empty name",
       {S("a", "end"), S("", "end")},
       {},
       "lifecycle: step at index 1 has empty name",
       {}},
      {"duplicate name",
       {S("a", "apply_label", "a"), S("a", "end")},
       {},
       R"(lifecycle: duplicate step name "a")",
       {}},
      {"empty list", {}, {}, "lifecycle: empty step list", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script and state for each row, so neither visits nor decisions carry over.
    Script script;
    script.acts = c.acts;
    WalkState state;
    base::Status st = Walker(script.handlers).Walk(base::Context::background(), &state, c.steps);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.wantError);
    }
    // Checked after failed walks as well, where it shows how far the walk got.
    EXPECT_EQ(script.visited, c.wantVisited);
    // A decision is kept even if its branch then points nowhere, as the unknown target row expects
    // "approve". One returned by a kind that may not decide is rejected without being recorded, so
    // the claim row expects "".
    EXPECT_EQ(state.LastDecision, c.wantLastDecision);
  }
}

TEST(WalkerTest, FailureRouteSetsLastError) {
  Script script;
  script.acts["a"] = {.error = "push rejected"};
  const std::vector<Step> steps = {S("a", "apply_label", "e", {}, "note"), S("e", "end"),
                                   S("note", "create_note")};
  WalkState state;
  ASSERT_TRUE(Walker(script.handlers).Walk(base::Context::background(), &state, steps));
  // Step a ran before anything had failed and saw an empty value. The note step sees the handler's
  // bare text, without the step name and kind that the walker adds when a failure ends the walk.
  EXPECT_EQ(script.lastErrors, (std::vector<std::string>{"", "push rejected"}));

  Script silent;
  // The sensor's handler succeeds but gives no decision, which a deciding kind owes. With an
  // on_failure the walker treats that as a failure and supplies the text itself, since there is no
  // handler error to pass on.
  const std::vector<Step> sensing = {S("s", "sensor", "", {}, "note"), S("note", "create_note")};
  WalkState state2;
  ASSERT_TRUE(Walker(silent.handlers).Walk(base::Context::background(), &state2, sensing));
  EXPECT_EQ(state2.GetString("last_error"), R"(step "s" (sensor) produced no decision)");
}

TEST(WalkerTest, LoopFailsAtTheSixtyFifthExecution) {
  Script script;
  // Neither kind is terminal and each step names the other, so only the step limit can end this
  // walk.
  const std::vector<Step> steps = {S("a", "apply_label", "b"), S("b", "wake_role", "a")};
  WalkState state;
  base::Status st = Walker(script.handlers).Walk(base::Context::background(), &state, steps);
  ASSERT_FALSE(st.has_value());
  // Step a takes the odd executions and b the even ones: the 64th is b, so the 65th would be a,
  // the step named here.
  EXPECT_EQ(st.error().message(), R"(lifecycle: exceeded MaxSteps=64 (possible loop at "a"))");
  // The limit is checked before the handler is called, so the 65th execution is refused and not
  // recorded.
  EXPECT_EQ(script.visited.size(), 64u);

  // The same graph entered at b reaches b on its 65th execution.
  const std::vector<Step> fromB = {S("b", "wake_role", "a"), S("a", "apply_label", "b")};
  Script again;
  // The state of the first walk is passed in again, and the limit is still reached only at the
  // 65th execution: the count belongs to one walk, not to WalkState.
  base::Status st2 = Walker(again.handlers).Walk(base::Context::background(), &state, fromB);
  ASSERT_FALSE(st2.has_value());
  EXPECT_EQ(st2.error().message(), R"(lifecycle: exceeded MaxSteps=64 (possible loop at "b"))");
}

TEST(WalkerTest, NilStateAndMissingHandler) {
  Script script;
  const std::vector<Step> steps = {S("e", "end")};
  // A null state is reported as an error, not dereferenced.
  base::Status st = Walker(script.handlers).Walk(base::Context::background(), nullptr, steps);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "lifecycle: nil walk state");

  // Leaves the step list valid, so what fails is the lookup of the handler when step e is reached.
  script.handlers.erase("end");
  WalkState state;
  st = Walker(script.handlers).Walk(base::Context::background(), &state, steps);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), R"(lifecycle: no handler registered for kind "end" (step "e"))");
  // Finds the same gap from the registry alone, without any step list, and so can report it before
  // a walk starts.
  auto checked = CheckHandlers(script.handlers);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), R"(lifecycle: kind "end" has no registered handler)");
  // The temporary Script lives until the end of this full expression, long enough for the check.
  EXPECT_TRUE(CheckHandlers(Script().handlers).has_value());
}

// Setup steps run under the walk's context; the first other step starts the budget, once,
// and every later step runs under it until the walk returns.
TEST(WalkerTest, WorkBudgetStartsOnceAtTheFirstNonSetupStep) {
  // The walk's context is never cancelled here, so finding it ended later would mean that the
  // budget's cancel had reached its parent.
  auto [walkCtx, cancelWalk] = base::with_cancel(base::Context::background());
  int started = 0;
  // Optional because a context exists only once the hook has run; the copy kept here lets the test
  // inspect it after the walk.
  std::optional<base::Context> budgetCtx;
  std::vector<std::pair<std::string, bool>> afterStart;  // step, budget started before it
  Handlers handlers;
  for (const auto& [kind, schema] : Kinds()) {
    handlers[kind] = [&](const base::Context&, WalkState&,
                         const Step& step) -> base::Result<StepOutcome> {
      afterStart.emplace_back(step.name, started > 0);
      // Only the llm step may answer with a decision, as one from any other kind here would fail
      // the walk. The step has no branch for "approve", so it continues to its next.
      return StepOutcome{.decision = step.kind == "llm" ? "approve" : ""};
    };
  }
  WalkState state;
  // The hook receives the context to derive from and hands back the new context with its cancel
  // function, which the walker has to call.
  state.StartWorkBudget = [&](const base::Context& parent) {
    ++started;
    auto made = base::with_cancel(parent);
    budgetCtx = made.ctx;
    return made;
  };
  // The first three are setup kinds, so the budget starts at l. The steps w and e are there to
  // show that it isn't started a second time.
  const std::vector<Step> steps = {S("d", "discover", "c"),  S("c", "claim", "g"),
                                   S("g", "git_setup", "l"), S("l", "llm", "w"),
                                   S("w", "wake_role", "e"), S("e", "end")};
  ASSERT_TRUE(Walker(handlers).Walk(walkCtx, &state, steps));
  EXPECT_EQ(started, 1);
  const std::vector<std::pair<std::string, bool>> want = {{"d", false}, {"c", false}, {"g", false},
                                                          {"l", true},  {"w", true},  {"e", true}};
  // The flag is read inside the handler, so true for l means the budget was started before that
  // step ran, not after it.
  EXPECT_EQ(afterStart, want);
  ASSERT_TRUE(budgetCtx.has_value());
  EXPECT_TRUE(budgetCtx->done()) << "the budget's cancel runs when the walk returns";
  // Ending the budget must leave the caller's context usable.
  EXPECT_FALSE(walkCtx.done());
}

// The step context after the budget started is the budget's: cancelling the budget's
// parent-free context ends what the steps see.
TEST(WalkerTest, StepsAfterTheBudgetRunUnderItsContext) {
  auto [budget, cancelBudget] = base::with_cancel(base::Context::background());
  cancelBudget();  // an already spent budget: every step under it sees an ended context
  std::vector<std::pair<std::string, bool>> doneSeen;
  Handlers handlers;
  for (const auto& [kind, schema] : Kinds()) {
    // Records whether the context handed to the step has already ended, which tells the budget's
    // context from the walk's.
    handlers[kind] = [&](const base::Context& ctx, WalkState&,
                         const Step& step) -> base::Result<StepOutcome> {
      doneSeen.emplace_back(step.name, ctx.done());
      return StepOutcome{};
    };
  }
  WalkState state;
  state.StartWorkBudget = [&](const base::Context&) {
    // The parent is ignored on purpose of the test: only a step that really runs under this
    // context can see it as ended.
    return base::ContextWithCancel{budget, cancelBudget};
  };
  const std::vector<Step> steps = {S("c", "claim", "a"), S("a", "apply_label", "e"), S("e", "end")};
  // The walk succeeds although the budget is spent. The walker goes on calling handlers, and it is
  // left to each handler to notice the ended context.
  ASSERT_TRUE(Walker(handlers).Walk(base::Context::background(), &state, steps));
  const std::vector<std::pair<std::string, bool>> want = {{"c", false}, {"a", true}, {"e", true}};
  EXPECT_EQ(doneSeen, want);
}

TEST(WalkerTest, ResolveNextOrder) {
  const Step next = S("n", "end");
  const Step branchTarget = S("b", "end");
  const Step over = S("o", "end");
  // The index holds addresses of the local steps, so these must outlive it, and the expectations
  // below compare addresses, not contents.
  const StepIndex byName = {{"n", &next}, {"b", &branchTarget}, {"o", &over}};
  // Has a next as well as branches, so every source of lower rank is present whenever a higher one
  // is expected to win.
  const Step step = S("x", "llm", "n", {{"go", "b"}, {"stop", ""}});
  const KindSchema llm = *FindKind("llm");
  // The override wins although "go" has a branch to b.
  EXPECT_EQ(*resolveNext(step, "go", "o", llm, byName), &over);
  EXPECT_EQ(*resolveNext(step, "go", "", llm, byName), &branchTarget);
  // A null step inside a successful result means the walk ends here. It differs from an error, and
  // the empty branch gives it although next is set.
  EXPECT_EQ(*resolveNext(step, "stop", "", llm, byName), nullptr);
  // No branch is named "other", so the decision has no effect and next applies.
  EXPECT_EQ(*resolveNext(step, "other", "", llm, byName), &next);
  // With no next, a terminal kind ends the walk; a kind that is not terminal gets an error, as the
  // claim row in the table shows.
  EXPECT_EQ(*resolveNext(S("t", "ship"), "", "", *FindKind("ship"), byName), nullptr);
}

TEST(KindsTest, RegistryFlags) {
  // Adding a kind means changing this number and, if it decides or is terminal, the lists below.
  EXPECT_EQ(Kinds().size(), 20u);
  std::vector<std::string> deciding, terminal;
  for (const auto& [name, k] : Kinds()) {
    if (k.ProducesDecision) deciding.push_back(name);
    if (k.Terminal) terminal.push_back(name);
  }
  // Compared as ordered lists, so the registry must also iterate by name.
  EXPECT_EQ(deciding, (std::vector<std::string>{"branch", "llm", "sensor"}));
  EXPECT_EQ(terminal, (std::vector<std::string>{"create_note", "end", "enqueue_for_merge",
                                                "move_card", "remove_label", "ship"}));
  // Setup kinds are those that run before the work budget starts.
  EXPECT_TRUE(IsSetupKind("git_setup"));
  EXPECT_FALSE(IsSetupKind("llm"));
}

}  // namespace
}  // namespace harbinet::lifecycle
