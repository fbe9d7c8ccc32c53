// Branch names, the Branch/PR block of card descriptions, commit messages and the other
// short texts the card flows share.
#include "workloop/loop/card_text.h"

#include <algorithm>
#include <vector>

#include "base/lines.h"
#include "base/text.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

namespace {

constexpr size_t kBranchTextLimit = 40;
constexpr std::string_view kBlockRule = "---";
constexpr std::string_view kBranchLabel = "Branch: ";
constexpr std::string_view kPRLabel = "PR: ";
constexpr std::string_view kGitHubHost = "github.com";

bool isBlank(std::string_view line) { return base::trim_space(line).empty(); }

// A "PR:" line. A block written while the pull request could not be opened ends in a bare
// "PR:" once trimmed; it is a block all the same, so that the next ship replaces it
// instead of leaving it behind.
bool isPRLine(std::string_view trimmed) {
  return trimmed.starts_with(kPRLabel) || trimmed == base::trim_space(kPRLabel);
}

// The lower-case letters, digits and single "-" runs of text's first `limit` bytes, with
// no "-" at either end.
std::string branchSafe(std::string_view text, size_t limit) {
  text = text.substr(0, std::min(text.size(), limit));
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && !out.ends_with('-')) {
      // "-" itself joins this branch too, so a run of separators never doubles and a
      // leading "-" (which git reads as an option) never starts the name.
      out += '-';
    }
  }
  while (out.ends_with('-')) out.pop_back();
  return out;
}

}  // namespace

std::string sanitizeBranch(std::string_view cardID, std::string_view text) {
  std::string name = branchSafe(text, kBranchTextLimit);
  if (!name.empty()) return name;
  // The card ID is platform text as well: it gets the same treatment, never a pass.
  name = branchSafe(cardID, kBranchTextLimit);
  return name.empty() ? std::string("card") : name;
}

UpsertedDescription upsertBranchPRBlock(std::string_view description, std::string_view branch,
                                        std::string_view url) {
  const std::vector<std::string_view> lines = base::split_lines(description);
  const std::string branchLine = std::string(kBranchLabel) + std::string(branch);
  const std::string prLine =
      std::string(base::trim_space(std::string(kPRLabel) + std::string(url)));

  std::vector<std::string_view> kept;
  int blocks = 0;
  bool matched = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i + 2 < lines.size() && base::trim_space(lines[i]) == kBlockRule &&
        base::trim_space(lines[i + 1]) == branchLine && isPRLine(base::trim_space(lines[i + 2]))) {
      ++blocks;
      matched = base::trim_space(lines[i + 2]) == prLine;
      i += 2;
      if (i + 1 < lines.size() && isBlank(lines[i + 1])) ++i;
      continue;
    }
    kept.push_back(lines[i]);
  }
  if (blocks == 1 && matched) return {std::string(description), false};

  while (!kept.empty() && isBlank(kept.back())) kept.pop_back();
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  if (!out.empty()) out += "\n\n";
  out +=
      std::string(kBlockRule) + "\n" + branchLine + "\n" + std::string(kPRLabel) + std::string(url);
  return {std::move(out), true};
}

std::string extractPRBranch(std::string_view description) {
  for (std::string_view line : base::split_lines(description)) {
    std::string_view t = base::trim_space(line);
    if (t.starts_with(kBranchLabel)) return std::string(t.substr(kBranchLabel.size()));
  }
  return "";
}

std::string extractPRURL(std::string_view description) {
  static const std::string kWebPrefix = "https://" + std::string(kGitHubHost);
  for (std::string_view line : base::split_lines(description)) {
    std::string_view t = base::trim_space(line);
    if (t.starts_with(kPRLabel)) return std::string(t.substr(kPRLabel.size()));
    if (line.find(kGitHubHost) == std::string_view::npos ||
        line.find("/pull/") == std::string_view::npos) {
      continue;
    }
    size_t start = line.find(kWebPrefix);
    if (start == std::string_view::npos) continue;
    std::string_view rest = line.substr(start);
    size_t end = rest.find_first_of(" \t\r\f\v");
    return std::string(rest.substr(0, end));
  }
  return "";
}

std::string commitMessageFor(const keldra::StageConfig& stage, std::string_view workspaceTemplate,
                             std::string_view cardID, std::string_view title) {
  if (!stage.git.branch_prefix.empty()) {
    return "docs(" + std::string(cardID) + "): " + std::string(title);
  }
  return renderCommitMessage(workspaceTemplate, cardID, title);
}

}  // namespace harbinet::workloop
