// The template executor: walks the tree with "." and the variables, evaluates pipelines
// and calls the built-in functions.
#include "templating/exec.h"

#include <span>
#include <utility>
#include <vector>

#include "base/text.h"
#include "templating/format.h"
#include "templating/funcs.h"

namespace harbinet::templating::detail {
namespace {

// Thrown by fail() and caught in execute(), so an error deep in the recursion needs no handling at
// the levels between.
struct Abort {
  ExecFailure failure;
};

// How a walk ended: normally, or at a {{break}} or {{continue}} for the enclosing range.
enum class Flow { kNormal, kBreak, kContinue };

// min is the exact count when variadic is false and a lower bound when it is true. A piped value
// counts as one argument.
struct Arity {
  size_t min;
  bool variadic;
};

// evalFunction checks these counts before it evaluates arguments; call() reads argv[0] for not and
// len without a test of its own and relies on that.
Arity arityOf(Builtin fn) {
  switch (fn) {
    case Builtin::kAnd:
    case Builtin::kOr:
    case Builtin::kEq:
    case Builtin::kIndex:
    case Builtin::kSlice:
    case Builtin::kPrintf:
      return {1, true};
    case Builtin::kNot:
    case Builtin::kLen:
      return {1, false};
    case Builtin::kNe:
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe:
      return {2, false};
    case Builtin::kPrint:
    case Builtin::kPrintln:
    case Builtin::kHtml:
    case Builtin::kJs:
    case Builtin::kUrlquery:
      return {0, true};
  }
  return {0, true};
}

// One execution of one tree. The tree, the output and the limits are held by reference and must
// outlive it. The walk and eval functions share node_ for error positions, steps_ for the budget
// and vars_ as a stack of variables.
class State {
 public:
  State(const Tree& tree, std::string& out, const Limits& limits)
      : tree_(tree), out_(out), limits_(limits) {}

  // The data is both the first "." and "$". with and range change ".", while "$" stays at the
  // bottom of vars_.
  void run(const Value& data) {
    vars_.emplace_back("$", data);
    walk(data, *tree_.root);
  }

 private:
  // --- bookkeeping ---

  void at(const Node& n) { node_ = &n; }

  // Reports the node last given to at(), so code that has just evaluated something nested has to
  // call at() again before failing.
  [[noreturn]] void fail(std::string reason) const {
    throw Abort{ExecFailure{node_, std::move(reason)}};
  }

  // Nodes, commands and loop passes share one budget, so a range over a huge integer ends even
  // with an empty body. Exactly maxSteps steps are allowed; the next one fails.
  void step() {
    if (++steps_ > limits_.maxSteps) {
      fail("execution took more than " + std::to_string(limits_.maxSteps) + " steps");
    }
  }

  void checkSize(size_t size) const {
    if (size > limits_.maxOutputBytes) {
      fail("output longer than " + std::to_string(limits_.maxOutputBytes) + " bytes");
    }
  }

  // Searches from the newest declaration back, so an inner variable hides an outer one of the same
  // name. The reference points into vars_ and holds only until that vector changes.
  const Value& varValue(std::string_view name) const {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    fail("undefined variable: " + std::string(name));
  }

  // Changes the nearest existing entry instead of adding one, so an assignment inside a block is
  // still in effect after the block's own variables are dropped.
  void setVar(std::string_view name, Value v) {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) {
        vars_[i].second = std::move(v);
        return;
      }
    }
    fail("undefined variable: " + std::string(name));
  }

  // --- structure ---

