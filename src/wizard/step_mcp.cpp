// How the agent reaches the platform's MCP server, when no usable configuration exists.
#include "base/text.h"
#include "wizard/wizard.h"

namespace harbinet::wizard {

namespace {

// Settles how the agent will start the MCP server and records it as a decision: whether to write a
// file, where to, and with which command. The menu's cursor picks a branch; two of them go
// straight to the review, while the checkout branch opens a path editor and records once the path
// is accepted. A refused choice leaves a message in err and stays on the step.
struct MCPChoice {
  std::string_view Title, Description;
};
// The order is tied to the cases in mcpKey, and the view's uvx warning to row 0, so they must
// change together.
constexpr MCPChoice kChoices[] = {
    {"Write one for me", "run the published server with uvx — nothing to check out"},
    {"I have a checkout", "run the server from a local harbinet source tree"},
    {"Skip", "continue without MCP — loop mode will not work"},
};

}  // namespace

// The operation is tested first, so a wizard without it skips this step whatever status holds.
bool Wizard::mcpNeeded() const { return deps_.MCPStatus && mcp_.status.NeedsSetup(); }

tui::Cmd Wizard::mcpKey(const tui::Key& key) {
  const std::string k = key.String();
  // The editor takes keys first, so "j" and "k" reach the path as letters instead of moving the
  // cursor.
  if (mcp_.editing) {
    if (k == "esc") {
      mcp_.editing = false;
      return {};
    }
    if (k == "enter") {
      const std::string path(base::trim_space(mcp_.path.Value()));
      if (path.empty()) {
        mcp_.err = "type the path to the mcp-server directory";
        return {};
      }
      // Without a validator, a path that is not empty after trimming is accepted.
      if (deps_.ValidateMCPServerDir) {
        if (auto st = deps_.ValidateMCPServerDir(path); !st) {
          mcp_.err = st.error().message();
          return {};
        }
      }
      mcp_.editing = false;
      mcp_.err.clear();
      mcp_.decided = true;
      mcp_.write = true;
      mcp_.decidedPath = mcp_.status.WriteTo;
      mcp_.launch = {"uv", {"--directory", path, "run", "keldra-mcp"}};
      return toReview();
    }
    mcp_.path.Update(key);
    return {};
  }
  const size_t n = std::size(kChoices);
  if (k == "down" || k == "j") {
    mcp_.cursor = (mcp_.cursor + 1) % n;
  } else if (k == "up" || k == "k") {
    // Adding n first keeps the value from going below zero: from 0, (0 + 3 - 1) % 3 = 2, the last
    // row.
    mcp_.cursor = (mcp_.cursor + n - 1) % n;
  } else if (k == "enter") {
    mcp_.err.clear();
    switch (mcp_.cursor) {
      case 0:
        if (!mcp_.uvx) {
          mcp_.err = "uvx is not on your PATH — install uv, or point the wizard at a checkout";
          return {};
        }
        mcp_.decided = true;
        mcp_.write = true;
        mcp_.decidedPath = mcp_.status.WriteTo;
        mcp_.launch = {"uvx", {"harbinet-mcp"}};
        return toReview();
      case 1:
        mcp_.editing = true;
        return {};
      default:
        // Skipping is a decision too; path and launch are cleared in case an earlier choice filled
        // them.
        mcp_.decided = true;
        mcp_.write = false;
        mcp_.decidedPath.clear();
        mcp_.launch = {};
        return toReview();
    }
  }
  return {};
}

std::string Wizard::mcpView() const {
  std::string body;
  if (mcp_.status.IsTemplate) {
    body += theme_.Warn.Render("! found only the shipped example: ") + mcp_.status.Path + "\n\n";
  }
  for (size_t i = 0; i < std::size(kChoices); ++i) {
    const bool at = i == mcp_.cursor;
    std::string line = (at ? "› " : "  ") + std::string(kChoices[i].Title);
    body += (at ? theme_.Selected.Render(line) : line) + "\n    " +
            theme_.Subtle.Render(kChoices[i].Description);
    if (i == 0 && !mcp_.uvx)
      body += "\n    " + theme_.Warn.Render("unavailable — uvx is not on your PATH");
    body += "\n";
  }
  body.pop_back();
  if (mcp_.editing) {
    body += "\n\nPath to the mcp-server directory:\n  " + mcp_.path.View(theme_, true);
  }
  if (!mcp_.err.empty()) body += "\n\n" + theme_.Error.Render("✗ " + mcp_.err);
  return titled("How should the agent reach your board?", body);
}

}  // namespace harbinet::wizard
