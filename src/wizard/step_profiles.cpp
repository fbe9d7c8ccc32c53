// The splash's way out and the profile picker: saved profiles, used, edited or deleted.
#include "base/files.h"
#include "config/config.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

// Decides where the wizard goes after the splash and runs the saved-profile picker. Leaving the
// splash opens the picker only when a profile store exists and its listing succeeds with at least
// one entry; otherwise control goes to the credentials step. From the picker, a profile is copied
// into the other steps' state by loadProfile, and then either the connection starts at once or the
// credentials step opens for editing. List, cursor, delete question and error live in profiles_,
// which the key handler changes and the view only reads.
tui::Cmd Wizard::leaveSplash() {
  if (deps_.Profiles) {
    auto list = deps_.Profiles->List();
    if (list && !list->empty()) {
      profiles_.list = std::move(*list);
      profiles_.cursor = 0;
      step_ = Step::Profiles;
      return {};
    }
  }
  step_ = Step::Credentials;
  focusCredentials(0);
  return {};
}

// Seeds the credentials, work directory and provider answers from one profile. loadedProfile_
// keeps the name it came from, so the review step can save back under that name without asking
// about an overwrite.
void Wizard::loadProfile(const profile::Profile& p) {
  loadedProfile_ = p.Name;
  profileName_ = p.Name;
  review_.saveProfile = true;
  profileWorkspace_ = p.Credentials.Workspace;
  const std::string source = "profile \"" + p.Name + "\"";
  resetCredentials(p.Credentials.APIURL, p.Credentials.APIKey, source);
  creds_.workspaceSource = source;
  // Starting from the defaults gives the two builders below something to work from when the config
  // file cannot be read.
  config::Config cfg = config::defaults();
  if (auto text = base::read_file(deps_.Profiles->ConfigPath(p.Name))) {
    // A profile whose file does not decode still offers its credentials.
    (void)config::Decode(*text, cfg);
  }
  buildWorkDirRows(cfg.Git.BaseDir.empty() ? deps_.DefaultWorkDir : cfg.Git.BaseDir);
  buildProvider(cfg.LLM.Model, cfg.LLM.MaxBudgetUSD, cfg.LLM.Provider);
}

tui::Cmd Wizard::profilesKey(const tui::Key& key) {
  const std::string k = key.String();
  const size_t n = profiles_.list.size();
  // While the delete question is open it takes every key, so the cursor cannot move off the
  // profile being asked about.
  if (profiles_.confirmDelete) {
    if (k == "y") {
      profiles_.confirmDelete = false;
      if (auto st = deps_.Profiles->Delete(profiles_.list[profiles_.cursor].Name); !st) {
        profiles_.err = st.error().message();
        return {};
      }
      auto list = deps_.Profiles->List();
      profiles_.list = list ? std::move(*list) : std::vector<profile::Profile>{};
      if (profiles_.list.empty()) {
        step_ = Step::Credentials;
        focusCredentials(0);
      } else if (profiles_.cursor >= profiles_.list.size()) {
        // Deleting the bottom row leaves the cursor one past the end: with 3 profiles and cursor
        // 2, two remain and the cursor becomes 1.
        profiles_.cursor = profiles_.list.size() - 1;
      }
    } else if (k == "n") {
      profiles_.confirmDelete = false;
    }
    return {};
  }
  // The modulo steps and the list lookups below need at least one row.
  if (n == 0) return {};
  if (k == "j" || k == "down") {
    profiles_.cursor = (profiles_.cursor + 1) % n;
  } else if (k == "k" || k == "up") {
    // Adding n first keeps the unsigned value from going below zero: cursor 0 of 3 gives (0 + 3 -
    // 1) % 3 = 2.
    profiles_.cursor = (profiles_.cursor + n - 1) % n;
  } else if (k == "enter") {
    loadProfile(profiles_.list[profiles_.cursor]);
    // The credentials form is skipped on this path, so its values are committed here before the
    // connection starts.
    creds_.committedURL = creds_.url.Value();
    creds_.committedKey = creds_.key.Value();
    return startConnect();
  } else if (k == "e") {
    loadProfile(profiles_.list[profiles_.cursor]);
    step_ = Step::Credentials;
    focusCredentials(0);
  } else if (k == "n") {
    step_ = Step::Credentials;
    focusCredentials(0);
  } else if (k == "d") {
    profiles_.confirmDelete = true;
    profiles_.err.clear();
  }
  return {};
}

std::string Wizard::profilesView() const {
  std::string body;
  for (size_t i = 0; i < profiles_.list.size(); ++i) {
    const profile::Profile& p = profiles_.list[i];
    std::string row = (i == profiles_.cursor ? "› " : "  ") + p.Name;
    std::string where = p.Credentials.Workspace;
    if (!p.Credentials.APIURL.empty()) where += (where.empty() ? "" : " · ") + p.Credentials.APIURL;
    if (!where.empty()) row += "  " + theme_.Subtle.Render(where);
    body += (i == profiles_.cursor ? theme_.Selected.Render(row) : row) + "\n";
  }
  if (profiles_.confirmDelete) {
    body += "\n" + theme_.Warn.Render("delete profile \"" + profiles_.list[profiles_.cursor].Name +
                                      "\" and its stored key? (y/n)");
  }
  if (!profiles_.err.empty()) body += "\n" + theme_.Error.Render("✗ " + profiles_.err);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return titled("Which profile?", body);
}

}  // namespace harbinet::wizard