  Flow walk(const Value& dot, const Node& node) {
    step();
    at(node);
    switch (node.type) {
      case NodeType::kText: {
        const auto& text = static_cast<const TextNode&>(node).text;
        checkSize(out_.size() + text.size());
        out_ += text;
        return Flow::kNormal;
      }
      case NodeType::kAction: {
        const auto& pipe = *static_cast<const ActionNode&>(node).pipe;
        // Variables declared here live until the end of the enclosing structure, and a
        // declaration prints nothing.
        Value v = evalPipeline(dot, pipe);
        if (pipe.decls.empty()) printValue(node, v);
        return Flow::kNormal;
      }
      case NodeType::kList:
        for (const auto& child : static_cast<const ListNode&>(node).nodes) {
          const Flow f = walk(dot, *child);
          // A break or continue skips the remaining siblings and travels up through lists, if and
          // with until walkRange takes it.
          if (f != Flow::kNormal) return f;
        }
        return Flow::kNormal;
      case NodeType::kIf:
      case NodeType::kWith:
        return walkIfOrWith(dot, static_cast<const BranchNode&>(node));
      case NodeType::kRange:
        return walkRange(dot, static_cast<const BranchNode&>(node));
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      default:
        fail("unknown node");
    }
  }

  Flow walkIfOrWith(const Value& dot, const BranchNode& b) {
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and gone after them.
    const size_t mark = vars_.size();
    const Value val = evalPipeline(dot, *b.pipe);
    Flow f = Flow::kNormal;
    if (val.truth()) {
      // with makes the value the new "." for its main list; the else list keeps the outer one.
      f = walk(b.type == NodeType::kWith ? val : dot, *b.list);
    } else if (b.elseList) {
      f = walk(dot, *b.elseList);
    }
    vars_.resize(mark);
    return f;
  }

  // Evaluates the pipeline once and runs the body per element with "." set to it. The else list
  // runs when there was no pass, which includes nil and integers of zero or less. A break inside
  // the else list is returned, so it acts on the enclosing range.
  Flow walkRange(const Value& dot, const BranchNode& r) {
    at(r);
    const size_t outer = vars_.size();
    const Value val = evalPipeline(dot, *r.pipe);
    // outer lies below the loop's own variables and mark above them. Cutting back to mark after a
    // pass drops what the body declared but keeps the loop variables; outer removes those at the
    // end.
    const size_t mark = vars_.size();
    const auto& decls = r.pipe->decls;
    // One pass of the body; false once the body broke out of the loop.
    auto once = [&](const Value& index, const Value& elem) {
      step();
      if (!decls.empty()) {
        if (r.pipe->isAssign) {
          // With two names the first takes the index or key and the second the element; a single
          // name takes the element.
          setVar(decls[0], decls.size() > 1 ? index : elem);
        } else {
          // evalPipeline pushed the declared names in order, so with $i, $e the index sits at mark
          // - 2 and the element at mark - 1. Until this point they held the whole ranged value.
          vars_[mark - 1].second = elem;
        }
      }
      if (decls.size() > 1) {
        if (r.pipe->isAssign) {
          setVar(decls[1], elem);
        } else {
          vars_[mark - 2].second = index;
        }
      }
      const Flow f = walk(elem, *r.list);
      vars_.resize(mark);
      // A continue needs nothing more: the body has already stopped and the next pass may begin.
      return f != Flow::kBreak;
    };
    bool ran = false;
    switch (val.kind()) {
      case Kind::kList: {
        const auto& items = val.asList();
        for (size_t i = 0; i < items.size(); ++i) {
          ran = true;
          if (!once(Value(static_cast<int64_t>(i)), items[i])) break;
        }
        break;
      }
      case Kind::kMap:
        for (const auto& [key, item] : val.mapEntries()) {
          ran = true;
          if (!once(Value(key), item)) break;
        }
        break;
      case Kind::kInt:
        if (decls.size() > 1) {
          at(r);
          fail("can't use " + std::to_string(val.asInt()) +
               " to iterate over more than one variable");
        }
        // Index and element are the same number here: a range over 3 gives 0, 1 and 2.
        for (int64_t i = 0; i < val.asInt(); ++i) {
          ran = true;
          if (!once(Value(i), Value(i))) break;
        }
        break;
      case Kind::kInvalid:
      case Kind::kNil:
        break;
      default: {
        std::string shown;
        appendValue(shown, val);
        at(r);
        fail("range can't iterate over " + shown);
      }
    }
    Flow f = Flow::kNormal;
    if (!ran && r.elseList) f = walk(dot, *r.elseList);
    vars_.resize(outer);
    return f;
  }

