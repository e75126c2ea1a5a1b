/*
 * Drives the literal reader: literal_eval rejects NUL bytes, skips leading blanks and tabs, and
 * runs a Parser over the text. The Parser first parses the whole text into Nodes. It records
 * conversion problems as PendingError entries in errors_ instead of throwing them, so a syntax
 * error later in the text still wins. Only after the end is reached does run() convert the top
 * node and raise the first recorded error. Builder collects the items of a tuple, list, set or
 * dict, converting each as it arrives and keeping only the first failure, then yields a Container
 * or Failed node.
 */
#include "base/literal.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/errors.hpp"
#include "base/literal_parser.hpp"

namespace base {

namespace literal_detail {

namespace {

// Bracket nesting is never allowed beyond this, whatever the caller asks, so
// that reading stays within a small, fixed amount of stack.
constexpr int kHardMaxDepth = 1000;
// Expressions nest without brackets only through lambda defaults; this much
// room beyond the bracket limit is plenty for any real text.
constexpr int kExtraNesting = 100;

// Type name of the first unhashable part of v, or nullptr when v is hashable.
const char* unhashable(const Value& v) {
  // Only a tuple is looked into, recursively: (1, [2]) reports 'list', while scalars are hashable.
  switch (v.kind()) {
    case Kind::List:
    case Kind::Dict:
    case Kind::Set:
    case Kind::Array: return kind_name(v.kind());
    case Kind::Tuple:
      for (const auto& e : v.as_tuple())
        if (const char* k = unhashable(e)) return k;
      return nullptr;
    default: return nullptr;
  }
}

// Maps a recorded error kind to its exception; Kind::Value falls out of the switch to ValueError.
[[noreturn]] void raise(const PendingError& e) {
  switch (e.kind) {
    case PendingError::Kind::NotLiteral: throw NotALiteralError(e.message);
    case PendingError::Kind::Type: throw TypeError(e.message);
    case PendingError::Kind::Overflow: throw OverflowError(e.message);
    case PendingError::Kind::Value: break;
  }
  throw ValueError(e.message);
}

}  // namespace

// Rebuilds an integer too large for int64 from its token text. A case-insensitive prefix after a
// leading 0 picks the radix and is stripped, so "0x1F" gives digits "1F" in radix 16, while "000"
// stays radix 10.
Value big_int_value(const Node& n) {
  std::string_view digits = n.text;
  int radix = 10;
  if (digits.size() > 2 && digits[0] == '0') {
    const char b = static_cast<char>(digits[1] | 0x20);
    radix = b == 'x' ? 16 : b == 'o' ? 8 : b == 'b' ? 2 : 10;
    if (radix != 10) digits.remove_prefix(2);
  }
  return BigInt::from_digits(digits, radix, n.negative);
}

// The lexer and max_nesting_ use max_depth clamped to 0..1000, but max_depth_ keeps the caller's
// value for f-string sub-parsers. For example, 5000 gives a bracket limit of 1000 and a nesting
// limit of 1100, and -3 gives 0 and 100.
Parser::Parser(std::string_view src, std::size_t start, int max_depth)
    : lex_(src, start, std::clamp(max_depth, 0, kHardMaxDepth)),
      max_depth_(max_depth),
      max_nesting_(std::clamp(max_depth, 0, kHardMaxDepth) + kExtraNesting) {}

Value Parser::run() {
  advance();
  while (tok_.type == Tok::Newline) advance();
  // Only line breaks before the end count as empty here; leading spaces and tabs were already
  // skipped by literal_eval.
  if (tok_.type == Tok::End) syntax("invalid syntax: empty text");
  Node n;
  parse_expressions(n);
  while (tok_.type == Tok::Newline) advance();
  if (tok_.type != Tok::End) syntax("invalid syntax");
  Value v;
  // Conversion starts only after the whole text has parsed, so a syntax error anywhere is raised
  // before any recorded type or value error.
  std::uint32_t err = 0;
  if (!convert(n, v, err)) raise(errors_[err]);
  return v;
}

void Parser::check_syntax() {
  advance();
  Node n;
  parse_expressions(n);
  while (tok_.type == Tok::Newline) advance();
  if (tok_.type != Tok::End) syntax("invalid syntax");
}

void Parser::set_non_literal(Node& n, const char* what, std::size_t pos) const {
  n = Node{};
  n.type = Node::NonLiteral;
  n.what = what;
  n.pos = pos;
}

void Parser::set_failed(Node& n, PendingError::Kind kind, std::string message, std::size_t pos) {
  n = Node{};
  n.type = Node::Failed;
  n.error = record(kind, std::move(message));
  n.pos = pos;
}

std::uint32_t Parser::record(PendingError::Kind kind, std::string message) {
  errors_.push_back(PendingError{kind, std::move(message)});
  return static_cast<std::uint32_t>(errors_.size() - 1);
}

std::size_t Parser::line_of(std::size_t pos) const {
  std::size_t line = 1;
  const auto src = lex_.source();
  for (std::size_t k = 0; k < pos && k < src.size(); ++k)
    line += src[k] == '\n' || (src[k] == '\r' && (k + 1 >= src.size() || src[k + 1] != '\n'));
  return line;
}

// Turns a node into its value, as Python's literal_eval converts a tree
// node; on failure sets err and returns false.
bool Parser::convert(Node& n, Value& out, std::uint32_t& err) {
  switch (n.type) {
    case Node::Const:
    case Node::Signed:
      out = n.int_state != 0 ? big_int_value(n) : std::move(n.value);
      return true;
    case Node::ComplexSum:
    case Node::Container:
      out = std::move(n.value);
      return true;
    case Node::Name:
      err = record(PendingError::Kind::NotLiteral,
                   "malformed node or string on line " + std::to_string(line_of(n.pos)) + ": name '" +
                       std::string(n.text) + "' is not a literal");
      return false;
    case Node::NonLiteral:
      err = record(PendingError::Kind::NotLiteral, "malformed node or string on line " +
                                                       std::to_string(line_of(n.pos)) + ": " + n.what +
                                                       " is not a literal");
      return false;
    // The error was recorded when the node failed; its index is passed up unchanged, so the first
    // failure is the one raised.
    case Node::Failed:
      err = n.error;
      return false;
  }
  return false;
}

// Tuples and lists both accumulate into a List; finish() wraps a tuple's list into a Tuple.
Builder::Builder(Parser& p, Kind kind, std::size_t pos) : p_(&p), kind_(kind), pos_(pos) {
  if (kind == Kind::Set) acc_ = Value(Set{});
  else if (kind == Kind::Dict) acc_ = Value(Dict{});
  else acc_ = Value(List{});
}

void Builder::add(Node& n) {
  // Assignability is still tracked after a failure, because finish() reports it on Failed nodes
  // too.
  assignable_ &= n.assignable;
  // After the first failure, the caller still parses later items for syntax, but they are no
  // longer converted, so the leftmost problem is kept.
  if (failed_) return;
  Value v;
  if (!p_->convert(n, v, err_)) {
    failed_ = true;
    return;
  }
  if (kind_ == Kind::Set) {
    if (const char* k = unhashable(v)) return fail_type(k);
    std::get<Set>(acc_.storage()).add(std::move(v));
  } else {
    std::get<List>(acc_.storage()).push_back(std::move(v));
  }
}

void Builder::add_pair(Node& key, Node& value) {
  if (failed_) return;
  Value k, v;
  // The key is converted before the value, and a failed key skips the value, keeping left-to-right
  // error order.
  if (!p_->convert(key, k, err_) || !p_->convert(value, v, err_)) {
    failed_ = true;
    return;
  }
  if (const char* name = unhashable(k)) return fail_type(name);
  std::get<Dict>(acc_.storage()).set(std::move(k), std::move(v));
}

// Records a not-a-literal error for an item such as "**x" by converting a NonLiteral node, then
// marks the builder failed.
void Builder::add_non_literal(const char* what, std::size_t pos) {
  if (failed_) return;
  Node n;
  p_->set_non_literal(n, what, pos);
  Value unused;
  p_->convert(n, unused, err_);
  failed_ = true;
}

void Builder::finish(Node& out) {
  out = Node{};
  out.pos = pos_;
  if (failed_) {
    out.type = Node::Failed;
    out.error = err_;
    // Only tuples and lists can be assignment targets; dicts and sets never are.
    out.assignable = assignable_ && (kind_ == Kind::Tuple || kind_ == Kind::List);
    return;
  }
  out.type = Node::Container;
  out.assignable = assignable_ && (kind_ == Kind::Tuple || kind_ == Kind::List);
  if (kind_ == Kind::Tuple) out.value = Value(Tuple(std::move(std::get<List>(acc_.storage()))));
  else out.value = std::move(acc_);
}

void Builder::fail_type(const char* name) {
  failed_ = true;
  err_ = p_->record(PendingError::Kind::Type, std::string("unhashable type: '") + name + "'");
}

}  // namespace literal_detail

Value literal_eval(std::string_view text, int max_depth) {
  // Checked before parsing, so a NUL anywhere gives ValueError even when the text also has a
  // syntax error.
  if (!text.empty() && std::memchr(text.data(), '\0', text.size()) != nullptr) {
    throw ValueError("source code string cannot contain null bytes");
  }
  // Python strips leading blanks and tabs before parsing.
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  literal_detail::Parser p(text, start, max_depth);
  return p.run();
}

}  // namespace base
