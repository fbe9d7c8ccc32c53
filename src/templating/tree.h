// The parsed form of a template: a tree of nodes that the executor walks. Each node keeps
// its byte offset and its source text, for the line, column and context of messages.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "templating/value.h"

namespace harbinet::templating::detail {

enum class NodeType {
  kList,
  kText,
  kAction,
  kIf,
  kWith,
  kRange,
  kBreak,
  kContinue,
  kPipe,
  kCommand,
  kField,
  kVariable,
  kChain,
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
  kIdentifier,
};

enum class Builtin {
  kAnd,
  kOr,
  kNot,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kIndex,
  kSlice,
  kLen,
  kPrint,
  kPrintf,
  kPrintln,
  kHtml,
  kJs,
  kUrlquery,
};

struct Node {
  Node(NodeType t, size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  NodeType type;
  size_t pos;
  std::string_view src;  // the node's text in the template, for messages
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode : Node {
  explicit ListNode(size_t p) : Node(NodeType::kList, p) {}
  std::vector<NodePtr> nodes;
};

struct TextNode : Node {
  TextNode(size_t p, std::string_view t) : Node(NodeType::kText, p), text(t) {}
  std::string_view text;
};

struct CommandNode : Node {
  explicit CommandNode(size_t p) : Node(NodeType::kCommand, p) {}
  std::vector<NodePtr> args;
};

struct PipeNode : Node {
  explicit PipeNode(size_t p) : Node(NodeType::kPipe, p) {}
  bool isAssign = false;           // "=" rather than ":="
  std::vector<std::string> decls;  // "$x", in order
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode : Node {
  ActionNode(size_t p, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kAction, p), pipe(std::move(pp)) {}
  std::unique_ptr<PipeNode> pipe;
};

// if, with and range.
struct BranchNode : Node {
  BranchNode(NodeType t, size_t p) : Node(t, p) {}
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> elseList;  // may be null
};

// .A.B: idents {"A", "B"}.
struct FieldNode : Node {
  explicit FieldNode(size_t p) : Node(NodeType::kField, p) {}
  std::vector<std::string> idents;
};

// $x.A.B: idents {"$x", "A", "B"}.
struct VariableNode : Node {
  explicit VariableNode(size_t p) : Node(NodeType::kVariable, p) {}
  std::vector<std::string> idents;
};

// (pipeline).A.B
struct ChainNode : Node {
  explicit ChainNode(size_t p) : Node(NodeType::kChain, p) {}
  NodePtr node;
  std::vector<std::string> fields;
};

struct ConstantNode : Node {
  ConstantNode(NodeType t, size_t p, Value v) : Node(t, p), value(std::move(v)) {}
  Value value;  // bool, number (int or float) or string
};

struct IdentifierNode : Node {
  IdentifierNode(size_t p, Builtin f, std::string_view n)
      : Node(NodeType::kIdentifier, p), fn(f), name(n) {}
  Builtin fn;
  std::string_view name;
};

struct Tree {
  std::string name;
  std::string text;  // the source; nodes point into it
  std::unique_ptr<ListNode> root;
};

// Where a byte offset is: 1-based line and 1-based byte column.
struct Location {
  size_t line = 1;
  size_t column = 1;
};
Location locate(std::string_view text, size_t pos);

}  // namespace harbinet::templating::detail
