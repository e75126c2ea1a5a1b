// Parser of the literal reader: Python's expression grammar, enough to tell
// literals from other valid expressions and from invalid syntax, building
// Values as it goes. Used only by the literal reader's own files.
//
// Every grammar function writes its result into a Node that the caller
// provides (`out`); `have` says that `out` already holds the first operand,
// read ahead by a caller. Keeping nodes out of the recursive frames keeps the
// stack small: a nesting level costs a few hundred bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/literal_lexer.hpp"
#include "base/value.hpp"

namespace base::literal_detail {

// What one parsed expression is. Literal nodes carry their value; anything
// else is remembered, not reported at once, because Python reports a syntax
// error anywhere in the text first, and then the first problem met while
// converting the tree from left to right.
struct Node {
  enum Type : std::uint8_t {
    Const,       // number, text, True/False/None
    Signed,      // +/- applied to a numeric constant
    ComplexSum,  // real +/- imaginary
    Container,   // tuple, list, dict, set
    Name,        // a bare name
    NonLiteral,  // valid syntax, not a literal
    Failed,      // cannot be converted: Parser::errors_[error]
  };
  Type type = NonLiteral;
  bool plain_number = false;   // int, float or complex constant (not bool)
  bool starred = false;        // *x
  bool walrus = false;         // x := y
  bool assignable = false;     // could be a target: name, attribute, subscript, (*)tuple/list of them
  std::uint8_t int_state = 0;  // 0 fits int64, 1 exactly 2^63, 2 larger (read at conversion)
  bool negative = false;       // Signed with int_state != 0
  std::uint32_t error = 0;
  const char* what = nullptr;  // NonLiteral: what it is
  std::string_view text;       // Name: the name; big int: its source text
  std::size_t pos = 0;
  Value value;
};

// The value of an integer node beyond the int64 range (int_state != 0):
// its source text read in full, with its sign.
Value big_int_value(const Node& n);

struct PendingError {
  enum class Kind : std::uint8_t { NotLiteral, Value, Type, Overflow } kind;
  std::string message;
};

class Parser {
 public:
  Parser(std::string_view src, std::size_t start, int max_depth);

  // Reads the whole text as one literal.
  Value run();
  // Parses one expression and reports only syntax errors (f-string fields).
  void check_syntax();

 private:
  friend class Builder;

  // ---- tokens (literal_parser.cpp)
  void advance() { lex_.next(tok_); }
  bool at(Op op) const { return tok_.type == Tok::Op && tok_.op == op; }
  bool at(Kw kw) const { return tok_.type == Tok::Name && tok_.kw == kw; }
  bool at_ident() const { return tok_.type == Tok::Name && tok_.kw == Kw::Ident; }
  bool at_unary() const { return at(Op::Plus) || at(Op::Minus) || at(Op::Tilde); }
  bool at_atom() const;
  bool at_closer() const;
  bool at_trailer() const { return at(Op::LPar) || at(Op::LSqb) || at(Op::Dot); }
  bool at_comprehension() const { return at(Kw::For) || at(Kw::Async); }
  [[noreturn]] void syntax(const std::string& what) const { lex_.error(what, tok_.pos); }
  void expect(Op op, const char* text);

  // ---- nodes and conversion (literal.cpp)
  void set_non_literal(Node& n, const char* what, std::size_t pos) const;
  void set_failed(Node& n, PendingError::Kind kind, std::string message, std::size_t pos);
  std::uint32_t record(PendingError::Kind kind, std::string message);
  std::size_t line_of(std::size_t pos) const;
  bool convert(Node& n, Value& out, std::uint32_t& err);

  // ---- operators (literal_parser.cpp)
  void parse_expressions(Node& out);
  void parse_expr(Node& out);
  void skip_lambda_heads();
  void parse_or(Node& out, bool have);
  void parse_and(Node& out, bool have);
  void parse_not(Node& out, bool have);
  void parse_comparison(Node& out, bool have);
  int binary_prec() const;
  void parse_binary(Node& out, bool have, int min_prec);
  void binary_rest(Node& out, int min_prec);
  bool combine_complex(Node& left, const Node& right, bool subtract);
  void parse_factor(Node& out, bool have);
  void parse_power(Node& out, bool have);
  void parse_await(Node& out, bool have);
  void parse_primary(Node& out, bool have);
  void parse_trailers(Node& out);
  int parse_call_args();
  void parse_slices();
  void parse_named_expr(Node& out);
  void parse_star_named(Node& out);
  void skip_comprehension();
  void skip_target();
  void skip_with(void (Parser::*level)(Node&, bool));
  void skip_expr();
  void skip_binary();
  void skip_or();

  // ---- atoms and displays (literal_displays.cpp)
  void parse_atom(Node& out);
  void parse_number(Node& out);
  void parse_strings(Node& out);
  void check_fstring_token();
  void parse_paren(Node& out);
  void parse_yield();
  void parse_list(Node& out);
  void parse_brace(Node& out);

  Lexer lex_;
  Token tok_;
  int max_depth_;
  int max_nesting_;
  int depth_ = 0;
  std::vector<PendingError> errors_;

  struct Guard {
    Parser& p;
    explicit Guard(Parser& parser);
    ~Guard() { --p.depth_; }
  };
};

// Collects the items of a display in Python's conversion order: the first
// failing item (or unhashable key) decides the container's error.
class Builder {
 public:
  Builder(Parser& p, Kind kind, std::size_t pos);
  void add(Node& n);
  void add_pair(Node& key, Node& value);
  // An item that is valid syntax but never a literal (a ** entry).
  void add_non_literal(const char* what, std::size_t pos);
  void finish(Node& out);

 private:
  void fail_type(const char* name);

  Parser* p_;
  Kind kind_;
  std::size_t pos_;
  bool failed_ = false;
  bool assignable_ = true;  // every item could be a target
  std::uint32_t err_ = 0;
  Value acc_;
};

}  // namespace base::literal_detail
