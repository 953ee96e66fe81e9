/*
 * Turns template text containing {{ }} actions into trees of nodes held in a TemplateSet.
 * ParseInto runs a Parser, which first has a Lexer split the whole text into a token vector, then
 * walks that vector by index with recursive descent. A lexical error becomes the last token and is
 * raised when the parser takes it; a syntax error is thrown internally and handed back as a
 * base::Error. Finished definitions go into the set while parsing is still under way, so those
 * completed before a failure stay there. The String methods rebuild source-like text from nodes,
 * and Location maps a node's byte offset to a line and column.
 */
#include "text/texttemplate/parse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "base/utf8.h"

namespace klev::texttemplate::internal {

// --- node text forms (shown in execution errors) ------------------------------

std::string ListNode::String() const {
  std::string s;
  for (const auto& n : nodes) s += n->String();
  return s;
}

std::string TextNode::String() const { return text; }

std::string CommandNode::String() const {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    // PipeNode::String adds no parentheses of its own, so a pipeline used as an argument gets them
    // here; without them its words would read as further arguments of this command.
    if (args[i]->type == NodeType::kPipe) {
      s += '(' + args[i]->String() + ')';
    } else {
      s += args[i]->String();
    }
  }
  return s;
}

std::string PipeNode::String() const {
  std::string s;
  for (size_t i = 0; i < decl.size(); ++i) {
    if (i) s += ", ";
    s += decl[i];
  }
  // One operator serves the whole declaration list, as in "$i, $v := ", because is_assign belongs
  // to the pipe and not to each name.
  if (!decl.empty()) s += is_assign ? " = " : " := ";
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i) s += " | ";
    s += cmds[i]->String();
  }
  return s;
}

std::string ActionNode::String() const { return "{{" + pipe->String() + "}}"; }

std::string BranchNode::String() const {
  const char* name = type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  std::string s = std::string("{{") + name + " " + pipe->String() + "}}" + list->String();
  if (else_list) s += "{{else}}" + else_list->String();
  return s + "{{end}}";
}

std::string TemplateNode::String() const {
  if (!pipe) return "{{template " + base::Quote(name) + "}}";
  return "{{template " + base::Quote(name) + " " + pipe->String() + "}}";
}

std::string SimpleNode::String() const {
  switch (type) {
    case NodeType::kBreak:
      return "{{break}}";
    case NodeType::kContinue:
      return "{{continue}}";
    case NodeType::kDot:
      return ".";
    default:
      return "nil";
  }
}

std::string FieldNode::String() const {
  std::string s;
  for (size_t i = 0; i < ident.size(); ++i) {
    // A variable's first element already carries its "$", so dots go between elements, giving
    // "$x.A". A plain field stores bare names and needs a leading dot on each, giving ".A.B".
    if (type == NodeType::kVariable) {
      if (i) s += '.';
    } else {
      s += '.';
    }
    s += ident[i];
  }
  return s;
}

std::string ChainNode::String() const {
  // A pipeline needs its parentheses back, so that "(f .X).Name" does not print as a field access
  // on the last argument.
  std::string s = node->type == NodeType::kPipe ? "(" + node->String() + ")" : node->String();
  for (const auto& f : field) s += "." + f;
  return s;
}

std::string Location(const Tree& tree, size_t pos) {
  const std::string& text = *tree.text;
  if (pos > text.size()) pos = text.size();
  size_t line = 1;
  size_t last_nl = std::string::npos;
  for (size_t i = 0; i < pos; ++i) {
    if (text[i] == '\n') {
      ++line;
      last_nl = i;
    }
  }
  size_t col = last_nl == std::string::npos ? pos : pos - last_nl - 1;
  return base::Sprintf("%s:%d:%d", tree.parse_name, line, col);
}

namespace {

// --- lexer --------------------------------------------------------------------

enum class Tok {
  kError,
  kEOF,
  kText,
  kLeftDelim,
  kRightDelim,
  kSpace,
  kIdentifier,
  kField,
  kVariable,
  kString,
  kRawString,
  kNumber,
  kCharConst,
  kBool,
  kNil,
  kDot,
  kPipe,
  kLeftParen,
  kRightParen,
  kAssign,
  kDeclare,
  kChar,  // any other printable character, such as ","
  // keywords
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kRange,
  kTemplate,
  kWith,
};

// The text is copied, so a token does not depend on the lexer's input. For kError, val holds the
// message instead of source text; pos is a byte offset into the whole input.
struct Token {
  Tok type;
  std::string val;
  size_t pos;
  int line;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as word characters, which lets UTF-8 names through without decoding
// them.
bool IsAlnum(unsigned char c) { return c == '_' || std::isalnum(c) || c >= 0x80; }

// Splits the input in two alternating modes: plain text up to "{{", and the inside of an action up
// to "}}". It holds a view of the input, which must outlive Run, and it serves one Run, since the
// tokens are moved out at the end.
class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // done_ is set where a kEOF or kError token is emitted, so the result is never empty and ends
  // with one of the two. The parser's clamping to the last token relies on this.
  std::vector<Token> Run() {
    while (!done_) {
      if (in_action_)
        InsideAction();
      else
        LexText();
    }
    return std::move(toks_);
  }

