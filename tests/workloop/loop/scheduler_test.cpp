/*
 * Drives a StrategyScheduler through scripted sequences of calls and checks which strategy it
 * offers after each. The strategies are stubs that carry a role name, so an offer can be compared
 * as a string, and a fake clock lets rests run out without real waiting. The table test covers the
 * modes and their rests; the separate tests cover the current role and what survives a
 * Reconfigure. Steps of one script share a scheduler and a clock, so an expectation depends on the
 * steps before it.
 */
#include "workloop/loop/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;
using Roles = std::vector<std::string>;

// A strategy that is only a name: the scheduler never ticks it.
class Named final : public Strategy {
 public:
  explicit Named(std::string role) : role_(std::move(role)) {}
  std::vector<std::string> AllowedTools() const override { return {}; }
  std::string Name() const override { return role_; }
  base::Status Tick(const base::Context&, Loop&) override { return {}; }

 private:
  std::string role_;
};

StrategyMap strategiesFor(const Roles& roles) {
  StrategyMap out;
  for (const std::string& r : roles) out[r] = std::make_shared<Named>(r);
  return out;
}

std::string nameOf(const std::shared_ptr<Strategy>& s) { return s ? s->Name() : "<none>"; }

// One step of a script against one scheduler: a call and what it must give.
struct Step {
  // Idle and Found both go through RecordTick, with false and true. Advance moves the clock and
  // does not touch the scheduler.
  enum Kind { Next, Idle, Found, Reset, Advance } kind;
  std::string role = {};  // Next: expected; Idle/Found/Reset: the role
  base::Duration by = {};
};

struct ScriptCase {
  std::string name;
  // Kept apart from order, so that a script can put a role without a strategy into the order, or
  // leave either list empty.
  Roles strategies;
  Roles order;
  std::string mode;
  std::vector<Step> steps;
};

TEST(StrategyScheduler, Scripts) {
  // Two scripts need counting. For the 240 s rest, a still rests at 239 s and is back one second
  // later, at exactly 240. In the last round robin script with rests, the first a moves the
  // position to 1; then both roles rest, so the next call clears the rests and gives a with the
  // position at 0. That is why a comes once more before b.
  const ScriptCase cases[] = {
      {"priority takes the first role that is not resting",
       {"a", "b", "c"},
       {"a", "b", "c"},
       "priority",
       {{Step::Idle, "a"}, {Step::Next, "b"}, {Step::Next, "b"}}},
      {"priority with every role resting clears the rests and starts from the top",
       {"a", "b", "c"},
       {"a", "b", "c"},
       "priority",
       {{Step::Idle, "a"},
        {Step::Idle, "b"},
        {Step::Idle, "c"},
        {Step::Next, "a"},
        // The table was cleared: b is offered again as soon as a rests.
        {Step::Idle, "a"},
        {Step::Next, "b"}}},
      {"a rest ends after 240 s",
       {"a", "b"},
       {"a", "b"},
       "priority",
       {{Step::Idle, "a"},
        {Step::Advance, "", 239s},
        {Step::Next, "b"},
        {Step::Advance, "", 1s},
        {Step::Next, "a"}}},
      {"found work ends the rest at once",
       {"a", "b"},
       {"a", "b"},
       "priority",
       {{Step::Idle, "a"}, {Step::Found, "a"}, {Step::Next, "a"}}},
      {"a woken role is offered at once",
       {"a", "b"},
       {"a", "b"},
       "priority",
       {{Step::Idle, "a"}, {Step::Reset, "a"}, {Step::Next, "a"}}},
      {"roles of the order without a strategy are skipped",
       {"b", "c"},
       {"ghost", "b", "c"},
       "priority",
       {{Step::Next, "b"}, {Step::Idle, "b"}, {Step::Next, "c"}}},
      {"round robin over a, b, c with b resting gives a, c, a",
       {"a", "b", "c"},
       {"a", "b", "c"},
       "round_robin",
       {{Step::Idle, "b"}, {Step::Next, "a"}, {Step::Next, "c"}, {Step::Next, "a"}}},
      {"round robin rotates without rests",
       {"a", "b", "c"},
       {"a", "b", "c"},
       "round_robin",
       {{Step::Next, "a"}, {Step::Next, "b"}, {Step::Next, "c"}, {Step::Next, "a"}}},
      {"round robin with every role resting starts over at the first, position 0",
       {"a", "b"},
       {"a", "b"},
       "round_robin",
       {{Step::Next, "a"},
        {Step::Idle, "a"},
        {Step::Idle, "b"},
        {Step::Next, "a"},
        {Step::Next, "a"},
        {Step::Next, "b"}}},
      {"an unknown mode is priority",
       {"a", "b"},
       {"a", "b"},
       "weighted",
       {{Step::Next, "a"}, {Step::Next, "a"}}},
      {"no strategies at all give none", {}, {"a", "b"}, "priority", {{Step::Next, "<none>"}}},
      {"round robin over an empty order gives none",
       {"a"},
       {},
       "round_robin",
       {{Step::Next, "<none>"}}},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and scheduler for each case keep rests and rotation from leaking into the next
    // one. The clock is declared first, so it outlives the scheduler that reads it.
    base::FakeClock clock;
    StrategyScheduler sched(strategiesFor(c.strategies), c.order, c.mode, clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Counted from 1, so "step 3" in a failure is the third entry of the script.
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const Step& s = c.steps[i];
      switch (s.kind) {
        case Step::Next:
          EXPECT_EQ(nameOf(sched.Next()), s.role);
          break;
        case Step::Idle:
          sched.RecordTick(s.role, false);
          break;
        case Step::Found:
          sched.RecordTick(s.role, true);
          break;
        case Step::Reset:
          sched.ResetIdle(s.role);
          break;
        case Step::Advance:
          clock.advance(s.by);
          break;
      }
    }
  }
}

