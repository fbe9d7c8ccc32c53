// Connecting with the committed credentials, and the offer to save them as a profile.
#include "base/text.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

// Runs the sign-in step: it starts the connect call as a background command, takes the answer back
// as a message, and either moves on or first offers to save the credentials as a profile. The
// answer carries the number drawn from seq_ at the start. The committed URL and key must be set
// before the start, since Retarget receives them there. The offer and its name editor are flags on
// one shared state, which the key handler and the view both read.
tui::Cmd Wizard::startConnect() {
  step_ = Step::Connect;
  connect_.connecting = true;
  connect_.err.clear();
  connect_.offer = false;
  connect_.editingName = false;
  connect_.seq = ++seq_;
  if (deps_.Retarget) deps_.Retarget(creds_.committedURL, creds_.committedKey);
  const uint64_t seq = connect_.seq;
  // The operation is copied so that the command holds its own callable and reads no wizard state
  // while it runs.
  auto connectFn = deps_.Connect;
  tui::Cmd work([seq, connectFn](const base::Context& ctx) -> tui::Msg {
    if (!connectFn) {
      return connectFailedMsg{base::Error("no platform connection configured — set "
                                          "HARBINET_API_KEY or run with --config"),
                              seq};
    }
    auto id = connectFn(ctx);
    if (!id) return connectFailedMsg{id.error(), seq};
    return connectedMsg{*id, seq};
  });
  return tui::Cmd::Batch({work, spin()});
}

tui::Cmd Wizard::onConnected(const connectedMsg& m) {
  connect_.connecting = false;
  connect_.identity = m.identity;
  if (!m.identity.AllowedWorkspaces.empty()) ws_.allowed = m.identity.AllowedWorkspaces;
  // A reconnect begun from the review returns there at once, skipping the profile lookup and the
  // workspace step.
  if (fromReview_) {
    fromReview_ = false;
    step_ = Step::Review;
    return {};
  }
  if (!deps_.Profiles) return toWorkspace();
  const profile::Credentials creds{creds_.committedKey, creds_.committedURL, knownWorkspace()};
  auto match = deps_.Profiles->Match(creds);
  // Two tests: the lookup must succeed, and it must have found a profile. A failed lookup is thus
  // treated like no match and leads to the offer.
  if (match && *match) {
    loadedProfile_ = (*match)->Name;
    profileName_ = (*match)->Name;
    review_.saveProfile = true;
    return toWorkspace();
  }
  auto name = deps_.Profiles->SuggestName(creds);
  connect_.suggested = name ? *name : "";
  connect_.offer = true;
  return {};
}

tui::Cmd Wizard::toWorkspace() {
  connect_.offer = false;
  connect_.editingName = false;
  return loadWorkspaces();
}

tui::Cmd Wizard::connectKey(const tui::Key& key) {
  const std::string k = key.String();
  // Checked before the offer because offer stays true while the name is edited; otherwise typing
  // "y" or "n" in a name would answer the question. Esc therefore falls back to the offer.
  if (connect_.editingName) {
    if (k == "esc") {
      connect_.editingName = false;
      return {};
    }
    if (k == "enter") {
      std::string name(base::trim_space(connect_.name.Value()));
      if (name.empty()) return {};
      profileName_ = name;
      review_.saveProfile = true;
      return toWorkspace();
    }
    connect_.name.Update(key);
    return {};
  }
  if (connect_.offer) {
    if (k == "y") {
      profileName_ = connect_.suggested;
      review_.saveProfile = true;
      return toWorkspace();
    }
    if (k == "e") {
      connect_.editingName = true;
      connect_.name.SetValue(connect_.suggested);
      return {};
    }
    if (k == "n") {
      // Declining still records the suggested name; it is the save switch that is turned off.
      profileName_ = connect_.suggested;
      review_.saveProfile = false;
      return toWorkspace();
    }
    return {};
  }
  // Past this point the keys act only on a failed connect: r sends the committed pair again, e
  // goes back to the fields with the last focus.
  if (connect_.connecting || connect_.err.empty()) return {};
  if (k == "r") return startConnect();
  if (k == "e") {
    step_ = Step::Credentials;
    focusCredentials(creds_.focus);
  }
  return {};
}

std::string Wizard::connectView() const {
  if (connect_.connecting) return titled("Connecting", loading("connecting to Harbinet"));
  if (!connect_.err.empty()) {
    return titled("Connecting",
                  failure("Could not reach the platform", connect_.err,
                          "Press r to retry, or e to edit credentials — a 404 here usually means "
                          "the key is fine but the backend url is not."));
  }
  const Identity& id = connect_.identity;
  std::string who = theme_.Success.Render("✓ connected") + " as " +
                    (id.AgentName.empty() ? id.User : id.AgentName);
  if (!id.TeamName.empty()) who += " · team " + id.TeamName;
  if (!id.TeamRole.empty()) who += " (" + id.TeamRole + ")";
  if (!id.BudgetNote.empty()) who += "\n" + theme_.Subtle.Render(id.BudgetNote);
  // Same precedence as in connectKey: the editor hides the offer.
  if (connect_.editingName) {
    return titled("Connected", who + "\n\nprofile name\n  " + connect_.name.View(theme_, true));
  }
  if (connect_.offer) {
    const int w = std::min(width(), 100) - 4;
    return titled(
        "Connected",
        who + "\n\n" +
            tui::Prose(theme_,
                       "These credentials are new to this machine. Save them as a profile so "
                       "the next launch is a single pick?",
                       w + 4) +
            "\n  " + theme_.Accent.Render(connect_.suggested) + "\n" +
            theme_.Subtle.Render("y saves under that name · e edits the name · n continues "
                                 "without saving"));
  }
  return titled("Connected", who);
}

}  // namespace harbinet::wizard