  void printValue(const Node& node, const Value& v) {
    at(node);
    // A missing map entry arrives here as an empty value; printed through the formatter it would
    // read <nil> instead.
    if (v.isNil()) {
      out_ += "<no value>";
    } else {
      appendValue(out_, v);
    }
    checkSize(out_.size());
  }

  // --- pipelines and commands ---

  Value evalPipeline(const Value& dot, const PipeNode& pipe) {
    at(pipe);
    Value value;
    bool have = false;
    // Each result becomes the last argument of the next command: in {{7 | printf "%03d"}} the 7
    // follows the format and gives 007.
    for (const auto& cmd : pipe.cmds) {
      Value prev = std::move(value);
      // The pointer tells whether something was piped in, so a command that yielded nil still
      // hands the next one an argument.
      value = evalCommand(dot, *cmd, have ? &prev : nullptr);
      have = true;
      // A nil held in a container reads as no value once it is a pipeline's result.
      if (value.kind() == Kind::kNil) value = Value();
    }
    for (const auto& name : pipe.decls) {
      if (pipe.isAssign) {
        setVar(name, value);
      } else {
        // Names are pushed after the commands have run, so {{$x := $x}} reads the older $x.
        vars_.emplace_back(name, value);
      }
    }
    return value;
  }

  void notAFunction(std::span<const NodePtr> args, const Value* final) const {
    if (args.size() > 1 || final) {
      fail("can't give argument to non-function " + std::string(args[0]->src));
    }
  }

  // The first operand decides what the command is. Fields and chains receive hasArgs and refuse
  // arguments where the last name is looked up; constants, "." and nested pipelines are refused
  // through notAFunction.
  Value evalCommand(const Value& dot, const CommandNode& cmd, const Value* final) {
    step();
    const std::span<const NodePtr> args(cmd.args);
    const Node& first = *args[0];
    const bool hasArgs = args.size() > 1 || final;
    switch (first.type) {
      case NodeType::kField:
        return evalFieldNode(dot, static_cast<const FieldNode&>(first), hasArgs);
      case NodeType::kChain:
        return evalChainNode(dot, static_cast<const ChainNode&>(first), hasArgs);
      case NodeType::kIdentifier:
        return evalFunction(dot, static_cast<const IdentifierNode&>(first), args.subspan(1), final);
      case NodeType::kPipe:
        notAFunction(args, final);
        return evalPipeline(dot, static_cast<const PipeNode&>(first));
      case NodeType::kVariable: {
        const auto& v = static_cast<const VariableNode&>(first);
        if (v.idents.size() == 1) notAFunction(args, final);
        return evalVariableNode(dot, v, hasArgs);
      }
      default:
        break;
    }
    at(first);
    notAFunction(args, final);
    switch (first.type) {
      case NodeType::kBool:
      case NodeType::kNumber:
      case NodeType::kString:
        return static_cast<const ConstantNode&>(first).value;
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        fail("nil is not a command");
      default:
        fail("can't evaluate command " + base::quote(first.src));
    }
  }

  Value evalFieldNode(const Value& dot, const FieldNode& field, bool hasArgs) {
    at(field);
    return evalFieldChain(dot, field.idents, hasArgs);
  }

  Value evalChainNode(const Value& dot, const ChainNode& chain, bool hasArgs) {
    at(chain);
    if (chain.node->type == NodeType::kNil) {
      fail("indirection through explicit nil in " + std::string(chain.src));
    }
    const Value receiver = evalArg(dot, *chain.node);
    // Evaluating the receiver moved node_ into it; this sets it back so that a failing field is
    // reported at the chain.
    at(chain);
    return evalFieldChain(receiver, chain.fields, hasArgs);
  }

  Value evalVariableNode(const Value& dot, const VariableNode& var, bool hasArgs) {
    (void)dot;
    at(var);
    const Value& value = varValue(var.idents[0]);
    if (var.idents.size() == 1) return value;
    return evalFieldChain(value, std::span<const std::string>(var.idents).subspan(1), hasArgs);
  }

