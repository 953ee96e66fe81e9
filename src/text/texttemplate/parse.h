// The parse tree of a template (internal to the engine).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "text/texttemplate/template.h"

namespace klev::texttemplate::internal {

enum class NodeType {
  kText,
  kAction,
  kIf,
  kRange,
  kWith,
  kTemplate,
  kBreak,
  kContinue,
  kList,
  kPipe,
  kCommand,
  kField,
  kVariable,
  kDot,
  kNil,
  kBool,
  kNumber,
  kString,
  kIdentifier,
  kChain,
};

struct Node {
  explicit Node(NodeType t, size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual std::string String() const = 0;
  NodeType type;
  size_t pos;  // byte offset in the template text
};

using NodePtr = std::unique_ptr<Node>;

struct ListNode final : Node {
  explicit ListNode(size_t p) : Node(NodeType::kList, p) {}
  std::string String() const override;
  std::vector<NodePtr> nodes;
};

struct TextNode final : Node {
  TextNode(size_t p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  std::string String() const override;
  std::string text;
};

struct CommandNode final : Node {
  explicit CommandNode(size_t p) : Node(NodeType::kCommand, p) {}
  std::string String() const override;
  std::vector<NodePtr> args;
};

struct PipeNode final : Node {
  explicit PipeNode(size_t p) : Node(NodeType::kPipe, p) {}
  std::string String() const override;
  bool is_assign = false;
  std::vector<std::string> decl;  // variable names, "$" included
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode final : Node {
  ActionNode(size_t p, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::kAction, p), pipe(std::move(pp)) {}
  std::string String() const override;
  std::unique_ptr<PipeNode> pipe;
};

// if, range and with.
struct BranchNode final : Node {
  BranchNode(NodeType t, size_t p) : Node(t, p) {}
  std::string String() const override;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
};

struct TemplateNode final : Node {
  TemplateNode(size_t p, std::string n) : Node(NodeType::kTemplate, p), name(std::move(n)) {}
  std::string String() const override;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

struct SimpleNode final : Node {  // break, continue, dot, nil
  SimpleNode(NodeType t, size_t p) : Node(t, p) {}
  std::string String() const override;
};

struct FieldNode final : Node {  // .A.B, or a variable $x.A.B
  FieldNode(NodeType t, size_t p) : Node(t, p) {}
  std::string String() const override;
  std::vector<std::string> ident;  // for a variable ident[0] is "$x"
};

struct BoolNode final : Node {
  BoolNode(size_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  std::string String() const override { return value ? "true" : "false"; }
  bool value;
};

struct NumberNode final : Node {
  NumberNode(size_t p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  std::string String() const override { return text; }
  std::string text;
  Value constant;     // the value as an operand (int, or float with a point or exponent)
  std::string error;  // set when the constant overflows int
};

struct StringNode final : Node {
  StringNode(size_t p, std::string q, std::string t)
      : Node(NodeType::kString, p), quoted(std::move(q)), text(std::move(t)) {}
  std::string String() const override { return quoted; }
  std::string quoted;
  std::string text;
};

struct IdentifierNode final : Node {
  IdentifierNode(size_t p, std::string n) : Node(NodeType::kIdentifier, p), name(std::move(n)) {}
  std::string String() const override { return name; }
  std::string name;
  const Function* fn = nullptr;
  int builtin = 0;  // 1: and, 2: or (evaluated lazily)
};

struct ChainNode final : Node {
  explicit ChainNode(size_t p) : Node(NodeType::kChain, p) {}
  std::string String() const override;
  NodePtr node;
  std::vector<std::string> field;
};

struct Tree {
  std::string name;
  std::string parse_name;  // the template whose text holds this tree
  std::unique_ptr<ListNode> root;
  std::shared_ptr<const std::string> text;  // for positions in errors
};

struct TemplateSet {
  std::string main;
  std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;
  std::shared_ptr<const FuncMap> funcs;
  Limits limits;
};

// Parses text into trees (the main one and every {{define}}) added to set.
base::Error ParseInto(TemplateSet& set, const std::string& name,
                      std::shared_ptr<const std::string> text);

// "name:line:col" of a byte offset.
std::string Location(const Tree& tree, size_t pos);

}  // namespace klev::texttemplate::internal
