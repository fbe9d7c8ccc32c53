// The coding agent, model, budget and keep-alive.
#include <algorithm>

#include "base/text.h"
#include "wizard/answers.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

namespace {

// Runs the provider step, whose fields depend on how much the chosen board fixes in loop mode.
// boardPin works that out from the mode and board on each call, and the key handler, the commit
// and the view all branch on it, so a field number means the same thing in each. buildProvider
// seeds the inputs, keys edit provider_ in place, and enter validates them and copies them to the
// committed fields. The wizard then moves to the MCP step or the review. A model named low, mid or
// premium counts as a tier, not a runnable model.
bool isTier(std::string_view model) {
  return model == "low" || model == "mid" || model == "premium";
}

}  // namespace

// An empty model, or a budget of zero or less, falls back to the defaults in deps_. The agent
// index is left as it was when provider is empty or matches no entry.
void Wizard::buildProvider(const std::string& model, double budget, const std::string& provider) {
  provider_.model = {};
  provider_.model.CharLimit = 128;
  provider_.model.Placeholder = "model name";
  provider_.model.SetValue(model.empty() ? deps_.DefaultModel : model);
  provider_.budget = {};
  provider_.budget.CharLimit = 16;
  provider_.budget.Placeholder = "5.00";
  provider_.budget.SetValue(base::format_fixed2(budget > 0 ? budget : deps_.DefaultBudget));
  if (!provider.empty()) {
    for (size_t i = 0; i < deps_.Providers.size(); ++i) {
      // Both names go through providerConfigName before they are compared. The loop does not stop
      // at a match, so the last matching entry wins.
      if (providerConfigName(deps_.Providers[i]) == providerConfigName(provider)) {
        provider_.agent = i;
      }
    }
  }
}

// Tells how much the board fixes. Only loop mode with a chosen board that names a loop model can
// pin something. The tier test comes first, so a model of "mid" gives Tier even when the board
// names a provider; another model name gives Agent only together with a provider.
Wizard::Pin Wizard::boardPin() const {
  if (kModes[mode_.cursor].Mode != "loop" || !board_.chosen || board_.chosen->LoopModel.empty()) {
    return Pin::None;
  }
  if (isTier(board_.chosen->LoopModel)) return Pin::Tier;
  return board_.chosen->LoopProvider.empty() ? Pin::None : Pin::Agent;
}

// Number of fields that tab cycles through. Without a pinned agent they are agent, model and
// budget, plus keep-alive in loop mode, where it has a meaning.
int Wizard::providerFieldCount() const {
  if (boardPin() == Pin::Agent) return 2;  // budget, keep-alive
  return kModes[mode_.cursor].Mode == "loop" ? 4 : 3;
}

// Checks run in order and the first failure leaves the step open with its message. The committed
// fields are written only after all checks pass, so a rejected entry never replaces an earlier
// answer.
tui::Cmd Wizard::commitProvider() {
  // With a pinned agent the board supplies both agent and model, so the local choices are not
  // checked.
  if (boardPin() != Pin::Agent) {
    // This also catches an empty provider list, where even index 0 is out of range.
    if (provider_.agent >= deps_.Providers.size()) {
      provider_.err = "no coding agent available to run with";
      return {};
    }
    if (base::trim_space(provider_.model.Value()).empty()) {
      provider_.err = "give the agent a model name";
      return {};
    }
  }
  auto budget = parseBudget(provider_.budget.Value());
  if (!budget) {
    provider_.err = budget.error().message();
    return {};
  }
  provider_.err.clear();
  if (boardPin() != Pin::Agent) {
    provider_.committedModel = std::string(base::trim_space(provider_.model.Value()));
  }
  provider_.committedBudget = *budget;
  // A visit that began from a review row goes straight back there, and the flag is cleared so that
  // it applies to one visit only.
  if (fromReview_) {
    fromReview_ = false;
    step_ = Step::Review;
    return {};
  }
  if (mcpNeeded()) {
    mcp_.err.clear();
    step_ = Step::MCP;
    return {};
  }
  return toReview();
}

