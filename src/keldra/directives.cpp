// Project directives: fetched from the board's context and notes, read from loosely typed
// content, rendered as prompt text.
#include "keldra/directives.h"

#include <functional>
#include <utility>

#include "base/text.h"
#include "keldra/client.h"

namespace harbinet::keldra {

using base::json::Value;

namespace {

// The member's text when it is a string, else "".
std::string text(const Value& obj, const char* key) {
  // A missing key and a value of another kind both read as "", so callers test one thing,
  // emptiness, for both cases.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Used for members that must hold real text, such as a required key. Optional members go through
// text instead and keep their spaces: "  Ship it " comes back as "Ship it" here, while a priority
// of " high " stays " high ".
std::string trimmed(const Value& obj, const char* key) {
  return std::string(base::trim_space(text(obj, key)));
}

// The strings of an array whose trimmed text is non-empty, each kept as it is.
std::vector<std::string> textList(const Value& content, const char* key) {
  std::vector<std::string> out;
  auto it = content.find(key);
  if (it == content.end() || !it->is_array()) return out;
  for (const Value& item : *it) {
    if (!item.is_string()) continue;
    // A reference into the content, so a string is copied only when it passes the blank check and
    // is pushed.
    const auto& s = item.get_ref<const std::string&>();
    // Trimming serves only the test. "  use tabs" is pushed with its leading spaces, while "   "
    // is dropped.
    if (!base::trim_space(s).empty()) out.push_back(s);
  }
  return out;
}

// Objects of an array whose required member (trimmed) is non-empty, each made by make.
template <class T>
std::vector<T> objectList(const Value& content, const char* key, const char* required,
                          const std::function<T(const Value&, std::string)>& make) {
  std::vector<T> out;
  auto it = content.find(key);
  if (it == content.end() || !it->is_array()) return out;
  for (const Value& item : *it) {
    // An item of another kind is skipped on its own, and the valid entries around it still come
    // through in order.
    if (!item.is_object()) continue;
    // The trimmed required text is both the filter and the value handed to make, so make gets it
    // ready and reads only the other members from item.
    std::string first = trimmed(item, required);
    if (!first.empty()) out.push_back(make(item, std::move(first)));
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The index decides, not whether out is empty, so an empty first line still gets its
    // separator: {"", "x"} with "\n" gives "\nx".
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

// "HEADING:\n" and one "- " line per entry; nothing for no entries.
template <class T>
void section(std::vector<std::string>& out, const char* heading, const std::vector<T>& items,
             const std::function<std::string(const T&)>& line) {
  // Pushing nothing here is what lets block see an empty list and drop its title when none of its
  // sections has entries.
  if (items.empty()) return;
  std::vector<std::string> lines;
  for (const T& item : items) lines.push_back("- " + line(item));
  out.push_back(std::string(heading) + ":\n" + joinLines(lines, "\n"));
}

void block(std::vector<std::string>& out, const char* title,
           const std::vector<std::string>& sections) {
  if (sections.empty()) return;
  out.push_back(std::string(title) + "\n\n" + joinLines(sections, "\n\n"));
}

// The line function for lists that are already plain strings, since section wants one for every
// entry type.
std::string same(const std::string& s) { return s; }

}  // namespace

// Each list and CodingStandards is assigned, not appended to, so a missing key clears what d held
// before. Scope and PinnedNotes are not touched; GetProjectDirectives sets those itself. Content
// that is not an object leaves all of d as it was.
void fillDirectivesFromContent(ProjectDirectives& d, const Value& content) {
  if (!content.is_object()) return;
  d.CodingStandards = trimmed(content, "coding_standards");
  d.Constraints = textList(content, "constraints");
  d.Exclusions = textList(content, "exclusions");
  d.TechStack = textList(content, "tech_stack");
  d.Objectives = objectList<DefinitionObjective>(
      content, "objectives", "text", [](const Value& o, std::string first) {
        return DefinitionObjective{std::move(first), text(o, "priority")};
      });
  d.Decisions = objectList<DefinitionDecision>(
      content, "decisions", "decision", [](const Value& o, std::string first) {
        return DefinitionDecision{std::move(first), text(o, "rationale")};
      });
  d.Milestones = objectList<DefinitionMilestone>(
      content, "milestones", "title", [](const Value& o, std::string first) {
        return DefinitionMilestone{std::move(first), text(o, "date"), text(o, "type")};
      });
  d.Stakeholders = objectList<DefinitionStakeholder>(
      content, "stakeholders", "name", [](const Value& o, std::string first) {
        return DefinitionStakeholder{std::move(first), text(o, "role")};
      });
  // The required member is the url, but Label comes first in the struct, so the two initializers
  // stand in the reverse order of the other lists.
  d.References = objectList<DefinitionReference>(
      content, "references", "url", [](const Value& o, std::string first) {
        return DefinitionReference{text(o, "label"), std::move(first)};
      });
}

std::string Format(const ProjectDirectives* d) { return d == nullptr ? "" : Format(*d); }

// Renders in a fixed order: scope, the mandatory block, the context block, then the pinned notes.
// With one constraint "No new deps" and nothing else, the result is "##
// MANDATORY\n\nCONSTRAINTS:\n- No new deps".
std::string Format(const ProjectDirectives& d) {
  static const std::string kDash = " \u2014 ";
  std::vector<std::string> blocks;
  if (!d.Scope.empty()) blocks.push_back("PROJECT SCOPE:\n" + d.Scope);

  std::vector<std::string> mandatory;
  // The entry type is spelled out because neither a lambda nor a plain function lets the compiler
  // deduce T through the std::function parameter.
  section<DefinitionObjective>(mandatory, "OBJECTIVES", d.Objectives, [](const auto& o) {
    return o.Priority.empty() ? o.Text : o.Text + " [" + o.Priority + "]";
  });
  section<std::string>(mandatory, "CONSTRAINTS", d.Constraints, same);
  section<std::string>(mandatory, "EXCLUSIONS", d.Exclusions, same);
  // This is one free text and not a list, so it skips section and gets no "- " prefix.
  if (!d.CodingStandards.empty()) mandatory.push_back("CODING STANDARDS:\n" + d.CodingStandards);
  block(blocks, "## MANDATORY", mandatory);

  std::vector<std::string> context;
  section<std::string>(context, "TECH STACK", d.TechStack, same);
  // The dash appears only with a rationale: "Use gRPC" alone stays as it is, with no trailing
  // separator.
  section<DefinitionDecision>(context, "KEY DECISIONS", d.Decisions, [](const auto& x) {
    return x.Rationale.empty() ? x.Decision : x.Decision + kDash + x.Rationale;
  });
  section<DefinitionMilestone>(context, "MILESTONES", d.Milestones, [](const auto& m) {
    std::string line = m.Title + " (" + m.Date + ")";
    return m.Type.empty() ? line : line + " [" + m.Type + "]";
  });
  section<DefinitionStakeholder>(context, "STAKEHOLDERS", d.Stakeholders, [](const auto& s) {
    return s.Role.empty() ? s.Name : s.Name + kDash + s.Role;
  });
  section<DefinitionReference>(context, "REFERENCES", d.References, [](const auto& r) {
    return r.Label.empty() ? r.URL : r.Label + ": " + r.URL;
  });
  block(blocks, "## PROJECT CONTEXT", context);

  // Each note is a block of its own after the context block, so notes show up even when the board
  // has no definition.
  for (const PinnedNote& n : d.PinnedNotes) {
    blocks.push_back("NOTE \u2014 " + n.Title + ":\n" + n.Content);
  }
  return joinLines(blocks, "\n\n");
}

base::Status Client::GetProjectDirectives(const base::Context& ctx, std::string_view ws,
                                          std::string_view board, ProjectDirectives& out) const {
  // Clearing first means nothing from an earlier call survives, whichever return is taken.
  out = ProjectDirectives{};
  auto context =
      getWith(ctx,
              url("GetProjectDirectives", "/api/workspaces/{}/boards/{}/context",
                  {wsSlug(ws), boardID(board)}),
              {"building context request", "fetching board context", "reading context body"});
  if (!context) return base::fail(context.error());
  // A board without a definition, or a platform that cannot say, leaves that part empty.
  if (context->status < 400) {
    // A body that does not decode is treated like a missing definition: no error is returned and
    // the notes are still fetched.
    if (auto decoded = base::json::decode<BoardContext>(context->body);
        decoded && decoded->definition) {
      out.Scope = std::string(base::trim_space(decoded->definition->scope));
      fillDirectivesFromContent(out, decoded->definition->content);
    }
  }
  // Sent whatever status the context request had; only a failed result from that request stops the
  // call before this point.
  auto notes = getWith(ctx,
                       url("GetProjectDirectives", "/api/workspaces/{}/boards/{}/notes",
                           {wsSlug(ws), boardID(board)}),
                       {"building notes request", "fetching notes", "reading notes body"});
  // By now out may already hold the definition, so a caller that gets this error can find out
  // partly filled.
  if (!notes) return base::fail(notes.error());
  if (notes->status < 400) {
    if (auto list = base::json::decode<std::vector<BoardNote>>(notes->body)) {
      for (const BoardNote& n : *list) {
        // Order follows the platform's list. The content test is for emptiness only, without
        // trimming, and a note without a title is still taken.
        if (n.pinned && !n.content.empty()) out.PinnedNotes.push_back({n.title, n.content});
      }
    }
  }
  return {};
}

}  // namespace harbinet::keldra
