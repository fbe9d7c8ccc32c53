// A board's project directives: its definition (scope, objectives, constraints, ...) and
// pinned notes, read from the platform's loosely typed content and rendered as the plain
// text block that agent prompts embed.
//
//   keldra::ProjectDirectives d;
//   if (auto st = client.GetProjectDirectives(ctx, ws, board, d); !st) warn(st.error());
//   std::string block = keldra::Format(d);   // "" for a board without any
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace harbinet::keldra {

struct DefinitionObjective {
  std::string Text{};
  std::string Priority{};
  friend bool operator==(const DefinitionObjective&, const DefinitionObjective&) = default;
};

struct DefinitionDecision {
  std::string Decision{};
  std::string Rationale{};
  friend bool operator==(const DefinitionDecision&, const DefinitionDecision&) = default;
};

struct DefinitionMilestone {
  std::string Title{};
  std::string Date{};
  std::string Type{};
  friend bool operator==(const DefinitionMilestone&, const DefinitionMilestone&) = default;
};

struct DefinitionStakeholder {
  std::string Name{};
  std::string Role{};
  friend bool operator==(const DefinitionStakeholder&, const DefinitionStakeholder&) = default;
};

struct DefinitionReference {
  std::string Label{};
  std::string URL{};
  friend bool operator==(const DefinitionReference&, const DefinitionReference&) = default;
};

struct PinnedNote {
  std::string Title{};
  std::string Content{};
  friend bool operator==(const PinnedNote&, const PinnedNote&) = default;
};

struct ProjectDirectives {
  std::string Scope{};
  std::vector<DefinitionObjective> Objectives{};
  std::vector<std::string> Constraints{};
  std::vector<std::string> Exclusions{};
  std::string CodingStandards{};
  std::vector<std::string> TechStack{};
  std::vector<DefinitionDecision> Decisions{};
  std::vector<DefinitionMilestone> Milestones{};
  std::vector<DefinitionStakeholder> Stakeholders{};
  std::vector<DefinitionReference> References{};
  std::vector<PinnedNote> PinnedNotes{};
  friend bool operator==(const ProjectDirectives&, const ProjectDirectives&) = default;
};

// Fills the definition's part of d from its content object. Every key is optional and
// every value is checked for its kind; what does not fit is left out, never an error.
void fillDirectivesFromContent(ProjectDirectives& d, const base::json::Value& content);

// The directives as prompt text: blocks joined by an empty line, each only when it has
// something to say; "" for an empty record. An absent record renders as "".
std::string Format(const ProjectDirectives& d);
std::string Format(const ProjectDirectives* d);

}  // namespace harbinet::keldra
