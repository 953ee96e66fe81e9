/*
 * Runs parsed templates over a data value and appends the text to a string. Template::Parse builds
 * a shared set of trees, functions and limits; each execution then creates a State, which walks
 * the nodes of one tree, evaluates their pipelines and writes the results. A nested template call
 * gets a State of its own with separate variables, but the output, the iteration count and the
 * nesting depth carry on through it, so the limits hold for the execution as a whole. Errors
 * return up through the walk, and break and continue use the same route.
 */
#include <cmath>

#include "base/format.h"
#include "text/texttemplate/parse.h"
#include "text/texttemplate/template.h"

namespace klev::texttemplate {

// A count equal to the limit passes. Nothing is changed or cut down: the function that asks has to
// return the error itself.
base::Error CallContext::CheckSize(size_t n) const {
  if (n > limits_.max_value_size)
    return base::Errorf("value of %d elements or bytes exceeds the limit of %d", n,
                        limits_.max_value_size);
  return nullptr;
}

// Depth is judged before size, so a value that breaks both limits is reported for its nesting.
base::Error CallContext::CheckValue(const Value& v) const {
  Measure m = MeasureValue(v, limits_.max_value_depth, limits_.max_value_size);
  if (m.depth > limits_.max_value_depth)
    return base::Errorf("value nests deeper than the limit of %d", limits_.max_value_depth);
  if (m.size > limits_.max_value_size)
    return base::Errorf("value of more than %d elements exceeds the limit", limits_.max_value_size);
  return nullptr;
}

namespace internal {
namespace {

// Control flow of {{break}} and {{continue}}, carried as error values of
// their own identity and never seen outside a range.
const base::Error kBreak = base::New("break");
const base::Error kContinue = base::New("continue");

// The running state of one template invocation: its variable stack, its place in the shared output
// and its counters. It refers to the set, the tree and the output string without owning them, so
// they must outlive it.
class State {
 public:
  // start_ records how much text out already held, so that the output limit counts only what this
  // execution adds.
  State(const TemplateSet& set, const Tree* tree, std::string& out)
      : set_(set), tree_(tree), out_(out), start_(out.size()), ctx_(set.limits) {}

  base::Error Run(const Value& dot) {
    // $ is the bottom entry of the stack and keeps the starting data, even where dot changes
    // inside a with or range.
    vars_.push_back({"$", dot});
    return Walk(dot, tree_->root.get());
  }

 private:
  struct Var {
    // A view of a name held by the parsed tree, or of the literal "$"; it copies nothing and
    // relies on the tree staying alive.
    std::string_view name;
    Value value;
  };

  // An execution error at node n.
  base::Error At(const Node* n, const base::Error& cause) const {
    return base::Errorf("template: %s: executing %q at <%s>: %w", Location(*tree_, n->pos),
                        tree_->name, n->String(), cause);
  }
  base::Error At(const Node* n, std::string msg) const { return At(n, base::New(std::move(msg))); }

  base::Error Write(std::string_view s, const Node* n) {
    // Appended before the check, so on this error out already holds the text that went over the
    // limit.
    out_.append(s);
    if (out_.size() - start_ > set_.limits.max_output)
      return At(n, base::Sprintf("template output exceeds the limit of %d bytes",
                                 set_.limits.max_output));
    return nullptr;
  }

  // Counts one level of nesting for the scope of a walk or an evaluation.
  struct Nest {
    explicit Nest(int& d) : depth(d) { ++depth; }
    ~Nest() { --depth; }
    int& depth;
  };