 private:
  void Emit(Tok t, size_t start, size_t end) {
    toks_.push_back({t, std::string(in_.substr(start, end - start)), start, LineAt(start)});
  }
  void EmitVal(Tok t, std::string val, size_t pos) {
    toks_.push_back({t, std::move(val), pos, LineAt(pos)});
  }
  // Counts newlines from where the previous call stopped, so the whole input is scanned once.
  // Positions should therefore not go backwards: a smaller one gets the line already reached.
  int LineAt(size_t pos) {
    while (line_pos_ < pos && line_pos_ < in_.size()) {
      if (in_[line_pos_] == '\n') ++line_;
      ++line_pos_;
    }
    return line_;
  }
  void Error(std::string msg) {
    EmitVal(Tok::kError, std::move(msg), pos_);
    done_ = true;
  }
  bool At(size_t p, std::string_view s) const { return in_.substr(p, s.size()) == s; }

  // Right delimiter at pos_: 0 none, 1 "}}", 2 " -}}".
  int AtRightDelim() const {
    // The trimming form is exactly one space character, then "-}}". The space is required so that
    // the minus is not taken for part of an operand.
    if (pos_ + 1 < in_.size() && IsSpace(in_[pos_]) && in_[pos_ + 1] == '-' && At(pos_ + 2, "}}"))
      return 2;
    if (At(pos_, "}}")) return 1;
    return 0;
  }

  // Emits the text before the next action, if any is left after trimming, then either opens the
  // action or skips a comment. Trimming can leave nothing, in which case no kText token is
  // produced.
  void LexText() {
    size_t start = pos_;
    // The previous action closed with " -}}", so leading whitespace of this text is dropped.
    if (trim_next_) {
      while (start < in_.size() && IsSpace(in_[start])) ++start;
      trim_next_ = false;
    }
    size_t idx = in_.find("{{", start);
    if (idx == std::string_view::npos) {
      if (start < in_.size()) Emit(Tok::kText, start, in_.size());
      EmitVal(Tok::kEOF, "", in_.size());
      done_ = true;
      return;
    }
    // The minus trims only when whitespace follows it. "{{- 3}}" trims and yields 3, while
    // "{{-3}}" leaves the minus for LexNumber and yields -3.
    bool trim = idx + 3 < in_.size() && in_[idx + 2] == '-' && IsSpace(in_[idx + 3]);
    size_t end = idx;
    if (trim)
      while (end > start && IsSpace(in_[end - 1])) --end;
    if (end > start) Emit(Tok::kText, start, end);
    // Skips "{{", and for the trimming form also the minus and the one space after it.
    pos_ = idx + 2 + (trim ? 2 : 0);
    if (At(pos_, "/*")) {  // a comment: nothing is emitted
      size_t close = in_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) {
        // Puts the error token at the opening delimiter rather than inside the comment.
        pos_ = idx;
        return Error("unclosed comment");
      }
      pos_ = close + 2;
      int rd = AtRightDelim();
      if (rd == 0) return Error("comment ends before closing delimiter");
      // Steps over a closing delimiter of four characters (space, minus, two braces) or two.
      // in_action_ was never set, so Run goes back to LexText for what follows.
      pos_ += rd == 2 ? 4 : 2;
      trim_next_ = rd == 2;
      return;
    }
    EmitVal(Tok::kLeftDelim, "{{", idx);
    in_action_ = true;
    paren_depth_ = 0;
  }