  // receiver.A.B...; only the last field can be given arguments, and no field takes them.
  Value evalFieldChain(const Value& receiver, std::span<const std::string> idents, bool hasArgs) {
    Value r = receiver;
    for (size_t i = 0; i < idents.size(); ++i) {
      // hasArgs reaches the last name only: for .A.B with an argument, A is looked up normally and
      // B is refused.
      Value next = evalField(idents[i], i + 1 == idents.size() && hasArgs, r);
      r = std::move(next);
    }
    return r;
  }

  // An empty value yields an empty value for a further field, so .a.b on a map without a does not
  // fail, while a nil stored under a does. A record must have the field; a map may lack the key.
  Value evalField(const std::string& name, bool hasArgs, const Value& receiver) const {
    switch (receiver.kind()) {
      case Kind::kInvalid:
        return Value();
      case Kind::kNil:
        fail("nil pointer evaluating interface {}." + name);
      case Kind::kRecord:
        if (const Value* f = receiver.field(name)) {
          if (hasArgs) fail(name + " has arguments but cannot be invoked as function");
          return *f;
        }
        break;
      case Kind::kMap: {
        if (hasArgs) fail(name + " is not a method but has arguments");
        const Value* e = receiver.entry(name);
        return e ? *e : Value();
      }
      default:
        break;
    }
    fail("can't evaluate field " + name + " in type " + receiver.typeName());
  }

  // An argument of a function that takes any value.
  Value evalArg(const Value& dot, const Node& n) {
    at(n);
    switch (n.type) {
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        // nil is allowed as an argument though not as a command, and stays a nil instead of
        // becoming an empty value.
        return Value::Nil();
      case NodeType::kField:
        return evalFieldNode(dot, static_cast<const FieldNode&>(n), false);
      case NodeType::kVariable:
        return evalVariableNode(dot, static_cast<const VariableNode&>(n), false);
      case NodeType::kPipe:
        return evalPipeline(dot, static_cast<const PipeNode&>(n));
      case NodeType::kIdentifier:
        // A function named as an argument is called with none of its own, so one that needs some
        // fails the count check.
        return evalFunction(dot, static_cast<const IdentifierNode&>(n), {}, nullptr);
      case NodeType::kChain:
        return evalChainNode(dot, static_cast<const ChainNode&>(n), false);
      case NodeType::kBool:
      case NodeType::kNumber:
      case NodeType::kString:
        return static_cast<const ConstantNode&>(n).value;
      default:
        fail("can't handle " + std::string(n.src) + " for arg");
    }
  }

  // The format of printf: a text constant, or a value that holds a text.
  std::string textArg(const Value& v) const {
    if (v.kind() == Kind::kInvalid) fail("invalid value; expected string");
    if (v.kind() != Kind::kString) {
      fail("wrong type for value; expected string; got " + v.typeName());
    }
    return v.asString();
  }

  // A constant is judged by its node type, so a number or bool fails with its source text. Other
  // nodes are evaluated first and must yield a string.
  std::string formatArg(const Value& dot, const Node& n) {
    at(n);
    switch (n.type) {
      case NodeType::kString:
        return static_cast<const ConstantNode&>(n).value.asString();
      case NodeType::kNil:
        fail("cannot assign nil to string");
      case NodeType::kBool:
      case NodeType::kNumber:
        fail("expected string; found " + std::string(n.src));
      default:
        return textArg(evalArg(dot, n));
    }
  }

