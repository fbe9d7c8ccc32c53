// The template parser: recursive descent over the tokens, with the checks that can be
// made before any data is seen (known functions, declared variables, break and continue
// inside range, commands that can run in a pipeline).
#include "templating/parse.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/text.h"
#include "templating/lex.h"
#include "templating/literal.h"

namespace harbinet::templating::detail {
namespace {

// Turns template text into a Tree, or into a position and reason on the first error. parse()
// stores the text in the Tree, lexes that stored copy and runs a Parser over the tokens. Control
// descends from run through textOrAction and action to control or pipeline, then command, operand
// and term, where a parenthesis leads back to pipeline. These methods share one token cursor, the
// list of declared variables and two nesting counters. Errors are thrown as Failure from any depth
// and caught in parse().
constexpr std::array<std::pair<std::string_view, Builtin>, 18> kBuiltins{{
    {"and", Builtin::kAnd},
    {"eq", Builtin::kEq},
    {"ge", Builtin::kGe},
    {"gt", Builtin::kGt},
    {"html", Builtin::kHtml},
    {"index", Builtin::kIndex},
    {"js", Builtin::kJs},
    {"le", Builtin::kLe},
    {"len", Builtin::kLen},
    {"lt", Builtin::kLt},
    {"ne", Builtin::kNe},
    {"not", Builtin::kNot},
    {"or", Builtin::kOr},
    {"print", Builtin::kPrint},
    {"printf", Builtin::kPrintf},
    {"println", Builtin::kPrintln},
    {"slice", Builtin::kSlice},
    {"urlquery", Builtin::kUrlquery},
}};

// Thrown only by Parser::fail and turned into a ParseFailure by parse(), so it does not leave this
// translation unit.
struct Failure {
  size_t pos;
  std::string reason;
};

// What an item of a list turned out to be: a node, or the {{end}} / {{else}} that closes
// the list.
struct Item {
  // For kEnd and kElse the node is null, so callers must look at mark before storing it.
  enum class Mark { kNode, kEnd, kElse };
  Mark mark = Mark::kNode;
  NodePtr node;
  size_t pos = 0;
};

// How a token reads in messages: EOF, <keyword>, or its text quoted (cut after 10 bytes).
std::string describe(const Token& t) {
  if (t.type == Tok::kEOF) return "EOF";
  if (isKeyword(t.type)) return "<" + std::string(t.text) + ">";
  if (t.text.size() > 10) {
    std::string q = base::quote(base::truncate_runes(t.text, 10));
    return q + "...";
  }
  return base::quote(t.text);
}

// Serves for one run over one token list. Variable names are kept as views taken from the tokens,
// so tree_.text must stay unchanged while the parser works. References to tokens stay valid across
// reads because toks_ is not modified after construction.
class Parser {
 public:
  Parser(Tree& tree, Lexed lexed)
      : tree_(tree), toks_(std::move(lexed.tokens)), lexError_(std::move(lexed.error)) {}

  std::unique_ptr<ListNode> run() {
    auto root = std::make_unique<ListNode>(0);
    while (peek().type != Tok::kEOF) {
      Item item = textOrAction();
      // At the top level nothing is open, so a closer here has no structure to belong to.
      if (item.mark == Item::Mark::kEnd) fail(item.pos, "unexpected {{end}}");
      if (item.mark == Item::Mark::kElse) fail(item.pos, "unexpected {{else}}");
      root->nodes.push_back(std::move(item.node));
    }
    return root;
  }

 private:
  // --- tokens ---

  const Token& at(size_t i) const { return toks_[std::min(i, toks_.size() - 1)]; }
  // A lexer error is raised only when the parser reaches its token, so a parse error earlier in
  // the text is reported first.
  const Token& checked(const Token& t) const {
    if (t.type == Tok::kError) fail(t.pos, lexError_);
    return t;
  }
  // The index may run past the end: at() clamps it, so the final kEOF or kError token repeats.
  // That needs a non-empty list, which lex provides by ending with one of those two. end_ is
  // recorded for source().
  const Token& next() {
    const Token& t = checked(at(i_));
    ++i_;
    end_ = t.pos + t.text.size();
    return t;
  }
  // Moves only the index. end_ still marks the end of the token that was put back, so source() has
  // to be called before looking further ahead.
  void backup(size_t n = 1) { i_ -= n; }
  const Token& peek() const { return checked(at(i_)); }
  const Token& nextNonSpace() {
    for (;;) {
      const Token& t = next();
      if (t.type != Tok::kSpace) return t;
    }
  }
  // Leading spaces are consumed for good; only the token found is put back. Code that must notice
  // a space uses next() or peek() instead.
  const Token& peekNonSpace() {
    const Token& t = nextNonSpace();
    backup();
    return t;
  }