  // Emits one token, or an error, per call. The right delimiter is tested before anything else,
  // since its trimming form starts with a space that would otherwise be taken as an argument
  // separator.
  void InsideAction() {
    int rd = AtRightDelim();
    if (rd) {
      if (paren_depth_ > 0) return Error("unclosed left paren");
      EmitVal(Tok::kRightDelim, "}}", pos_);
      pos_ += rd == 2 ? 4 : 2;
      trim_next_ = rd == 2;
      in_action_ = false;
      return;
    }
    if (pos_ >= in_.size()) return Error("unclosed action");
    char c = in_[pos_];
    size_t start = pos_;
    if (IsSpace(c)) {
      while (pos_ < in_.size() && IsSpace(in_[pos_])) {
        // Stops before the last space of " -}}" so that AtRightDelim can match it on the next
        // call. With two spaces before "-}}", the first becomes a kSpace token and the second
        // belongs to the delimiter.
        if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '-' && At(pos_ + 2, "}}")) break;
        ++pos_;
      }
      if (pos_ > start) Emit(Tok::kSpace, start, pos_);
      return;
    }
    switch (c) {
      case '=':
        ++pos_;
        return Emit(Tok::kAssign, start, pos_);
      case ':':
        if (!At(pos_, ":=")) return Error("expected :=");
        pos_ += 2;
        return Emit(Tok::kDeclare, start, pos_);
      case '|':
        ++pos_;
        return Emit(Tok::kPipe, start, pos_);
      case '"': {
        ++pos_;
        while (true) {
          if (pos_ >= in_.size() || in_[pos_] == '\n') return Error("unterminated quoted string");
          // Skips the escaped character unseen, so \" does not end the string. This may move pos_
          // beyond the input; the test at the top of the loop catches that. Quotes and escapes
          // stay in the token for Unquote.
          if (in_[pos_] == '\\') {
            pos_ += 2;
            continue;
          }
          if (in_[pos_++] == '"') break;
        }
        return Emit(Tok::kString, start, pos_);
      }
      case '`': {
        // A raw string has no escapes and may span lines, so the next backquote ends it.
        size_t close = in_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return Error("unterminated raw quoted string");
        pos_ = close + 1;
        return Emit(Tok::kRawString, start, pos_);
      }
      case '\'': {
        ++pos_;
        while (true) {
          if (pos_ >= in_.size() || in_[pos_] == '\n')
            return Error("unterminated character constant");
          if (in_[pos_] == '\\') {
            pos_ += 2;
            continue;
          }
          if (in_[pos_++] == '\'') break;
        }
        return Emit(Tok::kCharConst, start, pos_);
      }
      // A lone "$" is a valid variable name too. The "$" stays in the token, and a following
      // ".Name" becomes a separate kField token that Operand joins on.
      case '$':
        ++pos_;
        while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
        if (!AtTerminator()) return Error(BadChar());
        return Emit(Tok::kVariable, start, pos_);
      case '(':
        ++pos_;
        ++paren_depth_;
        return Emit(Tok::kLeftParen, start, pos_);
      case ')':
        ++pos_;
        // Checked here, and again at the closing delimiter, so parentheses are balanced within one
        // action before the parser sees them.
        if (--paren_depth_ < 0) return Error("unexpected right paren");
        return Emit(Tok::kRightParen, start, pos_);
      default:
        break;
    }
    // A dot followed by a digit, as in ".5", starts a number. Otherwise it is a field when a word
    // character follows, or the bare dot.
    if (c == '.' &&
        !(pos_ + 1 < in_.size() && std::isdigit(static_cast<unsigned char>(in_[pos_ + 1])))) {
      ++pos_;
      if (pos_ >= in_.size() || !IsAlnum(in_[pos_])) {
        if (!AtTerminator()) return Error(BadChar());
        return Emit(Tok::kDot, start, pos_);
      }
      while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
      if (!AtTerminator()) return Error(BadChar());
      return Emit(Tok::kField, start, pos_);
    }
    // A sign always starts a number here, since there are no infix operators. A sign with no
    // digits still becomes a kNumber token, which Parser::Number rejects.
    if (c == '.' || c == '+' || c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      return LexNumber();
    }
    if (IsAlnum(c)) {
      while (pos_ < in_.size() && IsAlnum(in_[pos_])) ++pos_;
      if (!AtTerminator()) return Error(BadChar());
      std::string_view word = in_.substr(start, pos_ - start);
      // Whole words are compared, so "iffy" stays an identifier. The words listed here can never
      // name a function, because they do not reach the parser as kIdentifier.
      static const std::map<std::string_view, Tok> kKeywords = {
          {"block", Tok::kBlock},   {"break", Tok::kBreak}, {"continue", Tok::kContinue},
          {"define", Tok::kDefine}, {"else", Tok::kElse},   {"end", Tok::kEnd},
          {"if", Tok::kIf},         {"range", Tok::kRange}, {"template", Tok::kTemplate},
          {"with", Tok::kWith},     {"nil", Tok::kNil},     {"true", Tok::kBool},
          {"false", Tok::kBool}};
      auto it = kKeywords.find(word);
      return Emit(it == kKeywords.end() ? Tok::kIdentifier : it->second, start, pos_);
    }
    // Single characters go through without judgement. The parser accepts a comma between range
    // variables and reports the others as unexpected.
    if (static_cast<unsigned char>(c) < 0x80 && std::isprint(static_cast<unsigned char>(c))) {
      ++pos_;
      return Emit(Tok::kChar, start, pos_);
    }
    // Bytes from 0x80 up were taken as word characters above, so what arrives here is a
    // non-printing ASCII character.
    auto [r, n] = base::utf8::Decode(in_.substr(pos_));
    (void)n;
    return Error(base::Sprintf("unrecognized character in action: %s", RuneName(r)));
  }

  static std::string RuneName(char32_t r) {
    std::string s = base::Sprintf("U+%04X", static_cast<uint32_t>(r));
    // Control characters, DEL and the decoding error rune are shown by code alone; others also
    // appear in quotes, as in U+003D '='.
    if (r >= 0x20 && r != 0x7f && r != base::utf8::kRuneError) {
      s += " '";
      base::utf8::Append(s, r);
      s += "'";
    }
    return s;
  }

  std::string BadChar() {
    auto [r, n] = base::utf8::Decode(in_.substr(pos_));
    (void)n;
    return "bad character " + RuneName(r);
  }

  // Tells whether a word, field or variable may end at pos_. The equals sign is not in the list,
  // so "$x:=1" is accepted but "$x=1" is a bad character and needs a space before "=".
  bool AtTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (IsSpace(c)) return true;
    switch (c) {
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(':
        return true;
      default:
        return At(pos_, "}}");
    }
  }

  // Finds the extent of a number loosely and leaves its validity to Parser::Number. "0x1.5" and
  // "1e" both pass here and fail there.
  void LexNumber() {
    size_t start = pos_;
    if (in_[pos_] == '+' || in_[pos_] == '-') ++pos_;
    std::string_view digits = "0123456789_";
    if (At(pos_, "0x") || At(pos_, "0X")) {
      pos_ += 2;
      digits = "0123456789abcdefABCDEF_";
    } else if (At(pos_, "0o") || At(pos_, "0O")) {
      pos_ += 2;
      digits = "01234567_";
    } else if (At(pos_, "0b") || At(pos_, "0B")) {
      pos_ += 2;
      digits = "01_";
    }
    auto run = [&](std::string_view set) {
      while (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) ++pos_;
    };
    run(digits);
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      run(digits);
    }
    // A length of 11 identifies the decimal set (ten digits and the underscore); the hex, octal
    // and binary sets have other lengths. Changing a set's characters affects this test. In hex,
    // "e" is a digit and was consumed already.
    if (digits.size() == 11 && pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      run("0123456789_");
    }
    if (pos_ < in_.size() && IsAlnum(in_[pos_])) {
      // Takes the offending byte into the message, so "3x" is reported as such.
      ++pos_;
      return Error("bad number syntax: \"" + std::string(in_.substr(start, pos_ - start)) + "\"");
    }
    Emit(Tok::kNumber, start, pos_);
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool in_action_ = false;
  bool trim_next_ = false;
  bool done_ = false;
  int paren_depth_ = 0;
  size_t line_pos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
};