  // Checks the count before evaluating anything, then evaluates arguments from left to right with
  // the piped value last. and / or return early and never reach call().
  Value evalFunction(const Value& dot, const IdentifierNode& fn, std::span<const NodePtr> args,
                     const Value* final) {
    at(fn);
    const std::string name(fn.name);
    const size_t numIn = args.size() + (final ? 1 : 0);
    const Arity arity = arityOf(fn.fn);
    if (arity.variadic && numIn < arity.min) {
      fail("wrong number of args for " + name + ": want at least " + std::to_string(arity.min) +
           " got " + std::to_string(args.size()));
    }
    if (!arity.variadic && numIn != arity.min) {
      fail("wrong number of args for " + name + ": want " + std::to_string(arity.min) + " got " +
           std::to_string(numIn));
    }
    if (fn.fn == Builtin::kAnd || fn.fn == Builtin::kOr) {
      // Operands are evaluated only until the result is known; the result is the operand
      // that decided it.
      const bool isOr = fn.fn == Builtin::kOr;
      Value v;
      for (const auto& a : args) {
        v = evalArg(dot, *a);
        // or stops at the first true operand, and at the first false one: and true false $x
        // returns false without evaluating $x.
        if (v.truth() == isOr) return v;
      }
      // Reached when no written operand decided. The piped value comes last, so it is the result
      // whatever its truth.
      if (final) v = *final;
      return v;
    }
    std::string format;
    size_t first = 0;
    if (fn.fn == Builtin::kPrintf) {
      // With nothing written after printf the piped value is the format, and it is kept out of
      // argv below. The count check guarantees that final is set.
      if (args.empty()) {
        format = textArg(*final);
      } else {
        format = formatArg(dot, *args[0]);
        first = 1;
      }
    }
    std::vector<Value> argv;
    argv.reserve(numIn);
    for (size_t i = first; i < args.size(); ++i) argv.push_back(evalArg(dot, *args[i]));
    if (final && !(fn.fn == Builtin::kPrintf && args.empty())) argv.push_back(*final);
    // Evaluating the arguments moved node_; an error from the call should name the function.
    at(fn);
    FuncResult r = call(fn.fn, format, argv);
    if (!r) fail("error calling " + name + ": " + r.error());
    // The print helpers stop once they have passed the limit, so their over-long result is refused
    // here.
    if (r->kind() == Kind::kString) checkSize(r->asString().size());
    return std::move(*r);
  }

  FuncResult call(Builtin fn, const std::string& format, std::span<const Value> argv) const {
    const size_t limit = limits_.maxOutputBytes;
    switch (fn) {
      case Builtin::kNot:
        return Value(!argv[0].truth());
      case Builtin::kEq:
      case Builtin::kNe:
      case Builtin::kLt:
      case Builtin::kLe:
      case Builtin::kGt:
      case Builtin::kGe:
        return compare(fn, argv);
      case Builtin::kIndex:
        return index(argv);
      case Builtin::kSlice:
        return slice(argv);
      case Builtin::kLen:
        return length(argv[0]);
      case Builtin::kPrint:
        return Value(sprint(argv, limit));
      case Builtin::kPrintln:
        return Value(sprintln(argv, limit));
      case Builtin::kPrintf:
        return Value(sprintf(format, argv, limit));
      case Builtin::kHtml:
        return Value(htmlEscape(escaperInput(argv, limit)));
      case Builtin::kJs:
        return Value(jsEscape(escaperInput(argv, limit)));
      case Builtin::kUrlquery:
        return Value(base::query_escape(escaperInput(argv, limit)));
      case Builtin::kAnd:
      case Builtin::kOr:
        break;
    }
    return std::unexpected("not callable");
  }

  const Tree& tree_;
  std::string& out_;
  const Limits& limits_;
  uint64_t steps_ = 0;
  const Node* node_ = nullptr;
  // Used as a stack: blocks note its size and cut back to it. The names are views, so the text
  // behind them must live as long as the run.
  std::vector<std::pair<std::string_view, Value>> vars_;
};

}  // namespace

// Abort alone becomes an error result; other exceptions pass through. Output written before a
// failure is discarded, and the failure's node points into tree, which the caller must keep while
// reading it.
std::expected<std::string, ExecFailure> execute(const Tree& tree, const Value& data,
                                                const Limits& limits) {
  std::string out;
  try {
    State(tree, out, limits).run(data);
  } catch (const Abort& a) {
    return std::unexpected(a.failure);
  }
  return out;
}

}  // namespace harbinet::templating::detail