  [[noreturn]] void fail(size_t pos, std::string reason) const {
    throw Failure{pos, std::move(reason)};
  }
  [[noreturn]] void unexpected(const Token& t, std::string_view context) const {
    fail(t.pos, "unexpected " + describe(t) + " in " + std::string(context));
  }
  void expect(Tok type, std::string_view context) {
    const Token& t = nextNonSpace();
    if (t.type != type) unexpected(t, context);
  }

  std::string_view source(size_t from) const {
    // Spans from the given offset to the end of the last token read, and is empty when that end
    // does not lie beyond the offset.
    return std::string_view(tree_.text).substr(from, end_ > from ? end_ - from : 0);
  }

  // Limits recursion, and so stack use, for control structures and parentheses together. Callers
  // decrease depth_ themselves on success; after a failure the whole parser is dropped, so the
  // count needs no repair.
  void enter(size_t pos) {
    if (++depth_ > kMaxNesting) fail(pos, "max expression depth exceeded");
  }

  // --- structure ---

  Item textOrAction() {
    const Token& t = nextNonSpace();
    if (t.type == Tok::kText) {
      auto node = std::make_unique<TextNode>(t.pos, t.text);
      node->src = t.text;
      return {Item::Mark::kNode, std::move(node), t.pos};
    }
    if (t.type == Tok::kLeftDelim) return action(t.pos);
    unexpected(t, "input");
  }

  Item action(size_t start) {
    const Token& t = nextNonSpace();
    switch (t.type) {
      case Tok::kBlock:
      case Tok::kDefine:
      case Tok::kTemplate:
        fail(t.pos, "{{" + std::string(t.text) + "}} is not supported");
      case Tok::kBreak:
      case Tok::kContinue:
        return loopControl(t);
      case Tok::kElse:
        return elseControl();
      case Tok::kEnd:
        expect(Tok::kRightDelim, "end");
        return {Item::Mark::kEnd, nullptr, t.pos};
      case Tok::kIf:
        return {Item::Mark::kNode, control(NodeType::kIf, "if", start), t.pos};
      case Tok::kRange:
        return {Item::Mark::kNode, control(NodeType::kRange, "range", start), t.pos};
      case Tok::kWith:
        return {Item::Mark::kNode, control(NodeType::kWith, "with", start), t.pos};
      default:
        break;
    }
    // The token just read is the first of the pipeline, which must see it again.
    backup();
    const size_t pos = peekNonSpace().pos;
    auto pipe = pipeline("command", Tok::kRightDelim);
    auto node = std::make_unique<ActionNode>(pos, std::move(pipe));
    // pipeline() has consumed the closing delimiter, so the source runs from the opening delimiter
    // through the closing one.
    node->src = source(start);
    return {Item::Mark::kNode, std::move(node), pos};
  }

