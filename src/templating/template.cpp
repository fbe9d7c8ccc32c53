// Parsing and executing templates, and the errors both report.
#include "templating/template.h"

#include "base/text.h"
#include "templating/exec.h"
#include "templating/parse.h"

namespace harbinet::templating {
namespace {

// Turns template text into a tree, runs the tree against data, and reports failures of both stages
// as a TemplateError. Parse failures arrive with a byte offset and execution failures with a node;
// locate turns either into a line and column. Parse hands its tree to a Template, whose copies
// share it through a const pointer, and Render chains the two stages.
constexpr size_t kContextBytes = 20;

std::string location(const TemplateError& e) {
  return e.name + ":" + std::to_string(e.line) + ":" + std::to_string(e.column);
}

}  // namespace

std::string TemplateError::message() const {
  if (phase == Phase::kParse) return "template: " + location(*this) + ": " + reason;
  return "template: " + location(*this) + ": executing " + base::quote(name) + " at <" + context +
         ">: " + reason;
}

base::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  auto tree = detail::parse(name, text);
  if (!tree) {
    const auto loc = detail::locate(text, tree.error().pos);
    TemplateError e;
    e.phase = TemplateError::Phase::kParse;
    e.name = std::string(name);
    e.line = loc.line;
    e.column = loc.column;
    e.reason = tree.error().reason;
    return base::fail(base::Error::of(std::move(e)));
  }
  return Template(std::move(*tree));
}

base::Result<std::string> Template::Execute(const Value& data, const Limits& limits) const {
  auto out = detail::execute(*tree_, data, limits);
  if (out) return std::move(*out);
  TemplateError e;
  e.phase = TemplateError::Phase::kExecute;
  e.name = tree_->name;
  e.reason = out.error().reason;
  // An execution failure may have no node. It then has no position or context and is reported at
  // 1:1, since the field defaults of 0 are not valid 1-based positions.
  if (const detail::Node* n = out.error().node) {
    const auto loc = detail::locate(tree_->text, n->pos);
    e.line = loc.line;
    e.column = loc.column;
    const std::string_view src = n->src;
    e.context = std::string(base::truncate_bytes(src, kContextBytes));
    // A shorter result means the text was cut. The dots come on top of the byte limit, so the
    // context can be three bytes longer than it.
    if (e.context.size() < src.size()) e.context += "...";
  } else {
    e.line = 1;
    e.column = 1;
  }
  return base::fail(base::Error::of(std::move(e)));
}

const std::string& Template::name() const { return tree_->name; }

base::Result<std::string> Render(std::string_view name, std::string_view text, const Value& data) {
  auto tmpl = Template::Parse(name, text);
  if (!tmpl) return base::fail(tmpl.error());
  return tmpl->Execute(data);
}

}  // namespace harbinet::templating
