// The operator part of the literal reader's grammar: expressions, lambdas,
// boolean and comparison operators, arithmetic, unary signs, power, await,
// calls, subscripts, attributes and comprehensions.
#include <charconv>
#include <cmath>
#include <complex>
#include <system_error>

#include "base/errors.hpp"
#include "base/literal_parser.hpp"

namespace base::literal_detail {

namespace {

}  // namespace

// Counts one nesting level for as long as the guard lives. When the limit is passed, the
// constructor undoes its own increment before throwing, because the destructor never runs for an
// object whose constructor threw.
Parser::Guard::Guard(Parser& parser) : p(parser) {
  if (++p.depth_ > p.max_nesting_) {
    --p.depth_;
    throw RecursionError("expression nested too deeply (more than " + std::to_string(p.max_nesting_) +
                         " levels)");
  }
}

// Raises a syntax error naming the missing operator when the current token is not `op`; otherwise
// consumes it.
void Parser::expect(Op op, const char* text) {
  if (!at(op)) syntax(std::string("invalid syntax: expected '") + text + "'");
  advance();
}

// True only for tokens that can start an atom by themselves. Keywords such as not, lambda and
// await are left out, so parse_expr sends them through the operator levels instead.
bool Parser::at_atom() const {
  switch (tok_.type) {
    case Tok::Number:
    case Tok::String: return true;
    case Tok::Name:
      return tok_.kw == Kw::Ident || tok_.kw == Kw::None || tok_.kw == Kw::True || tok_.kw == Kw::False;
    case Tok::Op: return at(Op::LPar) || at(Op::LSqb) || at(Op::LBrace);
    default: return false;
  }
}

// Tokens that end an expression inside a display.
bool Parser::at_closer() const {
  // End and Newline count as closers, so a literal at top level also stops here.
  switch (tok_.type) {
    case Tok::End:
    case Tok::Newline: return true;
    case Tok::Op:
      return tok_.op == Op::Comma || tok_.op == Op::RPar || tok_.op == Op::RSqb ||
             tok_.op == Op::RBrace || tok_.op == Op::Colon;
    default: return false;
  }
}

// Parses a whole expression and drops it; the scratch node exists only in this frame.
[[gnu::noinline]] void Parser::skip_expr() {
  Node tmp;
  parse_expr(tmp);
}
void Parser::skip_or() { skip_with(&Parser::parse_or); }
[[gnu::noinline]] void Parser::skip_binary() {
  Node tmp;
  parse_binary(tmp, false, 1);
}

// expressions: expression (',' expression)* [','] -- a bare tuple.
void Parser::parse_expressions(Node& out) {
  // The position is taken before parsing so that a tuple starts at its first item. `out` is added
  // to the builder and then reused as scratch for each later item. A comma just before End or
  // Newline is accepted as a trailing comma: "1, 2," gives (1, 2).
  const std::size_t pos = tok_.pos;
  parse_expr(out);
  if (!at(Op::Comma)) return;
  Builder b(*this, Kind::Tuple, pos);
  b.add(out);
  while (at(Op::Comma)) {
    advance();
    if (tok_.type == Tok::End || tok_.type == Tok::Newline) break;
    parse_expr(out);
    b.add(out);
  }
  b.finish(out);
}

// expression: disjunction ['if' disjunction 'else' expression] | lambdef
void Parser::parse_expr(Node& out) {
  Guard guard(*this);
  const std::size_t pos = tok_.pos;
  // The lambda body is still parsed so that syntax errors inside it are reported; the whole
  // expression is then marked at the lambda's position.
  if (at(Kw::Lambda)) {
    skip_lambda_heads();
    parse_expr(out);
    set_non_literal(out, "lambda", pos);
    return;
  }
  // A leading 'not' is neither an atom nor a factor, so parsing starts at the not level with no
  // operand read yet.
  if (at(Kw::Not)) {
    parse_or(out, false);
  } else {
    // A literal item is an atom (or a signed number) followed by a closer:
    // take it directly, and climb the operator levels only when needed.
    if (at_atom()) parse_atom(out);
    else parse_factor(out, false);
    // The fast path: in "[1, -2]" each item is an atom or signed number followed by ',' or ']', so
    // it returns here. Otherwise parse_or continues with `have` set, reusing the operand already
    // in `out`.
    if (at_closer()) return;
    parse_or(out, true);
  }
  // Conditional expressions chain through their else branches.
  while (at(Kw::If)) {
    advance();
    skip_or();
    if (!at(Kw::Else)) syntax("expected 'else' after 'if' expression");
    advance();
    set_non_literal(out, "conditional expression", pos);
    if (at(Kw::Lambda)) {
      skip_lambda_heads();
      skip_expr();
      return;
    }
    skip_or();
  }
}

// 'lambda' [parameters] ':' -- as many as follow each other. Parameters
// follow Python's order: plain ones (those with defaults last), an optional
// '/', then '*' or '*name' with keyword-only ones, then '**name'.
void Parser::skip_lambda_heads() {
  // Flags keep Python's parameter order. In "lambda a=1, b: 0" the second name lacks a default and
  // is rejected, but after '*' a parameter may lack one. A named parameter after '*' clears
  // bare_star, so "lambda *: 0" fails while "lambda *, a: 0" passes.
  while (at(Kw::Lambda)) {
    advance();
    bool slash = false, star = false, bare_star = false, kwargs = false, defaults = false;
    int count = 0;
    while (!at(Op::Colon)) {
      if (kwargs) syntax("invalid syntax: nothing may follow '**' parameters");
      if (at(Op::Slash)) {
        // '/' needs at least one earlier parameter and must come before any '*'.
        if (count == 0 || slash || star) syntax("invalid syntax: misplaced '/'");
        slash = true;
        advance();
      } else if (at(Op::Star)) {
        if (star) syntax("invalid syntax: '*' given twice");
        star = true;
        advance();
        if (at_ident()) advance();
        else bare_star = true;
      } else if (at(Op::DoubleStar)) {
        advance();
        if (!at_ident()) syntax("invalid syntax");
        advance();
        kwargs = true;
      } else {
        if (!at_ident()) syntax("invalid syntax");
        advance();
        if (at(Op::Assign)) {
          advance();
          skip_expr();
          defaults = true;
        } else if (defaults && !star) {
          syntax("non-default argument follows default argument");
        }
        bare_star = false;
        ++count;
      }
      // Without a comma the list ends, and expect then requires the ':'.
      if (!at(Op::Comma)) break;
      advance();
    }
    if (bare_star) syntax("named arguments must follow bare *");
    expect(Op::Colon, ":");
  }
}

// Parses an operand that is then dropped. Kept out of line so that the
// scratch node lives only in this frame, not in every recursive one.
[[gnu::noinline]] void Parser::skip_with(void (Parser::*level)(Node&, bool)) {
  Node tmp;
  (this->*level)(tmp, false);
}

// Operands after the first are parsed and discarded. The node of the first operand is marked
// non-literal at its own position.
void Parser::parse_or(Node& out, bool have) {
  parse_and(out, have);
  while (at(Kw::Or)) {
    advance();
    skip_with(&Parser::parse_and);
    set_non_literal(out, "boolean operation 'or'", out.pos);
  }
}

void Parser::parse_and(Node& out, bool have) {
  parse_not(out, have);
  while (at(Kw::And)) {
    advance();
    skip_with(&Parser::parse_not);
    set_non_literal(out, "boolean operation 'and'", out.pos);
  }
}

// With `have` set, an operand is already read, so no leading 'not' can follow. In "not not x" all
// the nots are consumed together.
void Parser::parse_not(Node& out, bool have) {
  if (have || !at(Kw::Not)) return parse_comparison(out, have);
  const std::size_t pos = tok_.pos;
  while (at(Kw::Not)) advance();
  parse_comparison(out, false);
  set_non_literal(out, "operator 'not'", pos);
}

// Each comparison operator, including the two-word "not in" and "is not", is followed by an
// operand at the '|' level. Chains such as "a < b < c" loop once per operator.
void Parser::parse_comparison(Node& out, bool have) {
  parse_binary(out, have, 1);
  for (;;) {
    if (at(Op::Less) || at(Op::Greater) || at(Op::EqEq) || at(Op::NotEq) || at(Op::LessEq) ||
        at(Op::GreaterEq) || at(Kw::In)) {
      advance();
    } else if (at(Kw::Not)) {
      advance();
      if (!at(Kw::In)) syntax("invalid syntax");
      advance();
    } else if (at(Kw::Is)) {
      advance();
      if (at(Kw::Not)) advance();
    } else {
      return;
    }
    skip_binary();
    set_non_literal(out, "comparison", out.pos);
  }
}

// Binding strength of a binary operator (0 when the token is none).
int Parser::binary_prec() const {
  // Higher numbers bind tighter, in Python's order: |, ^, &, shifts, + and -, then the
  // multiplicative operators.
  if (tok_.type != Tok::Op) return 0;
  switch (tok_.op) {
    case Op::VBar: return 1;
    case Op::Caret: return 2;
    case Op::Amper: return 3;
    case Op::LShift:
    case Op::RShift: return 4;
    case Op::Plus:
    case Op::Minus: return 5;
    case Op::Star:
    case Op::Slash:
    case Op::DoubleSlash:
    case Op::Percent:
    case Op::At: return 6;
    default: return 0;
  }
}

// Precedence climbing. binary_rest is entered only when an operator of enough strength follows, so
// a plain operand costs no extra node on the stack.
void Parser::parse_binary(Node& out, bool have, int min_prec) {
  parse_factor(out, have);
  const int prec = binary_prec();
  if (prec != 0 && prec >= min_prec) binary_rest(out, min_prec);
}

// The right operand is parsed with prec + 1, so operators of equal strength associate to the left:
// in "1 - 2 - 3" the right operand is only 2. In "1+2j+3j" the first '+' gives a ComplexSum; the
// second fails combine_complex because the left node is no longer Const or Signed.
[[gnu::noinline]] void Parser::binary_rest(Node& out, int min_prec) {
  Node rhs;
  for (;;) {
    const int prec = binary_prec();
    if (prec == 0 || prec < min_prec) return;
    const Op op = tok_.op;
    advance();
    parse_binary(rhs, false, prec + 1);
    if ((op == Op::Plus || op == Op::Minus) && combine_complex(out, rhs, op == Op::Minus)) continue;
    set_non_literal(out,
                    op == Op::Plus || op == Op::Minus ? "arithmetic other than real +/- imaginary"
                                                      : "binary operation",
                    out.pos);
  }
}

// real +/- imaginary: the only arithmetic that a literal may hold.
bool Parser::combine_complex(Node& left, const Node& right, bool subtract) {
  // The left side must be a real Const or Signed number and the right side an unsigned imaginary
  // Const. "-1-2j" is accepted but "1+-2j" is not, because its right side is Signed.
  const bool left_ok = (left.type == Node::Const || left.type == Node::Signed) && left.plain_number &&
                       !left.value.is_complex();
  const bool right_ok = right.type == Node::Const && right.plain_number && right.value.is_complex();
  if (!left_ok || !right_ok) return false;
  double re;
  // A left int beyond int64 is read from its text. If it cannot become a double, an overflow error
  // is recorded, and true is still returned because the node now holds that error.
  if (left.int_state != 0) {
    const Value big = big_int_value(left);  // -2^63 reads as an int
    const auto d = big.is_int() ? std::optional<double>(big.to_real()) : big.as_big_int().to_double();
    if (!d) {
      set_failed(left, PendingError::Kind::Overflow, "int too large to convert to float", left.pos);
      return true;
    }
    re = *d;
  } else {
    re = left.value.to_real();
  }
  const std::complex<double> l(re, 0), r = right.value.as_complex();
  left.type = Node::ComplexSum;
  left.int_state = 0;
  left.value = Value(subtract ? l - r : l + r);
  return true;
}

// Consecutive unary operators are collected first. Only a single + or - on a plain number stays a
// literal, with its position moved to the sign: "-5" is Signed, while "--5", "~5" and "-'a'" are
// not literals.
void Parser::parse_factor(Node& out, bool have) {
  if (have || !at_unary()) return parse_power(out, have);
  const std::size_t pos = tok_.pos;
  const Op op = tok_.op;
  int count = 0;
  while (at_unary()) {
    ++count;
    advance();
  }
  parse_power(out, false);
  if (count == 1 && op != Op::Tilde && out.type == Node::Const && out.plain_number) {
    out.type = Node::Signed;
    out.pos = pos;
    if (op == Op::Minus) {
      // A big int keeps its source text and only records the sign, which is applied when it is
      // converted. This is why -2^63 (int_state 1) can still read as an int.
      if (out.int_state != 0) out.negative = true;
      else if (out.value.is_int()) out.value = Value(-out.value.as_int());
      else if (out.value.is_real()) out.value = Value(-out.value.as_real());
      else out.value = Value(-out.value.as_complex());
    }
    return;
  }
  set_non_literal(out,
                  op == Op::Tilde ? "unary operator '~'"
                  : count > 1     ? "repeated unary operator"
                                  : "sign on a non-number",
                  pos);
}

// An operand after '**' may carry its own signs, as in "2**-1". The chain is read flat because the
// result is never a literal.
void Parser::parse_power(Node& out, bool have) {
  parse_await(out, have);
  if (!at(Op::DoubleStar)) return;
  // Right-associative chain; read it flat.
  while (at(Op::DoubleStar)) {
    advance();
    while (at_unary()) advance();
    skip_with(&Parser::parse_await);
  }
  set_non_literal(out, "operator '**'", out.pos);
}

void Parser::parse_await(Node& out, bool have) {
  if (have || !at(Kw::Await)) return parse_primary(out, have);
  const std::size_t pos = tok_.pos;
  advance();
  parse_primary(out, false);
  set_non_literal(out, "await expression", pos);
}

// With `have` set, `out` already holds the atom and only trailers remain.
void Parser::parse_primary(Node& out, bool have) {
  if (!have) parse_atom(out);
  if (at_trailer()) parse_trailers(out);
}

// Calls, subscripts and attributes after a primary.
[[gnu::noinline]] void Parser::parse_trailers(Node& out) {
  // "set()" with no arguments is the only call kept as a literal: it becomes an empty Set.
  // Subscripts and attributes are marked assignable, so they may serve as comprehension or starred
  // targets.
  for (;;) {
    if (at(Op::LPar)) {
      const bool set_call = out.type == Node::Name && out.text == "set";
      advance();
      const int nargs = parse_call_args();
      expect(Op::RPar, ")");
      if (set_call && nargs == 0) {
        out.type = Node::Container;
        out.value = Value(Set{});
      } else {
        set_non_literal(out, "call", out.pos);
      }
    } else if (at(Op::LSqb)) {
      advance();
      parse_slices();
      expect(Op::RSqb, "]");
      set_non_literal(out, "subscript", out.pos);
      out.assignable = true;
    } else if (at(Op::Dot)) {
      advance();
      if (!at_ident()) syntax("invalid syntax");
      advance();
      set_non_literal(out, "attribute", out.pos);
      out.assignable = true;
    } else {
      return;
    }
  }
}

// Returns the number of arguments. peek_op looks for '=' after a name without consuming it, to
// tell keyword arguments apart. A generator expression must be the only argument, and 1 is
// returned for it so that "set(x for x in y)" stays a call.
int Parser::parse_call_args() {
  int count = 0;
  bool keyword = false, double_star = false;
  while (!at(Op::RPar)) {
    if (at(Op::DoubleStar)) {
      advance();
      skip_expr();
      double_star = true;
    } else if (at(Op::Star)) {
      advance();
      skip_expr();
      if (double_star) syntax("iterable argument unpacking follows keyword argument unpacking");
    } else if (at_ident() && lex_.peek_op() == Op::Assign) {
      advance();
      advance();
      skip_expr();
      keyword = true;
    } else {
      Node arg;
      parse_named_expr(arg);
      if (at_comprehension()) {
        skip_comprehension();
        if (count > 0 || !at(Op::RPar)) syntax("Generator expression must be parenthesized");
        return 1;
      }
      if (keyword) syntax("positional argument follows keyword argument");
      if (double_star) syntax("positional argument follows keyword argument unpacking");
    }
    ++count;
    if (!at(Op::Comma)) break;
    advance();
  }
  return count;
}

// Each item is either starred or a slice of the form start[:stop[:step]], with any part omitted.
// An empty "[]" is a syntax error, and an unparenthesized walrus may not start a slice.
void Parser::parse_slices() {
  bool any = false;
  while (!at(Op::RSqb)) {
    any = true;
    if (at(Op::Star)) {
      advance();
      skip_binary();
    } else {
      if (!at(Op::Colon)) {
        Node item;
        parse_named_expr(item);
        if (item.walrus && at(Op::Colon)) syntax("invalid syntax");
      }
      if (at(Op::Colon)) {
        advance();
        if (!at(Op::Colon) && !at(Op::RSqb) && !at(Op::Comma)) skip_expr();
        if (at(Op::Colon)) {
          advance();
          if (!at(Op::RSqb) && !at(Op::Comma)) skip_expr();
        }
      }
    }
    if (!at(Op::Comma)) break;
    advance();
  }
  if (!any) syntax("invalid syntax");
}

// named_expression: NAME ':=' expression | expression
void Parser::parse_named_expr(Node& out) {
  // Two tokens of lookahead: the name is current and peek_op sees ':='; the two advances consume
  // both.
  if (at_ident() && lex_.peek_op() == Op::Walrus) {
    const std::size_t pos = tok_.pos;
    advance();
    advance();
    parse_expr(out);
    set_non_literal(out, "assignment expression", pos);
    out.walrus = true;
    return;
  }
  parse_expr(out);
}

// star_named_expression: '*' bitwise_or | named_expression
void Parser::parse_star_named(Node& out) {
  // The operand is read at the '|' level. Its assignable flag is saved before and restored after
  // set_non_literal, so "*x" remains a target whenever x is one.
  if (at(Op::Star)) {
    const std::size_t pos = tok_.pos;
    advance();
    parse_binary(out, false, 1);
    const bool target = out.assignable;
    set_non_literal(out, "starred expression", pos);
    out.starred = true;
    out.assignable = target;
    return;
  }
  parse_named_expr(out);
}

// A comprehension's loop variable: something that can be assigned to.
[[gnu::noinline]] void Parser::skip_target() {
  // Accepts an optional '*'; the assignable flag of the parsed operand decides, so "for 1 in y" is
  // rejected.
  Node t;
  if (at(Op::Star)) advance();
  parse_binary(t, false, 1);
  if (!t.assignable) syntax("cannot assign to expression");
}

[[gnu::noinline]] void Parser::skip_comprehension() {
  // Each for or async-for clause is followed by any number of 'if' filters. Targets are separated
  // by commas, and a trailing comma before 'in' is allowed.
  while (at_comprehension()) {
    if (at(Kw::Async)) {
      advance();
      if (!at(Kw::For)) syntax("invalid syntax");
    }
    advance();
    for (;;) {
      skip_target();
      if (!at(Op::Comma)) break;
      advance();
      if (at(Kw::In)) break;
    }
    if (!at(Kw::In)) syntax("invalid syntax");
    advance();
    skip_or();
    while (at(Kw::If)) {
      advance();
      skip_or();
    }
  }
}

}  // namespace base::literal_detail