  base::Error Walk(const Value& dot, const Node* node) {
    // Raised before the test and lowered by the destructor on each way out, errors included. The
    // cap bounds the recursion of Walk and EvalPipeline together, and with it the use of the
    // native stack.
    Nest nest(*exec_depth_);
    if (*exec_depth_ > kMaxExecDepth)
      return At(node, base::Sprintf("exceeded maximum template depth (%d)", kMaxExecDepth));
    switch (node->type) {
      case NodeType::kText:
        return Write(static_cast<const TextNode*>(node)->text, node);
      case NodeType::kList: {
        for (const auto& n : static_cast<const ListNode*>(node)->nodes)
          KLEV_TRY(Walk(dot, n.get()));
        return nullptr;
      }
      case NodeType::kAction: {
        auto* a = static_cast<const ActionNode*>(node);
        KLEV_ASSIGN_OR_RETURN(Value v, EvalPipeline(dot, a->pipe.get()));
        // A pipeline that declares or assigns a variable prints nothing; its effect is the change
        // to vars_.
        if (a->pipe->decl.empty()) return Print(v, node);
        return nullptr;
      }
      case NodeType::kIf:
      case NodeType::kWith: {
        auto* b = static_cast<const BranchNode*>(node);
        // Taken before the pipeline runs, so a variable declared in the condition is visible in
        // both branches and dropped after them.
        size_t mark = vars_.size();
        auto v = EvalPipeline(dot, b->pipe.get());
        if (!v.ok()) return v.error();
        base::Error err;
        if (v->Truth()) {
          // with makes the tested value the new dot, if leaves dot alone, and the else branch
          // keeps the old dot in both cases.
          err = Walk(node->type == NodeType::kWith ? *v : dot, b->list.get());
        } else if (b->else_list) {
          err = Walk(dot, b->else_list.get());
        }
        // Runs for errors too, so a break or continue that passes through here leaves the stack as
        // it was before the branch.
        vars_.resize(mark);
        return err;
      }
      case NodeType::kRange:
        return WalkRange(dot, static_cast<const BranchNode*>(node));
      case NodeType::kTemplate:
        return WalkTemplate(dot, static_cast<const TemplateNode*>(node));
      case NodeType::kBreak:
        // Not a failure: it climbs through the enclosing lists and branches until loop_result in
        // WalkRange takes it.
        return kBreak;
      case NodeType::kContinue:
        return kContinue;
      default:
        return At(node, "unknown node: " + node->String());
    }
  }

  base::Error Print(const Value& v, const Node* n) {
    if (v.kind() == Kind::kString) return Write(v.AsString(), n);
    return Write(v.String(), n);
  }

  // Evaluates the pipeline once, runs the body for each element through one, and falls back to the
  // else list when there was none. Kinds differ only in what they pass as index and element:
  // position and item for lists and bytes, key and value for maps, the number twice for integers.
  base::Error WalkRange(const Value& dot, const BranchNode* r) {
    size_t mark = vars_.size();
    KLEV_ASSIGN_OR_RETURN(Value val, EvalPipeline(dot, r->pipe.get()));
    const auto& decl = r->pipe->decl;
    // The pipeline has just pushed the declared variables, so they sit directly below this mark.
    // With only $ on the stack, declaring $i and $e makes the size 3: $e is at slot 2 and $i at
    // slot 1.
    size_t body_mark = vars_.size();
    bool any = false;
    auto one = [&](const Value& index, const Value& elem) -> base::Error {
      // Counts over the whole execution, not per loop: a range of 10 inside another range of 10
      // uses 110.
      if (++iterations_ > set_.limits.max_range_iterations)
        return At(r, base::Sprintf("range exceeds the limit of %d iterations",
                                   set_.limits.max_range_iterations));
      any = true;
      if (!decl.empty()) {
        if (r->pipe->is_assign) {
          // With a single variable it receives the element; with two, the first receives the
          // index.
          KLEV_TRY(SetVar(r, decl[0], decl.size() > 1 ? index : elem));
          if (decl.size() > 1) KLEV_TRY(SetVar(r, decl[1], elem));
        } else {
          // The last declared variable is the element, the one before it the index.
          vars_[body_mark - 1].value = elem;
          if (decl.size() > 1) vars_[body_mark - 2].value = index;
        }
      }
      base::Error err = Walk(elem, r->list.get());
      // Removes what the body declared but keeps the loop's own variables for the next pass.
      vars_.resize(body_mark);
      return err;
    };
    base::Error err;
    // Turns the result of a pass into loop control. continue becomes success with stop false,
    // break becomes success with stop true, and a real error sets stop and is handed on.
    auto loop_result = [&](base::Error e, bool& stop) -> base::Error {
      stop = false;
      if (!e) return nullptr;
      if (e == kContinue) return nullptr;
      stop = true;
      if (e == kBreak) return nullptr;
      return e;
    };
    bool stop = false;
    switch (val.kind()) {
      case Kind::kList: {
        auto list = val.ListPtr();  // keep the list alive while iterating
        for (size_t i = 0; i < list->size() && !stop; ++i) {
          err = loop_result(one(Value(static_cast<int64_t>(i)), (*list)[i]), stop);
          if (err) break;
        }
        break;
      }
      case Kind::kBytes: {
        // A copy of the bytes, so the loop does not depend on val's storage.
        Bytes b = val.AsBytes();
        for (size_t i = 0; i < b.size() && !stop; ++i) {
          err = loop_result(one(Value(static_cast<int64_t>(i)), Value(uint64_t{b[i]})), stop);
          if (err) break;
        }
        break;
      }
      case Kind::kMap: {
        auto map = val.MapPtr();
        for (auto it = map->entries.begin(); it != map->entries.end() && !stop; ++it) {
          err = loop_result(one(Value(it->first), it->second), stop);
          if (err) break;
        }
        break;
      }
      case Kind::kInt:
      case Kind::kUint: {
        if (decl.size() > 1) {
          err = At(r, base::Sprintf("can't use %s to iterate over more than one variable",
                                    val.String()));
          break;
        }
        // Counts from 0 up to n - 1, so range 3 yields 0, 1, 2; zero or a negative int yields
        // nothing and leads to the else list.
        int64_t n = val.kind() == Kind::kInt ? val.AsInt() : static_cast<int64_t>(val.AsUint());
        for (int64_t i = 0; i < n && !stop; ++i) {
          err = loop_result(one(Value(i), Value(i)), stop);
          if (err) break;
        }
        break;
      }
      case Kind::kMissing:
      case Kind::kNil:
        break;
      default:
        err = At(r, base::Sprintf("range can't iterate over %s", val.String()));
    }
    // any is set as soon as a pass begins, so a loop left by break in its first pass does not run
    // the else list.
    if (!err && !any && r->else_list) err = Walk(dot, r->else_list.get());
    vars_.resize(mark);
    return err;
  }