  Item loopControl(const Token& t) {
    const bool isBreak = t.type == Tok::kBreak;
    const Token& close = nextNonSpace();
    if (close.type != Tok::kRightDelim) unexpected(close, isBreak ? "{{break}}" : "{{continue}}");
    // rangeDepth_ counts only the range bodies open at this point, so an {{if}} inside a range may
    // still hold a {{break}}.
    if (rangeDepth_ == 0) {
      fail(t.pos, isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
    }
    auto node = std::make_unique<Node>(isBreak ? NodeType::kBreak : NodeType::kContinue, t.pos);
    node->src = t.text;
    return {Item::Mark::kNode, std::move(node), t.pos};
  }

  Item elseControl() {
    const Token& p = peekNonSpace();
    // "{{else if" and "{{else with" leave the keyword for the enclosing structure, which
    // reads them as an else branch holding one nested structure.
    if (p.type == Tok::kIf || p.type == Tok::kWith) return {Item::Mark::kElse, nullptr, p.pos};
    const Token& close = nextNonSpace();
    if (close.type != Tok::kRightDelim) unexpected(close, "else");
    return {Item::Mark::kElse, nullptr, close.pos};
  }

  // Collects nodes up to the first {{end}} or {{else}} and hands that closer to the caller, which
  // decides whether it fits. Reaching the end of the text first is an error, since some structure
  // is still open.
  std::pair<std::unique_ptr<ListNode>, Item> itemList() {
    auto list = std::make_unique<ListNode>(peekNonSpace().pos);
    while (peekNonSpace().type != Tok::kEOF) {
      Item item = textOrAction();
      if (item.mark != Item::Mark::kNode) return {std::move(list), std::move(item)};
      list->nodes.push_back(std::move(item.node));
    }
    fail(peek().pos, "unexpected EOF");
  }

  std::unique_ptr<BranchNode> control(NodeType type, std::string_view context, size_t start) {
    // Marks the variable scope: whatever the header, the body or the else branch declares is cut
    // off at the end by resizing back to this length.
    const size_t nvars = vars_.size();
    enter(start);
    auto node = std::make_unique<BranchNode>(type, start);
    node->pipe = pipeline(context, Tok::kRightDelim);
    node->src = source(start);
    if (type == NodeType::kRange) ++rangeDepth_;
    auto [list, closer] = itemList();
    // Lowered before the else branch is read, because that branch is not part of the loop: a
    // {{break}} in it needs another enclosing range.
    if (type == NodeType::kRange) --rangeDepth_;
    node->list = std::move(list);
    if (closer.mark == Item::Mark::kElse) {
      // A keyword directly under the cursor can only come from "{{else if", because a plain
      // {{else}} has consumed its closing delimiter. A mismatch such as "{{else with" inside an if
      // falls through to itemList, which rejects the keyword.
      if (type == NodeType::kIf && peek().type == Tok::kIf) {
        node->elseList = nestedElse(NodeType::kIf, "if", closer.pos);
      } else if (type == NodeType::kWith && peek().type == Tok::kWith) {
        node->elseList = nestedElse(NodeType::kWith, "with", closer.pos);
      } else {
        auto [elseList, end] = itemList();
        // A second {{else}} in the same structure ends the list with the wrong mark and is
        // refused.
        if (end.mark != Item::Mark::kEnd) fail(end.pos, "expected end; found {{else}}");
        node->elseList = std::move(elseList);
      }
    }
    --depth_;
    vars_.resize(nvars);
    return node;
  }

  // {{else if x}} is {{else}}{{if x}}...{{end}}{{end}}, with one {{end}} for both.
  std::unique_ptr<ListNode> nestedElse(NodeType type, std::string_view context, size_t pos) {
    const size_t start = peek().pos;
    next();  // the keyword
    auto list = std::make_unique<ListNode>(pos);
    // The recursion runs while the outer control() still holds its depth, so each {{else if}} in a
    // chain uses one more nesting level.
    list->nodes.push_back(control(type, context, start));
    return list;
  }

  // --- pipelines ---

  std::unique_ptr<PipeNode> pipeline(std::string_view context, Tok end) {
    // Parses optional declarations, then commands up to the given end token, which it consumes.
    // The first loop is a lookahead: a leading variable may be a declaration or simply the first
    // operand.
    const size_t start = peekNonSpace().pos;
    auto pipe = std::make_unique<PipeNode>(start);
    std::vector<std::pair<std::string_view, size_t>> decls;
    bool declared = false;
    for (;;) {
      if (peekNonSpace().type != Tok::kVariable) break;
      // Remembers the variable's index, because the peek below may skip spaces and a single
      // backup() would then not return to it.
      const size_t vi = i_;
      const Token& v = next();
      const Token& n = peekNonSpace();
      if (n.type == Tok::kAssign || n.type == Tok::kDeclare) {
        pipe->isAssign = n.type == Tok::kAssign;
        nextNonSpace();
        decls.emplace_back(v.text, v.pos);
        declared = true;
        break;
      }
      if (n.type == Tok::kChar && n.text == ",") {
        nextNonSpace();
        decls.emplace_back(v.text, v.pos);
        // Only range takes two names. In {{range $i, $v := .}} the first comma finds one name and
        // loops for the second; another comma would find two and fail.
        if (context == "range" && decls.size() < 2) {
          const Tok t = peekNonSpace().type;
          if (t == Tok::kVariable || t == Tok::kRightDelim || t == Tok::kRightParen) continue;
          fail(n.pos, "range can only initialize variables");
        }
        fail(n.pos, "too many declarations in " + std::string(context));
      }
      // No = or := followed, so the variable is an operand: the cursor returns to it and the
      // collected names are dropped.
      i_ = vi;
      decls.clear();
      break;
    }
    if (declared) {
      for (const auto& [name, pos] : decls) {
        // Plain = needs an existing variable, while := creates one and may reuse a name, adding a
        // second entry that disappears with its scope.
        if (pipe->isAssign && !defined(name)) {
          fail(pos, "undefined variable " + base::quote(name));
        }
        pipe->decls.emplace_back(name);
      }
      if (!pipe->isAssign) {
        // The names are added before the value is parsed, so commands of this same pipeline
        // already count them as defined.
        for (const auto& [name, pos] : decls) vars_.push_back(name);
      }
    }
    for (;;) {
      const Token& t = nextNonSpace();
      // command() puts the closing token back, so it is seen here. Only the requested end matches:
      // a stray ")" in a plain action goes to the default case and fails.
      if (t.type == end) {
        checkPipeline(*pipe, context, t.pos);
        pipe->src = source(start);
        return pipe;
      }
      switch (t.type) {
        case Tok::kBool:
        case Tok::kCharConstant:
        case Tok::kComplex:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  void checkPipeline(const PipeNode& pipe, std::string_view context, size_t pos) const {
    if (pipe.cmds.empty()) fail(pos, "missing value for " + std::string(context));
    // The first stage may be a constant, since it only supplies a value. Later stages receive the
    // previous result and must be able to run, so {{.A | 3}} fails at stage 2. Reading args[0]
    // relies on command() refusing an empty command.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          fail(pipe.cmds[i]->pos,
               "non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  std::unique_ptr<CommandNode> command() {
    const size_t start = peekNonSpace().pos;
    auto cmd = std::make_unique<CommandNode>(start);
    for (;;) {
      peekNonSpace();
      if (NodePtr operand = this->operand()) {
        cmd->args.push_back(std::move(operand));
        cmd->src = source(start);
      }
      // Uses next() so that spaces count: operands must be separated by one, and two that touch
      // are an error. A pipe is consumed here, while a closing token is put back for pipeline().
      const Token& t = next();
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        backup();
      } else if (t.type != Tok::kPipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) fail(start, "empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    // peek() does not skip spaces, so $x.Name is one operand with a field, while $x .Name is two
    // operands.
    if (peek().type != Tok::kField) return node;
    const size_t start = node->pos;
    std::vector<std::string> fields;
    while (peek().type == Tok::kField) fields.emplace_back(next().text.substr(1));
    switch (node->type) {
      case NodeType::kField: {
        auto& f = static_cast<FieldNode&>(*node);
        // Successive field tokens are merged into one node: .A.B gives the names A and B.
        for (auto& name : fields) f.idents.push_back(std::move(name));
        break;
      }
      case NodeType::kVariable: {
        auto& v = static_cast<VariableNode&>(*node);
        for (auto& name : fields) v.idents.push_back(std::move(name));
        break;
      }
      case NodeType::kBool:
      case NodeType::kString:
      case NodeType::kNumber:
      case NodeType::kNil:
      case NodeType::kDot:
        fail(start, "unexpected . after term " + base::quote(node->src));
      // Function names and parenthesized pipelines have no name list of their own, so a ChainNode
      // wraps them, as in (index .A 0).Name.
      default: {
        auto chain = std::make_unique<ChainNode>(start);
        chain->node = std::move(node);
        chain->fields = std::move(fields);
        node = std::move(chain);
      }
    }
    // Widens the text set by term() to take in the fields just read.
    node->src = source(start);
    return node;
  }

  // Reads one operand without trailing fields. A token that cannot start an operand is put back
  // and null is returned, leaving the caller to judge it.
  NodePtr term() {
    const Token& t = nextNonSpace();
    NodePtr node;
    switch (t.type) {
      case Tok::kIdentifier: {
        Builtin fn{};
        if (!lookupBuiltin(t.text, fn)) {
          fail(t.pos, "function " + base::quote(t.text) + " not defined");
        }
        node = std::make_unique<IdentifierNode>(t.pos, fn, t.text);
        break;
      }
      case Tok::kDot:
        node = std::make_unique<Node>(NodeType::kDot, t.pos);
        break;
      case Tok::kNil:
        node = std::make_unique<Node>(NodeType::kNil, t.pos);
        break;
      case Tok::kVariable: {
        if (!defined(t.text)) fail(t.pos, "undefined variable " + base::quote(t.text));
        auto v = std::make_unique<VariableNode>(t.pos);
        v->idents.emplace_back(t.text);
        node = std::move(v);
        break;
      }
      case Tok::kField: {
        auto f = std::make_unique<FieldNode>(t.pos);
        f->idents.emplace_back(t.text.substr(1));
        node = std::move(f);
        break;
      }
      case Tok::kBool:
        node = std::make_unique<ConstantNode>(NodeType::kBool, t.pos, Value(t.text == "true"));
        break;
      case Tok::kCharConstant:
      case Tok::kComplex:
      case Tok::kNumber: {
        auto v = t.type == Tok::kCharConstant ? parseCharConstant(t.text)
                 : t.type == Tok::kComplex
                     ? std::expected<Value, std::string>(std::unexpected(
                           "complex number " + std::string(t.text) + " is not supported"))
                     : parseNumber(t.text);
        if (!v) fail(t.pos, v.error());
        node = std::make_unique<ConstantNode>(NodeType::kNumber, t.pos, std::move(*v));
        break;
      }
      case Tok::kLeftParen: {
        enter(t.pos);
        auto pipe = pipeline("parenthesized pipeline", Tok::kRightParen);
        --depth_;
        // pipeline() set the position to the first token inside; it moves back to the parenthesis
        // so that it agrees with the source text set below.
        pipe->pos = t.pos;
        node = std::move(pipe);
        break;
      }
      case Tok::kString:
      case Tok::kRawString: {
        auto s = unquoteString(t.text);
        if (!s) fail(t.pos, s.error());
        node = std::make_unique<ConstantNode>(NodeType::kString, t.pos, Value(std::move(*s)));
        break;
      }
      default:
        backup();
        return nullptr;
    }
    node->src = source(t.pos);
    return node;
  }

  bool defined(std::string_view name) const {
    return std::find(vars_.begin(), vars_.end(), name) != vars_.end();
  }

  Tree& tree_;
  std::vector<Token> toks_;
  std::string lexError_;
  size_t i_ = 0;
  size_t end_ = 0;  // where the last token read ends
  // "$" is defined from the start. As the first entry it survives every cut of the list in
  // control().
  std::vector<std::string_view> vars_{"$"};
  int rangeDepth_ = 0;
  int depth_ = 0;
};

}  // namespace

// Searches linearly, so the order of the table does not matter. On false, out is left untouched.
bool lookupBuiltin(std::string_view name, Builtin& out) {
  for (const auto& [n, fn] : kBuiltins) {
    if (n == name) {
      out = fn;
      return true;
    }
  }
  return false;
}

std::expected<std::shared_ptr<const Tree>, ParseFailure> parse(std::string_view name,
                                                               std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->name = name;
  tree->text = text;
  try {
    // Lexes the Tree's own copy rather than the argument, so token offsets and views refer to the
    // same text that source() cuts from.
    Parser parser(*tree, lex(tree->text));
    tree->root = parser.run();
  } catch (const Failure& f) {
    return std::unexpected(ParseFailure{f.pos, f.reason});
  }
  return tree;
}

Location locate(std::string_view text, size_t pos) {
  // Clamping lets a position at or past the end of the text report the place just after the last
  // byte.
  pos = std::min(pos, text.size());
  Location loc;
  const std::string_view before = text.substr(0, pos);
  loc.line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t nl = before.rfind('\n');
  loc.column = (nl == std::string_view::npos ? pos : pos - nl - 1) + 1;
  return loc;
}

}  // namespace harbinet::templating::detail