TEST(StrategyScheduler, CurrentRoleIsTheLastThatFoundWork) {
  base::FakeClock clock;
  StrategyScheduler sched(strategiesFor({"a", "b"}), {"a", "b"}, "priority", clock);
  EXPECT_EQ(sched.CurrentRole(), "");
  sched.RecordTick("b", true);
  // An idle tick that comes later must not displace b.
  sched.RecordTick("a", false);
  EXPECT_EQ(sched.CurrentRole(), "b");
}

TEST(StrategyScheduler, ReconfigureKeepsTheRotationInRangeAndDropsRestsOfRemovedRoles) {
  base::FakeClock clock;
  StrategyScheduler sched(strategiesFor({"a", "b", "c"}), {"a", "b", "c"}, "round_robin", clock);
  EXPECT_EQ(nameOf(sched.Next()), "a");
  EXPECT_EQ(nameOf(sched.Next()), "b");  // the rotation position is now 2
  sched.RecordTick("c", false);
  sched.RecordTick("b", false);

  // Position 2 in an order of two is 0. c's rest goes with c; b keeps its rest.
  sched.Reconfigure(strategiesFor({"b", "d"}), {"b", "d"});
  EXPECT_EQ(sched.Len(), 2u);
  EXPECT_EQ(sched.PriorityOrder(), (Roles{"b", "d"}));
  // The scan starts at b, which still rests, and takes d. The position then wraps round to b,
  // which is passed over again, so d comes twice.
  EXPECT_EQ(nameOf(sched.Next()), "d");
  EXPECT_EQ(nameOf(sched.Next()), "d");

  // c comes back without its old rest and is offered first.
  sched.Reconfigure(strategiesFor({"b", "c"}), {"c", "b"});
  EXPECT_EQ(nameOf(sched.Next()), "c");

  // An empty configuration is accepted even after a full one: the roles are gone and Next gives
  // null.
  sched.Reconfigure({}, {});
  EXPECT_EQ(sched.Len(), 0u);
  EXPECT_EQ(nameOf(sched.Next()), "<none>");
}

}  // namespace
}  // namespace harbinet::workloop