  // Runs another tree of the set in a new State, which hides the caller's variables from it. Only
  // the value of the argument pipeline crosses over, as both its dot and its $; without an
  // argument that value is missing.
  base::Error WalkTemplate(const Value& dot, const TemplateNode* t) {
    auto it = set_.trees.find(t->name);
    if (it == set_.trees.end()) return At(t, base::Sprintf("template %q not defined", t->name));
    Value new_dot;
    if (t->pipe) {
      KLEV_ASSIGN_OR_RETURN(new_dot, EvalPipeline(dot, t->pipe.get()));
    }
    // The first template runs at depth 0. With a limit of 20, a call from depth 18 still works and
    // one from depth 19 fails, which stops a template that calls itself without end.
    if (depth_ + 1 >= set_.limits.max_depth)
      return At(t, base::Sprintf("exceeded maximum template depth (%d)", set_.limits.max_depth));
    State inner(set_, it->second.get(), out_);
    // Continues the caller's accounting; with fresh values each nested call would get a full
    // output and iteration allowance.
    inner.start_ = start_;
    inner.depth_ = depth_ + 1;
    inner.iterations_ = iterations_;
    inner.exec_depth_ = exec_depth_;
    base::Error err = inner.Run(new_dot);
    // Copied back so that the passes made inside the call still count for the ranges that follow
    // it.
    iterations_ = inner.iterations_;
    return err;
  }

  base::Error SetVar(const Node* n, std::string_view name, const Value& v) {
    // Searched from the top, so the innermost declaration wins: with $x declared outside and again
    // inside an if, an assignment inside changes the inner one, and the outer keeps its value.
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) {
        vars_[i].value = v;
        return nullptr;
      }
    }
    return At(n, base::Sprintf("undefined variable: %s", name));
  }