// --- parser -------------------------------------------------------------------

struct ParseFailure {
  std::string message;
};

// Recursive descent over the token vector. toks_ is filled before parsing and not changed
// afterwards, so the references that Peek and Next return stay valid as the index moves. The set
// and the name are held by reference and must outlive the parser.
class Parser {
 public:
  Parser(TemplateSet& set, const std::string& name, std::shared_ptr<const std::string> text)
      : set_(set), name_(name), text_(std::move(text)) {}

  base::Error Run() {
    toks_ = Lexer(*text_).Run();
    try {
      auto tree = NewTree(name_);
      vars_ = {"$"};
      tree->root = std::make_unique<ListNode>(0);
      while (Peek().type != Tok::kEOF) {
        if (Peek().type == Tok::kLeftDelim) {
          size_t save = cur_;
          Token delim = Next();
          // A definition is recognised here and nowhere else, so {{define}} inside a control body
          // falls through to Pipeline and is reported as unexpected. For other actions the index
          // is restored and the delimiter read again.
          if (NextNonSpace().type == Tok::kDefine) {
            ParseDefinition(delim.pos);
            continue;
          }
          cur_ = save;
        }
        NodePtr n = TextOrAction();
        if (n->type == NodeType::kList) {  // {{end}} or {{else}} at top level
          Fail(base::Sprintf("unexpected %s", end_or_else_));
        }
        tree->root->nodes.push_back(std::move(n));
      }
      // The main tree is added last, so its content replaces a {{define}} of the same name in the
      // same text.
      Add(std::move(tree), name_);
    } catch (const ParseFailure& f) {
      return base::New(f.message);
    }
    return nullptr;
  }

 private:
  std::unique_ptr<Tree> NewTree(const std::string& name) {
    auto t = std::make_unique<Tree>();
    t->name = name;
    // name is the template's own name and parse_name that of the text it came from. Trees from one
    // text share that text, and node offsets refer to all of it, so Location works for nested
    // definitions too.
    t->parse_name = name_;
    t->text = text_;
    return t;
  }

  // A later definition replaces an earlier one, except that an empty body
  // never replaces a template that has content.
  void Add(std::unique_ptr<Tree> tree, const std::string& name) {
    auto it = set_.trees.find(name);
    if (it != set_.trees.end() && IsEmpty(*tree->root) && !IsEmpty(*it->second->root)) return;
    set_.trees[name] = std::move(tree);
  }

  // Whitespace-only text counts as empty, so a text made up of nothing but definitions does not
  // displace an earlier template with content. Any node other than text counts as content.
  static bool IsEmpty(const ListNode& list) {
    for (const auto& n : list.nodes) {
      if (n->type != NodeType::kText) return false;
      for (char c : static_cast<const TextNode*>(n.get())->text)
        if (!IsSpace(c)) return false;
    }
    return true;
  }

  [[noreturn]] void Fail(const std::string& msg) {
    int line = cur_ < toks_.size() ? toks_[cur_ ? cur_ - 1 : 0].line : 1;
    throw ParseFailure{base::Sprintf("template: %s:%d: %s", name_, line, msg)};
  }