tui::Cmd Wizard::providerKey(const tui::Key& key) {
  const std::string k = key.String();
  const int fields = providerFieldCount();
  if (k == "tab") {
    provider_.field = (provider_.field + 1) % fields;
    return {};
  }
  if (k == "shift+tab") {
    // Wraps backwards without a negative remainder: field 0 of 4 gives (0 + 4 - 1) % 4 = 3.
    provider_.field = (provider_.field + fields - 1) % fields;
    return {};
  }
  if (k == "enter") return commitProvider();
  if (boardPin() == Pin::Agent) {
    // Field 0 is the budget, field 1 the switch.
    if (provider_.field == 1) {
      if (k == " ") provider_.keepAlive = !provider_.keepAlive;
      return {};
    }
    provider_.budget.Update(key);
    return {};
  }
  switch (provider_.field) {
    case 0: {
      const size_t n = deps_.Providers.size();
      // An empty list would make the modulo below divide by zero.
      if (n == 0) return {};
      if (k == "left" || k == "h" || k == "up" || k == "k") {
        provider_.agent = (provider_.agent + n - 1) % n;
      } else if (k == "right" || k == "l" || k == "down" || k == "j") {
        provider_.agent = (provider_.agent + 1) % n;
      }
      return {};
    }
    case 1:
      provider_.model.Update(key);
      return {};
    case 2:
      provider_.budget.Update(key);
      return {};
    default:
      // Tab reaches this field, number 3, only in loop mode, where providerFieldCount returns 4.
      if (k == " ") provider_.keepAlive = !provider_.keepAlive;
      return {};
  }
}

// The focus numbers here must match providerKey: budget and keep-alive are 0 and 1 when the agent
// is pinned, but 2 and 3 otherwise.
std::string Wizard::providerView() const {
  auto label = [&](std::string_view text, bool focused) {
    return (focused ? theme_.Accent.Render("› ") : std::string("  ")) +
           theme_.Subtitle.Render(text);
  };
  const int w = std::min(width(), 100);
  const bool loop = kModes[mode_.cursor].Mode == "loop";
  const std::string keepAlive = provider_.keepAlive ? "wait for re-enable" : "exit";
  std::string body;
  if (boardPin() == Pin::Agent) {
    // board_.chosen can be dereferenced here and in the tier branch because boardPin returns None
    // when no board is chosen.
    body += "agent  " + board_.chosen->LoopProvider + theme_.Subtle.Render(" (set by the board)") +
            "\nmodel  " + board_.chosen->LoopModel + theme_.Subtle.Render(" (set by the board)") +
            "\n\n" + label("session budget ceiling (USD)", provider_.field == 0) + "\n  " +
            provider_.budget.View(theme_, provider_.field == 0) + "\n" +
            tui::Prose(theme_,
                       "Each session may spend the board remaining budget or your ceiling "
                       "below, whichever is lower.",
                       w) +
            "\n\n" + label("on loop off", provider_.field == 1) + "\n  " + keepAlive;
  } else {
    if (boardPin() == Pin::Tier) {
      body += tui::Prose(theme_,
                         "This board's loop pins the tier \"" + board_.chosen->LoopModel +
                             "\": routing intent, not a runnable model id. The agent and model "
                             "below are the fallback that actually runs.",
                         w) +
              "\n\n";
    }
    body += label("agent", provider_.field == 0) + "\n  ";
    if (deps_.Providers.empty()) {
      body += theme_.Error.Render("No coding agent found on this machine.") + "\n  " +
              theme_.Subtle.Render(
                  "Install one (claude or codex) and make sure it is on your "
                  "PATH, then rerun the wizard.");
    } else {
      for (size_t i = 0; i < deps_.Providers.size(); ++i) {
        const std::string& p = deps_.Providers[i];
        body += (i == provider_.agent ? theme_.Selected.Render("[" + p + "]") : " " + p + " ");
        body += " ";
      }
    }
    body += "\n\n" + label("model", provider_.field == 1) + "\n  " +
            provider_.model.View(theme_, provider_.field == 1) + "\n\n" +
            label("budget (USD)", provider_.field == 2) + "\n  " +
            provider_.budget.View(theme_, provider_.field == 2);
    if (loop) body += "\n\n" + label("on loop off", provider_.field == 3) + "\n  " + keepAlive;
  }
  if (!provider_.err.empty()) body += "\n\n" + theme_.Error.Render("✗ " + provider_.err);
  return titled("How should it run?", body);
}

}  // namespace harbinet::wizard