  base::Result<Value> VarValue(const Node* n, std::string_view name) const {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].name == name) return vars_[i].value;
    }
    return At(n, base::Sprintf("undefined variable: %s", name));
  }

  // Runs the commands from left to right and hands each result to the next as its last operand.
  // For "ab" | len | printf "%d", the string goes to len, the 2 goes to printf, and the pipeline's
  // value is "2".
  base::Result<Value> EvalPipeline(const Value& dot, const PipeNode* pipe) {
    Nest nest(*exec_depth_);
    if (*exec_depth_ > kMaxExecDepth)
      return At(pipe, base::Sprintf("exceeded maximum template depth (%d)", kMaxExecDepth));
    Value value;
    bool has_final = false;
    for (const auto& cmd : pipe->cmds) {
      // The first command gets no piped operand at all, which differs from a piped value that
      // happens to be missing.
      auto r = EvalCommand(dot, cmd.get(), has_final ? &value : nullptr);
      if (!r.ok()) return r.error();
      value = std::move(*r);
      has_final = true;
      if (value.IsNil()) value = Value();  // an empty interface holds nothing
    }
    // Each declared name receives the final value. When a range declares two, both hold the whole
    // collection until its loop overwrites them.
    for (const auto& name : pipe->decl) {
      if (pipe->is_assign) {
        KLEV_TRY(SetVar(pipe, name, value));
      } else {
        vars_.push_back({name, value});
      }
    }
    return value;
  }

  // Returns an error if a command that cannot take operands was given some, whether written after
  // it or piped in, and nullptr otherwise.
  base::Error NotAFunction(const CommandNode* cmd, const Value* final) const {
    if (cmd->args.size() > 1 || final)
      return At(cmd->args[0].get(),
                base::Sprintf("can't give argument to non-function %s", cmd->args[0]->String()));
    return nullptr;
  }

  // The kind of the first operand decides how the command runs. The first switch handles forms
  // that may pass operands on, or that check for them in their own case; the forms after it stand
  // alone.
  base::Result<Value> EvalCommand(const Value& dot, const CommandNode* cmd, const Value* final) {
    const Node* first = cmd->args[0].get();
    switch (first->type) {
      case NodeType::kField: {
        auto* f = static_cast<const FieldNode*>(first);
        return EvalFieldChain(dot, f, f->ident, 0, cmd, final);
      }
      case NodeType::kChain:
        return EvalChain(dot, static_cast<const ChainNode*>(first), cmd, final);
      case NodeType::kIdentifier:
        return EvalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, final);
      case NodeType::kPipe:
        KLEV_TRY(NotAFunction(cmd, final));
        return EvalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::kVariable: {
        auto* v = static_cast<const FieldNode*>(first);
        // ident[0] is the variable's own name, so the fields of $x.a.b start at position 1.
        KLEV_ASSIGN_OR_RETURN(Value val, VarValue(first, v->ident[0]));
        if (v->ident.size() == 1) {
          KLEV_TRY(NotAFunction(cmd, final));
          return val;
        }
        return EvalFieldChainFrom(val, v, v->ident, 1, cmd, final);
      }
      default:
        break;
    }
    KLEV_TRY(NotAFunction(cmd, final));
    switch (first->type) {
      case NodeType::kBool:
        return Value(static_cast<const BoolNode*>(first)->value);
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        return At(first, "nil is not a command");
      case NodeType::kNumber:
        return Constant(static_cast<const NumberNode*>(first));
      case NodeType::kString:
        return Value(static_cast<const StringNode*>(first)->text);
      default:
        return At(first, "can't evaluate command " + first->String());
    }
  }

  base::Result<Value> Constant(const NumberNode* n) const {
    // A problem recorded on the number node is reported only when the number is evaluated, so one
    // in a branch that is not taken goes unnoticed.
    if (!n->error.empty()) return At(n, n->error);
    return n->constant;
  }

  // Evaluates the fields ident[from...] starting at dot.
  base::Result<Value> EvalFieldChain(const Value& dot, const Node* node,
                                     const std::vector<std::string>& ident, size_t from,
                                     const CommandNode* cmd, const Value* final) {
    return EvalFieldChainFrom(dot, node, ident, from, cmd, final);
  }

  base::Result<Value> EvalFieldChainFrom(Value receiver, const Node* node,
                                         const std::vector<std::string>& ident, size_t from,
                                         const CommandNode* cmd, const Value* final) {
    for (size_t i = from; i < ident.size(); ++i) {
      bool last = i + 1 == ident.size();
      // Operands belong to the last field alone: in .a.b 1, a is looked up without arguments and b
      // with one. A null cmd means the chain is itself an operand and has none.
      bool has_args = last && cmd && (cmd->args.size() > 1 || final);
      auto r = EvalField(node, ident[i], has_args, receiver);
      if (!r.ok()) return r.error();
      receiver = std::move(*r);
    }
    return receiver;
  }

  base::Result<Value> EvalField(const Node* node, const std::string& name, bool has_args,
                                const Value& receiver) const {
    // The receiver's kind sets how forgiving the lookup is. A missing receiver or an absent map
    // key gives a missing value, so .a.b.c on a map without a ends as missing. A nil receiver, an
    // unknown record field and kinds without fields are errors.
    switch (receiver.kind()) {
      case Kind::kMissing:
        return Value();
      case Kind::kNil:
        return At(node, base::Sprintf("nil pointer evaluating interface {}.%s", name));
      case Kind::kMap: {
        if (has_args) return At(node, base::Sprintf("%s is not a method but has arguments", name));
        const auto& e = receiver.AsMap().entries;
        auto it = e.find(name);
        if (it == e.end()) return Value();
        return it->second;
      }
      case Kind::kRecord: {
        Value out;
        if (!receiver.AsRecord().Field(name, out))
          return At(node,
                    base::Sprintf("can't evaluate field %s in type %s", name, receiver.TypeName()));
        if (has_args)
          return At(node,
                    base::Sprintf("%s has arguments but cannot be invoked as function", name));
        return out;
      }
      default:
        return At(node,
                  base::Sprintf("can't evaluate field %s in type %s", name, receiver.TypeName()));
    }
  }

  base::Result<Value> EvalChain(const Value& dot, const ChainNode* chain, const CommandNode* cmd,
                                const Value* final) {
    if (chain->field.empty()) return At(chain, "internal error: no fields in evalChainNode");
    if (chain->node->type == NodeType::kNil)
      return At(chain, base::Sprintf("indirection through explicit nil in %s", chain->String()));
    KLEV_ASSIGN_OR_RETURN(Value pipe, EvalArg(dot, chain->node.get()));
    // EvalArg turns a missing result into nil, which EvalField would reject. Undoing that for a
    // parenthesised pipeline lets a field of an empty result come out as missing.
    if (pipe.IsNil() && chain->node->type == NodeType::kPipe) pipe = Value();
    return EvalFieldChainFrom(pipe, chain, chain->field, 0, cmd, final);
  }

  // An operand passed to a function; no value becomes nil.
  base::Result<Value> EvalArg(const Value& dot, const Node* n) {
    base::Result<Value> r = Value();
    switch (n->type) {
      case NodeType::kDot:
        r = dot;
        break;
      case NodeType::kNil:
        return Value(Nil{});
      case NodeType::kField: {
        auto* f = static_cast<const FieldNode*>(n);
        r = EvalFieldChainFrom(dot, f, f->ident, 0, nullptr, nullptr);
        break;
      }
      case NodeType::kVariable: {
        auto* v = static_cast<const FieldNode*>(n);
        KLEV_ASSIGN_OR_RETURN(Value val, VarValue(n, v->ident[0]));
        r = EvalFieldChainFrom(val, v, v->ident, 1, nullptr, nullptr);
        break;
      }
      case NodeType::kPipe:
        r = EvalPipeline(dot, static_cast<const PipeNode*>(n));
        break;
      case NodeType::kIdentifier: {
        // A function name used as an operand is called on the spot with no arguments.
        r = CallFunction(dot, static_cast<const IdentifierNode*>(n), {}, nullptr, n);
        break;
      }
      case NodeType::kChain:
        r = EvalChain(dot, static_cast<const ChainNode*>(n), nullptr, nullptr);
        break;
      case NodeType::kBool:
        return Value(static_cast<const BoolNode*>(n)->value);
      case NodeType::kNumber:
        return Constant(static_cast<const NumberNode*>(n));
      case NodeType::kString:
        return Value(static_cast<const StringNode*>(n)->text);
      default:
        return At(n, "can't handle " + n->String() + " for arg");
    }
    if (r.ok() && r->IsMissing()) return Value(Nil{});
    return r;
  }

  base::Result<Value> EvalFunction(const Value& dot, const IdentifierNode* id,
                                   const CommandNode* cmd, const Value* final) {
    // Leaves out args[0], which is the function's name and not an operand.
    std::span<const NodePtr> args(cmd->args.data() + 1, cmd->args.size() - 1);
    return CallFunction(dot, id, args, final, cmd);
  }

  // where is the node that a function's own error is reported at.
  base::Result<Value> CallFunction(const Value& dot, const IdentifierNode* id,
                                   std::span<const NodePtr> args, const Value* final,
                                   const Node* where) {
    const Function& fn = *id->fn;
    // A piped value counts as an operand, so the bounds apply to the written and piped ones
    // together.
    int n = static_cast<int>(args.size()) + (final ? 1 : 0);
    if (fn.max_args < 0) {
      if (n < fn.min_args)
        return At(id, base::Sprintf("wrong number of args for %s: want at least %d got %d",
                                    id->name, fn.min_args, n));
    } else if (n < fn.min_args || n > fn.max_args) {
      // Names the bound that was broken: for a function taking 1 to 3, no operand reports want 1
      // and four report want 3.
      return At(id, base::Sprintf("wrong number of args for %s: want %d got %d", id->name,
                                  n < fn.min_args ? fn.min_args : fn.max_args, n));
    }
    if (id->builtin) {  // and, or: stop at the first operand that decides
      bool is_or = id->builtin == 2;
      Value v;
      for (const auto& a : args) {
        KLEV_ASSIGN_OR_RETURN(v, EvalArg(dot, a.get()));
        // and stops at the first false operand, or at the first true one, and the operand itself
        // is the result. For and false x, Truth() is false and so is is_or, so x is not evaluated.
        if (v.Truth() == is_or) return v;
      }
      // The piped value was computed before this call and comes last, so it is the result when no
      // written operand decided.
      if (final) v = final->IsMissing() ? Value(Nil{}) : *final;
      return v;
    }
    // Up to eight operands stay on the stack; a ninth moves all of them to the heap. The span
    // given to the function points into this storage, so it is valid only during the call.
    Value stack[8];
    std::vector<Value> heap;
    Value* argv = stack;
    if (n > 8) {
      heap.resize(n);
      argv = heap.data();
    }
    for (size_t i = 0; i < args.size(); ++i) {
      auto r = EvalArg(dot, args[i].get());
      if (!r.ok()) return r.error();
      argv[i] = std::move(*r);
    }
    // This slot exists because n counted the piped value, which therefore comes after the written
    // operands.
    if (final) argv[args.size()] = final->IsMissing() ? Value(Nil{}) : *final;
    auto r = fn.impl(ctx_, std::span<const Value>(argv, n));
    if (!r.ok()) return At(where, base::Errorf("error calling %s: %w", id->name, r.error()));
    return r;
  }

  const TemplateSet& set_;
  const Tree* tree_;
  std::string& out_;
  // Length of out_ when the outermost template of this execution began.
  size_t start_;
  CallContext ctx_;
  std::vector<Var> vars_;
  uint64_t iterations_ = 0;
  int depth_ = 0;
  int own_exec_depth_ = 0;
  int* exec_depth_ = &own_exec_depth_;  // shared with the states of nested calls
};

}  // namespace
}  // namespace internal