  // Returns an error token without raising it; Next does that. An index past the end yields the
  // last token.
  const Token& Peek() { return toks_[cur_ < toks_.size() ? cur_ : toks_.size() - 1]; }
  const Token& Next() {
    const Token& t = toks_[cur_ < toks_.size() ? cur_ : toks_.size() - 1];
    if (cur_ < toks_.size()) ++cur_;
    if (t.type == Tok::kError) {
      cur_ = cur_ ? cur_ : 1;
      Fail(t.val);
    }
    return t;
  }
  // The index is unsigned, so callers must step back no further than the tokens they have taken.
  void Backup(size_t n = 1) { cur_ -= n; }
  const Token& NextNonSpace() {
    while (true) {
      const Token& t = Next();
      if (t.type != Tok::kSpace) return t;
    }
  }
  // Steps back one token, to the non-space one, so skipped spaces are gone for good. Code that
  // cares about spacing must use Peek.
  const Token& PeekNonSpace() {
    const Token& t = NextNonSpace();
    Backup();
    return t;
  }

  static std::string Describe(const Token& t) {
    switch (t.type) {
      case Tok::kEOF:
        return "EOF";
      case Tok::kError:
        return t.val;
      case Tok::kRightDelim:
      case Tok::kLeftDelim:
        return base::Quote(t.val);
      default:
        if (t.type >= Tok::kBlock) return "<" + t.val + ">";
        if (t.val.size() > 10) return base::Sprintf("%.10q...", t.val);
        return base::Quote(t.val);
    }
  }

  [[noreturn]] void Unexpected(const Token& t, std::string_view context) {
    if (t.type == Tok::kError) Fail(t.val);
    Fail(base::Sprintf("unexpected %s in %s", Describe(t), context));
  }

  const Token& Expect(Tok type, std::string_view context) {
    const Token& t = NextNonSpace();
    if (t.type != type) Unexpected(t, context);
    return t;
  }

  // Entered after "define" has been taken. The body is a separate template, so it sees just "$";
  // the outer variables are restored afterwards.
  void ParseDefinition(size_t pos) {
    (void)pos;
    const Token& name_tok = NextNonSpace();
    if (name_tok.type != Tok::kString && name_tok.type != Tok::kRawString)
      Unexpected(name_tok, "define clause");
    std::string name = Unquote(name_tok);
    Expect(Tok::kRightDelim, "define clause");
    auto tree = NewTree(name);
    auto saved = vars_;
    vars_ = {"$"};
    auto [list, end] = ItemList();
    if (end != NodeType::kList || end_or_else_ != "{{end}}")
      Fail("unexpected " + end_or_else_ + " in define clause");
    tree->root = std::move(list);
    vars_ = saved;
    Add(std::move(tree), name);
  }

  // A list of nodes up to {{end}} or {{else}}; which one is left in
  // end_or_else_.
  std::pair<std::unique_ptr<ListNode>, NodeType> ItemList() {
    auto list = std::make_unique<ListNode>(Peek().pos);
    while (PeekNonSpace().type != Tok::kEOF) {
      NodePtr n = TextOrAction();
      if (n->type == NodeType::kList) return {std::move(list), NodeType::kList};
      list->nodes.push_back(std::move(n));
    }
    Fail("unexpected EOF");
  }

