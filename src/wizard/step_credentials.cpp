// The backend URL and agent key.
#include "base/text.h"
#include "config/config.h"
#include "doctor/check.h"
#include "wizard/answers.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

namespace {

// The URL presets: the platform's default local address.
std::vector<std::string> urlPresets() { return {config::defaults().Keldra.APIURL}; }

}  // namespace

// Replaces both inputs outright, so limits, masking and placeholders have to be set again each
// time. An empty source leaves the earlier source labels standing.
void Wizard::resetCredentials(const std::string& url, const std::string& key,
                              const std::string& source) {
  const auto presets = urlPresets();
  creds_.url = {};
  creds_.url.CharLimit = 256;
  creds_.url.Placeholder = presets.front();
  creds_.url.SetValue(url);
  creds_.key = {};
  creds_.key.CharLimit = 512;
  creds_.key.Masked = true;
  creds_.key.Placeholder = std::string(doctor::kAgentKeyPrefix) + "…";
  creds_.key.SetValue(key);
  // -1 means the URL equals no preset; the match is on the exact text.
  creds_.preset = -1;
  for (size_t i = 0; i < presets.size(); ++i) {
    if (presets[i] == url) creds_.preset = static_cast<int>(i);
  }
  if (!source.empty()) creds_.urlSource = creds_.keySource = source;
}

void Wizard::focusCredentials(int field) {
  creds_.focus = field;
  creds_.err.clear();
}

tui::Cmd Wizard::credentialsKey(const tui::Key& key) {
  const std::string k = key.String();
  const auto presets = urlPresets();
  if (k == "tab" || k == "shift+tab") {
    // Field 0 is the URL and 1 the key, so 1 - focus swaps them in either direction.
    creds_.focus = 1 - creds_.focus;
    return {};
  }
  if (creds_.focus == 0 && (k == "up" || k == "down")) {
    const std::string typed = creds_.url.Value();
    bool onPreset = typed.empty();
    for (const auto& p : presets) onPreset = onPreset || p == typed;
    const bool onlyOneSelected = presets.size() == 1 && creds_.preset == 0;
    // The arrows must not overwrite an address typed by hand: they act only on an empty field or
    // one holding a preset. A lone preset already selected has nothing to cycle to.
    if (!onPreset || onlyOneSelected) return {};
    const int n = static_cast<int>(presets.size());
    // From -1 either arrow lands on the first preset. Otherwise up adds n - 1 to stay
    // non-negative, so with three presets 0 goes to (0 + 2) % 3 = 2.
    creds_.preset = creds_.preset < 0 ? 0 : (creds_.preset + (k == "up" ? n - 1 : 1)) % n;
    creds_.url.SetValue(presets[static_cast<size_t>(creds_.preset)]);
    return {};
  }
  if (k == "enter") {
    // Both fields are checked before anything is committed, so a refused entry leaves the earlier
    // committed pair as it was.
    auto url = normalizeHost(creds_.url.Value());
    if (!url) {
      creds_.err = url.error().message();
      return {};
    }
    std::string apiKey(base::trim_space(creds_.key.Value()));
    if (apiKey.empty()) {
      creds_.err = "paste an agent key — mint one on the platform under Agents";
      return {};
    }
    creds_.url.SetValue(*url);
    creds_.committedURL = *url;
    creds_.committedKey = apiKey;
    creds_.err.clear();
    return startConnect();
  }
  tui::TextInput& field = creds_.focus == 0 ? creds_.url : creds_.key;
  if (field.Update(key) && creds_.focus == 0) {
    // An edit can leave or reach a preset, so the index is worked out again from the text.
    creds_.preset = -1;
    for (size_t i = 0; i < presets.size(); ++i) {
      if (presets[i] == creds_.url.Value()) creds_.preset = static_cast<int>(i);
    }
  }
  return {};
}

std::string Wizard::credentialsView() const {
  auto field = [&](std::string_view label, const tui::TextInput& in, bool focused,
                   const std::string& source) {
    std::string line = (focused ? theme_.Accent.Render("› ") : "  ") +
                       theme_.Subtitle.Render(label) + "\n  " + in.View(theme_, focused);
    if (!source.empty() && source != "not set") {
      line += "\n  " + theme_.Subtle.Render("from " + source);
    }
    return line;
  };
  std::string body = field("backend url", creds_.url, creds_.focus == 0, creds_.urlSource) +
                     "\n\n" + field("agent key", creds_.key, creds_.focus == 1, creds_.keySource);
  if (!creds_.err.empty()) body += "\n\n" + theme_.Error.Render("✗ " + creds_.err);
  return titled("Which backend, and with which key?", body);
}

}  // namespace harbinet::wizard