// Copies the text into a shared string, so the caller's buffer may go away afterwards. The set
// also takes a share in the function map, which then lives at least as long as the set.
base::Result<Template> Template::Parse(std::string name, std::string_view text,
                                       std::shared_ptr<const FuncMap> funcs, Limits limits) {
  auto set = std::make_shared<internal::TemplateSet>();
  set->main = name;
  set->funcs = std::move(funcs);
  set->limits = limits;
  KLEV_TRY(internal::ParseInto(*set, name, std::make_shared<const std::string>(text)));
  Template t;
  t.set_ = std::move(set);
  return t;
}

// On failure the partial text is discarded and only the error is returned.
base::Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  KLEV_TRY(Execute(out, data));
  return out;
}

// Appends to out and leaves what was already written there when it fails, so a caller that needs
// all or nothing must keep its own copy or use the overload above.
base::Error Template::Execute(std::string& out, const Value& data) const {
  return ExecuteTemplate(out, set_->main, data);
}

base::Error Template::ExecuteTemplate(std::string& out, std::string_view name,
                                      const Value& data) const {
  auto it = set_->trees.find(name);
  if (it == set_->trees.end())
    return base::Errorf("template: no template %q associated with template %q", name, set_->main);
  // A new State for each call, so variables, depth and iteration count start afresh even when the
  // same template runs again.
  internal::State state(*set_, it->second.get(), out);
  return state.Run(data);
}

const std::string& Template::Name() const { return set_->main; }

bool Template::Defines(std::string_view name) const { return set_->trees.count(name) > 0; }

}  // namespace klev::texttemplate