  // Returns a ListNode placeholder for {{end}} and {{else}} (recorded in
  // end_or_else_).
  NodePtr TextOrAction() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kText:
        return std::make_unique<TextNode>(t.pos, t.val);
      case Tok::kLeftDelim:
        return Action();
      default:
        Unexpected(t, "input");
    }
  }

  // Entered after the left delimiter. Keywords are dispatched here, and anything else is handed
  // back to be parsed as a pipeline. {{end}} and {{else}} come back as an empty ListNode that
  // tells ItemList to stop.
  NodePtr Action() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kBlock:
        return BlockControl(t.pos);
      case Tok::kBreak:
      case Tok::kContinue: {
        bool brk = t.type == Tok::kBreak;
        if (range_depth_ == 0)
          Fail(base::Sprintf("{{%s}} outside {{range}}", brk ? "break" : "continue"));
        size_t pos = t.pos;
        const Token& r = NextNonSpace();
        if (r.type != Tok::kRightDelim) Unexpected(r, brk ? "{{break}}" : "{{continue}}");
        return std::make_unique<SimpleNode>(brk ? NodeType::kBreak : NodeType::kContinue, pos);
      }
      case Tok::kElse: {
        // "else if" and "else with" continue the chain; plain else ends the action.
        const Token& p = PeekNonSpace();
        // The "if" or "with" is left untaken, and so is the rest of the action; else_chain_ tells
        // Control to carry on from there.
        if (p.type == Tok::kIf || p.type == Tok::kWith) {
          end_or_else_ = "{{else}}";
          else_chain_ = p.type;
          return std::make_unique<ListNode>(t.pos);
        }
        Expect(Tok::kRightDelim, "else");
        end_or_else_ = "{{else}}";
        else_chain_ = Tok::kEOF;
        return std::make_unique<ListNode>(t.pos);
      }
      case Tok::kEnd:
        Expect(Tok::kRightDelim, "end");
        end_or_else_ = "{{end}}";
        return std::make_unique<ListNode>(t.pos);
      case Tok::kIf:
        return Control(NodeType::kIf, t.pos, "if");
      case Tok::kRange:
        return Control(NodeType::kRange, t.pos, "range");
      case Tok::kTemplate:
        return TemplateControl(t.pos);
      case Tok::kWith:
        return Control(NodeType::kWith, t.pos, "with");
      default:
        break;
    }
    Backup();
    size_t pos = Peek().pos;
    auto pipe = Pipeline("command", Tok::kRightDelim);
    return std::make_unique<ActionNode>(pos, std::move(pipe));
  }

  // Parses if, range or with, including the closing {{end}}. Variables declared in its pipeline or
  // bodies go out of scope when it returns, through the cut back to mark.
  NodePtr Control(NodeType type, size_t pos, std::string_view context) {
    Nest nest(*this);
    size_t mark = vars_.size();
    (void)pos;
    auto node = std::make_unique<BranchNode>(type, PeekNonSpace().pos);
    node->pipe = Pipeline(context, Tok::kRightDelim);
    // Raised after the pipeline and lowered before the else part, so {{break}} in a range's
    // {{else}} is refused unless an outer range encloses it.
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, end] = ItemList();
    (void)end;
    if (type == NodeType::kRange) --range_depth_;
    node->list = std::move(list);
    if (end_or_else_ == "{{else}}") {
      // "else if" continues an if and "else with" continues a with; other pairings fail below.
      if ((type == NodeType::kIf && else_chain_ == Tok::kIf) ||
          (type == NodeType::kWith && else_chain_ == Tok::kWith)) {
        const Token& kw = NextNonSpace();  // the "if" or "with"
        node->else_list = std::make_unique<ListNode>(kw.pos);
        // Turns "{{if a}}..{{else if b}}..{{end}}" into an if whose else list holds a second if.
        // One {{end}} closes the whole chain, and each link adds a level to the depth count.
        node->else_list->nodes.push_back(Control(type, kw.pos, context));
        // The nested control consumed the closing {{end}}.
      } else {
        if (else_chain_ != Tok::kEOF) {
          Fail(base::Sprintf("unexpected <%s> after else in %s",
                             else_chain_ == Tok::kIf ? "if" : "with", context));
        }
        auto [else_list, end2] = ItemList();
        (void)end2;
        if (end_or_else_ != "{{end}}") Fail("expected end; found {{else}}");
        node->else_list = std::move(else_list);
      }
    }
    vars_.resize(mark);
    return node;
  }

  NodePtr TemplateControl(size_t pos) {
    const Token& t = NextNonSpace();
    if (t.type != Tok::kString && t.type != Tok::kRawString) Unexpected(t, "template clause");
    (void)pos;
    auto node = std::make_unique<TemplateNode>(t.pos, Unquote(t));
    // The argument is optional: taking the right delimiter here leaves pipe null.
    if (NextNonSpace().type != Tok::kRightDelim) {
      Backup();
      node->pipe = Pipeline("template clause", Tok::kRightDelim);
    }
    return node;
  }

  // Acts as a definition and a call in one: the body is stored as a template of its own, and a
  // TemplateNode takes its place. Unlike {{template}}, the pipeline is required.
  NodePtr BlockControl(size_t pos) {
    const Token& t = NextNonSpace();
    if (t.type != Tok::kString && t.type != Tok::kRawString) Unexpected(t, "block clause");
    std::string name = Unquote(t);
    (void)pos;
    auto node = std::make_unique<TemplateNode>(t.pos, name);
    node->pipe = Pipeline("block clause", Tok::kRightDelim);
    auto tree = NewTree(name);
    auto saved = vars_;
    // The pipeline above could use the surrounding variables, but the body runs as a separate
    // template and sees just "$".
    vars_ = {"$"};
    auto [list, end] = ItemList();
    (void)end;
    if (end_or_else_ != "{{end}}") Fail("unexpected {{else}} in block clause");
    vars_ = saved;
    tree->root = std::move(list);
    Add(std::move(tree), name);
    return node;
  }

  // Counts open Control and Pipeline calls for as long as it lives, bounding how deeply controls
  // and parentheses can nest.
  struct Nest {
    Nest(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxParseDepth) parser.Fail("max expression depth exceeded");
    }
    ~Nest() { --parser.depth_; }
    Parser& parser;
  };

  // Parses optional declarations, then commands, and takes the end token, which is a right
  // delimiter or a right parenthesis. The context both words the errors and, as "range", permits
  // two variables.
  std::unique_ptr<PipeNode> Pipeline(std::string_view context, Tok end) {
    Nest nest(*this);
    auto pipe = std::make_unique<PipeNode>(Peek().pos);
    // Declarations: $x := ..., $x = ..., range $i, $v := ...
    while (true) {
      size_t save = cur_;
      const Token& v = NextNonSpace();
      if (v.type != Tok::kVariable) {
        cur_ = save;
        break;
      }
      const Token& next = NextNonSpace();
      if (next.type == Tok::kAssign || next.type == Tok::kDeclare) {
        pipe->is_assign = next.type == Tok::kAssign;
        if (pipe->is_assign && !HasVar(v.val)) Fail(base::Sprintf("undefined variable %q", v.val));
        pipe->decl.push_back(v.val);
        // In scope from here on, so the value and what follows can refer to it until the enclosing
        // control cuts vars_ back.
        vars_.push_back(v.val);
        break;
      }
      if (next.type == Tok::kChar && next.val == ",") {
        pipe->decl.push_back(v.val);
        vars_.push_back(v.val);
        // Range may name two variables, as in "$i, $v := .List". After the first comma the size is
        // 1 and the loop goes on; a comma after the second makes it 2 and fails.
        if (context == "range" && pipe->decl.size() < 2) {
          Tok p = PeekNonSpace().type;
          if (p == Tok::kVariable) continue;
          Fail("range can only initialize variables");
        }
        Fail(base::Sprintf("too many declarations in %s", context));
      }
      // No operator followed, so the variable is the first operand and is read again as part of a
      // command.
      cur_ = save;
      if (!pipe->decl.empty())
        Fail(base::Sprintf("missing := or = after variables in %s", context));
      break;
    }
    while (true) {
      const Token& t = NextNonSpace();
      if (t.type == end) {
        if (pipe->cmds.empty()) Fail(base::Sprintf("missing value for %s", context));
        // A later stage must start with something other than a literal. Stages are reported from
        // 1, so "{{1 | 2}}" fails at stage 2. args[0] exists because Command refuses to return
        // without arguments.
        for (size_t i = 1; i < pipe->cmds.size(); ++i) {
          NodeType a = pipe->cmds[i]->args[0]->type;
          if (a == NodeType::kBool || a == NodeType::kDot || a == NodeType::kNil ||
              a == NodeType::kNumber || a == NodeType::kString)
            Fail(base::Sprintf("non executable command in pipeline stage %d", i + 1));
        }
        return pipe;
      }
      switch (t.type) {
        case Tok::kBool:
        case Tok::kCharConst:
        case Tok::kDot:
        case Tok::kField:
        case Tok::kIdentifier:
        case Tok::kNumber:
        case Tok::kNil:
        case Tok::kRawString:
        case Tok::kString:
        case Tok::kVariable:
        case Tok::kLeftParen:
          Backup();
          pipe->cmds.push_back(Command());
          break;
        default:
          Unexpected(t, context);
      }
    }
  }

  // Collects operands separated by spaces. A pipe is taken and ends the command; a closing token
  // is put back for Pipeline to match.
  std::unique_ptr<CommandNode> Command() {
    auto cmd = std::make_unique<CommandNode>(PeekNonSpace().pos);
    while (true) {
      PeekNonSpace();
      NodePtr operand = Operand();
      // Null means no operand started here, as after the space in "{{f }}"; the token that follows
      // then decides what happens.
      if (operand) cmd->args.push_back(std::move(operand));
      const Token& t = Next();
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        Backup();
      } else if (t.type != Tok::kPipe) {
        Unexpected(t, "operand");
      }
      break;
    }
    if (cmd->args.empty()) Fail("empty command");
    return cmd;
  }

  NodePtr Operand() {
    NodePtr node = Term();
    if (!node) return nullptr;
    // Uses Peek because spacing matters: ".A.B" is one operand with two names, while ".A .B" is
    // two operands.
    if (Peek().type == Tok::kField) {
      auto chain = std::make_unique<ChainNode>(Peek().pos);
      while (Peek().type == Tok::kField) chain->field.push_back(Next().val.substr(1));
      switch (node->type) {
        // Fields and variables absorb the extra names, so ".A.B" becomes one node with A and B,
        // placed at the second dot. Other operands, such as "(f .X).Name", are wrapped in a
        // ChainNode.
        case NodeType::kField:
        case NodeType::kVariable: {
          auto* f = static_cast<FieldNode*>(node.get());
          for (auto& s : chain->field) f->ident.push_back(s);
          f->pos = chain->pos;
          return node;
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          Fail(base::Sprintf("unexpected . after term %q", node->String()));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  bool HasVar(const std::string& name) const {
    for (const auto& v : vars_)
      if (v == name) return true;
    return false;
  }

  // Functions from the set win over builtins of the same name. The pointer refers into the map
  // where it was found, so that entry must stay in place while trees use it.
  const Function* FindFunc(const std::string& name) const {
    if (set_.funcs) {
      auto it = set_.funcs->find(name);
      if (it != set_.funcs->end()) return &it->second;
    }
    const auto& b = BuiltinFuncs();
    auto it = b.find(name);
    if (it != b.end()) return &it->second;
    return nullptr;
  }

  // Parses one operand without trailing fields. If the token cannot start one, it is put back and
  // null is returned.
  NodePtr Term() {
    const Token& t = NextNonSpace();
    switch (t.type) {
      case Tok::kIdentifier: {
        auto id = std::make_unique<IdentifierNode>(t.pos, t.val);
        bool user = set_.funcs && set_.funcs->count(t.val);
        id->fn = FindFunc(t.val);
        if (!id->fn) Fail(base::Sprintf("function %q not defined", t.val));
        // Marks the builtin "and" as 1 and "or" as 2, but not when the set supplies its own
        // function under that name.
        if (!user && (t.val == "and" || t.val == "or")) id->builtin = t.val == "and" ? 1 : 2;
        return id;
      }
      case Tok::kDot:
        return std::make_unique<SimpleNode>(NodeType::kDot, t.pos);
      case Tok::kNil:
        return std::make_unique<SimpleNode>(NodeType::kNil, t.pos);
      case Tok::kVariable: {
        if (!HasVar(t.val)) Fail(base::Sprintf("undefined variable %q", t.val));
        auto v = std::make_unique<FieldNode>(NodeType::kVariable, t.pos);
        v->ident.push_back(t.val);
        return v;
      }
      case Tok::kField: {
        auto f = std::make_unique<FieldNode>(NodeType::kField, t.pos);
        f->ident.push_back(t.val.substr(1));
        return f;
      }
      case Tok::kBool:
        return std::make_unique<BoolNode>(t.pos, t.val == "true");
      case Tok::kCharConst:
      case Tok::kNumber:
        return Number(t);
      case Tok::kLeftParen: {
        auto pipe = Pipeline("parenthesized pipeline", Tok::kRightParen);
        return pipe;
      }
      case Tok::kString:
      case Tok::kRawString:
        return std::make_unique<StringNode>(t.pos, t.val, Unquote(t));
      default:
        Backup();
        return nullptr;
    }
  }

  std::string Unquote(const Token& t) {
    auto s = base::Unquote(t.val);
    if (!s) Fail(base::Sprintf("invalid syntax: %s", t.val));
    return *s;
  }

  // Converts a number or character constant into an int64 or a double. Malformed text fails the
  // parse, whereas an integer out of range is recorded in the node's error instead.
  NodePtr Number(const Token& t) {
    auto n = std::make_unique<NumberNode>(t.pos, t.val);
    if (t.type == Tok::kCharConst) {
      auto s = base::Unquote(t.val);
      if (!s || s->empty()) Fail(base::Sprintf("malformed character constant: %s", t.val));
      auto [r, w] = base::utf8::Decode(*s);
      // The constant must decode to exactly one code point: 'a' gives 97 and 'ab' is refused.
      if (w != s->size()) Fail(base::Sprintf("malformed character constant: %s", t.val));
      n->constant = Value(static_cast<int64_t>(r));
      return n;
    }
    std::string text;
    for (char c : t.val)
      if (c != '_') text += c;
    bool neg = false;
    std::string body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      body = body.substr(1);
    }
    int base_n = 10;
    std::string digits = body;
    // A leading zero without a letter means octal, so "0123" is 83 and "09" is refused. "0.5"
    // stays decimal because of the dot, and a lone "0" skips this block.
    if (body.size() > 1 && body[0] == '0') {
      char p = static_cast<char>(std::tolower(body[1]));
      if (p == 'x')
        base_n = 16, digits = body.substr(2);
      else if (p == 'o')
        base_n = 8, digits = body.substr(2);
      else if (p == 'b')
        base_n = 2, digits = body.substr(2);
      else if (body.find_first_of(".eE") == std::string::npos)
        base_n = 8, digits = body.substr(1);
    }
    bool is_float_text = base_n == 10 && body.find_first_of(".eE") != std::string::npos;
    if (!is_float_text) {
      if (digits.empty()) Fail(base::Sprintf("illegal number syntax: %q", t.val));
      errno = 0;
      char* end = nullptr;
      unsigned long long u = std::strtoull(digits.c_str(), &end, base_n);
      if (*end != '\0') Fail(base::Sprintf("illegal number syntax: %q", t.val));
      // The sign was removed beforehand, so the magnitude is checked against each side's limit.
      // The negative side reaches one further, to 9223372036854775808.
      if (errno == ERANGE || (!neg && u > static_cast<unsigned long long>(INT64_MAX)) ||
          (neg && u > static_cast<unsigned long long>(INT64_MAX) + 1)) {
        n->error = t.val + " overflows int";
        return n;
      }
      // Negating while still unsigned avoids signed overflow, so the smallest int64 can be formed.
      int64_t v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
      n->constant = Value(v);
      return n;
    }
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // Trailing characters, as in "1e", and values out of a double's range both fail here.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(d))
      Fail(base::Sprintf("illegal number syntax: %q", t.val));
    n->constant = Value(d);
    return n;
  }

  TemplateSet& set_;
  const std::string& name_;
  std::shared_ptr<const std::string> text_;
  std::vector<Token> toks_;
  size_t cur_ = 0;
  // Names of the variables in scope, each with its "$". Redeclaring one adds a duplicate, which is
  // harmless because HasVar asks whether a name exists.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
  // Which of {{end}} or {{else}} stopped the latest list. Nested controls overwrite it, so read it
  // right after ItemList returns.
  std::string end_or_else_;
  // Meaningful when end_or_else_ is "{{else}}": the keyword still waiting after it, or kEOF for a
  // plain {{else}}.
  Tok else_chain_ = Tok::kEOF;
};

}  // namespace

// Returns null on success. The text is shared with the trees made from it, which keeps it alive
// for Location.
base::Error ParseInto(TemplateSet& set, const std::string& name,
                      std::shared_ptr<const std::string> text) {
  Parser p(set, name, std::move(text));
  return p.Run();
}

}  // namespace klev::texttemplate::internal
