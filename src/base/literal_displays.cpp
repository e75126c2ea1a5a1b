// The atom part of the literal reader's grammar: numbers, texts (with
// f-string checks), names, parenthesised forms, lists, dicts and sets.
#include <limits>

#include "base/errors.hpp"
#include "base/literal_fstring.hpp"
#include "base/literal_parser.hpp"

namespace base::literal_detail {

namespace {

// Builds a Container node that already holds its value, as used for the empty tuple and the empty
// dict.
void set_container(Node& out, Value v, std::size_t pos) {
  out = Node{};
  out.type = Node::Container;
  out.pos = pos;
  out.value = std::move(v);
}

}  // namespace

// Dispatches on the current token and leaves the token after the atom current. A keyword other
// than None, True or False, an unexpected operator, or the end is a syntax error.
void Parser::parse_atom(Node& out) {
  const std::size_t pos = tok_.pos;
  switch (tok_.type) {
    case Tok::Number: return parse_number(out);
    case Tok::String: return parse_strings(out);
    case Tok::Name:
      out = Node{};
      out.pos = pos;
      switch (tok_.kw) {
        case Kw::None: out.type = Node::Const; break;
        case Kw::True:
        case Kw::False:
          out.type = Node::Const;
          out.value = Value(tok_.kw == Kw::True);
          break;
        // A plain name becomes an assignable Name node; convert() later reports it by its text as
        // not a literal.
        case Kw::Ident:
          out.type = Node::Name;
          out.text = tok_.text(lex_.source());
          out.assignable = true;
          break;
        default: syntax("invalid syntax");
      }
      advance();
      return;
    case Tok::Op:
      if (at(Op::LPar)) return parse_paren(out);
      if (at(Op::LSqb)) return parse_list(out);
      if (at(Op::LBrace)) return parse_brace(out);
      // Only the "..." token is Ellipsis; the name Ellipsis takes the Ident branch and is not a
      // literal.
      if (at(Op::Ellipsis)) {
        advance();
        out = Node{};
        out.pos = pos;
        out.type = Node::Const;
        out.value = Value(kEllipsis);
        return;
      }
      syntax("invalid syntax");
    case Tok::Newline:
    case Tok::End: syntax("invalid syntax: unexpected end of text");
  }
  syntax("invalid syntax");
}

void Parser::parse_number(Node& out) {
  out = Node{};
  out.type = Node::Const;
  out.plain_number = true;
  out.pos = tok_.pos;
  switch (tok_.num) {
    case Token::Num::Int:
      // Magnitudes up to INT64_MAX become an int64 at once. Larger ones get int_state 1 when
      // exactly 2^63 and 2 otherwise. They keep the token text so convert() can rebuild them with
      // big_int_value; the stored zero only gives the node an integer kind.
      if (!tok_.big && tok_.mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.value = Value(static_cast<std::int64_t>(tok_.mag));
      } else {
        out.int_state = (!tok_.big && tok_.mag == (std::uint64_t{1} << 63)) ? 1 : 2;
        out.text = tok_.text(lex_.source());
        out.value = Value(std::int64_t{0});  // the kind only; convert() decides
      }
      break;
    case Token::Num::Float: out.value = Value(tok_.real); break;
    case Token::Num::Imag: out.value = Value(std::complex<double>(0, tok_.real)); break;
  }
  advance();
}

// Checks each replacement field by wrapping its text in parentheses and parsing it with a
// sub-parser at the caller's max_depth. A SyntaxError there gains an "f-string: " prefix, and an
// FStringError offset, taken relative to the body start, is turned into a line and column by the
// lexer.
[[gnu::noinline]] void Parser::check_fstring_token() {
  const int depth = max_depth_;
  try {
    check_fstring(tok_.body, tok_.raw, [depth](std::string_view expr) {
      std::string text;
      text.reserve(expr.size() + 2);
      text.push_back('(');
      text.append(expr);
      text.push_back(')');
      try {
        Parser sub(text, 0, depth);
        sub.check_syntax();
      } catch (const SyntaxError& e) {
        throw SyntaxError("f-string: " + e.message());
      }
    });
  } catch (const FStringError& e) {
    lex_.error(e.message, tok_.body_pos + e.offset);
  }
}

// Adjacent texts join into one.
[[gnu::noinline]] void Parser::parse_strings(Node& out) {
  const std::size_t pos = tok_.pos;
  const bool bytes = tok_.bytes;
  bool mixed = false, fstring = false;
  // The first token's text is moved in and later tokens are appended, so 'a' "b" gives "ab".
  std::string acc = std::move(tok_.str);
  bool first = true;
  while (tok_.type == Tok::String) {
    // A bytes/text mix is only noted here and reported after the loop, so an f-string syntax error
    // in a later token is raised first.
    mixed |= tok_.bytes != bytes;
    if (tok_.fstring) {
      check_fstring_token();
      fstring = true;
    }
    if (!first) acc += tok_.str;
    first = false;
    advance();
  }
  if (mixed) lex_.error("cannot mix bytes and nonbytes literals", pos);
  // A joined text holding any f-string part is not a literal, even when the other parts are plain.
  if (fstring) return set_non_literal(out, "f-string", pos);
  out = Node{};
  out.type = Node::Const;
  out.pos = pos;
  // The first token's kind decides; the mix check above has already rejected any difference.
  if (bytes) out.value = Value(Bytes{std::move(acc)});
  else out.value = Value(std::move(acc));
}

// Consumes a yield expression without building anything: either "yield from" and one expression,
// or comma-separated items that may be starred. It stops before ')' and allows a trailing comma.
[[gnu::noinline]] void Parser::parse_yield() {
  advance();  // yield
  if (at(Kw::From)) {
    advance();
    skip_expr();
  } else if (!at(Op::RPar)) {
    // star_expressions: starred items or expressions (no ':=').
    for (;;) {
      if (at(Op::Star)) {
        advance();
        skip_binary();
      } else {
        skip_expr();
      }
      if (!at(Op::Comma)) break;
      advance();
      if (at(Op::RPar)) break;
    }
  }
}

// ( ): empty tuple, group, tuple, generator or yield.
[[gnu::noinline]] void Parser::parse_paren(Node& out) {
  const std::size_t pos = tok_.pos;
  advance();  // (
  // () is the empty tuple and also counts as an assignment target.
  if (at(Op::RPar)) {
    advance();
    set_container(out, Value(Tuple{}), pos);
    out.assignable = true;
    return;
  }
  if (at(Kw::Yield)) {
    parse_yield();
    expect(Op::RPar, ")");
    return set_non_literal(out, "yield expression", pos);
  }
  parse_star_named(out);
  if (at_comprehension()) {
    if (out.starred) syntax("iterable unpacking cannot be used in comprehension");
    skip_comprehension();
    expect(Op::RPar, ")");
    return set_non_literal(out, "generator expression", pos);
  }
  // A single item without a comma is a group, returned as the inner node itself, so "(1)" is the
  // int 1. Clearing walrus means a parenthesised ':=' is not refused as a bare one, e.g. as a dict
  // key.
  if (at(Op::RPar)) {
    if (out.starred) syntax("cannot use starred expression here");
    advance();
    out.walrus = false;
    return;
  }
  // Tuple items go through a Builder; a trailing comma ends the loop at ')', so "(1,)" is a
  // one-item tuple.
  Builder b(*this, Kind::Tuple, pos);
  b.add(out);
  while (at(Op::Comma)) {
    advance();
    if (at(Op::RPar)) break;
    parse_star_named(out);
    b.add(out);
  }
  expect(Op::RPar, ")");
  b.finish(out);
}

[[gnu::noinline]] void Parser::parse_list(Node& out) {
  const std::size_t pos = tok_.pos;
  advance();  // [
  Builder b(*this, Kind::List, pos);
  if (!at(Op::RSqb)) {
    parse_star_named(out);
    // A comprehension is recognised only after the first item; the rest is skipped for syntax and
    // the whole display reported as not a literal.
    if (at_comprehension()) {
      if (out.starred) syntax("iterable unpacking cannot be used in comprehension");
      skip_comprehension();
      expect(Op::RSqb, "]");
      return set_non_literal(out, "list comprehension", pos);
    }
    b.add(out);
    while (at(Op::Comma)) {
      advance();
      if (at(Op::RSqb)) break;
      parse_star_named(out);
      b.add(out);
    }
  }
  expect(Op::RSqb, "]");
  b.finish(out);
}

// { }: dict or set (or their comprehensions).
[[gnu::noinline]] void Parser::parse_brace(Node& out) {
  const std::size_t pos = tok_.pos;
  advance();  // {
  // {} is always an empty dict, never a set.
  if (at(Op::RBrace)) {
    advance();
    return set_container(out, Value(Dict{}), pos);
  }
  Node value;
  bool is_dict = true;
  Builder b(*this, Kind::Dict, pos);
  // A leading "**x" fixes the display as a dict and marks it failed as not a literal; the rest is
  // still parsed for syntax.
  if (at(Op::DoubleStar)) {
    const std::size_t item_pos = tok_.pos;
    advance();
    skip_binary();
    b.add_non_literal("dict unpacking", item_pos);
  } else {
    parse_star_named(out);
    // The first item decides: a ':' after it makes a dict, anything else a set.
    is_dict = at(Op::Colon);
    if (is_dict) {
      // A starred or bare ':=' expression cannot be a dict key.
      if (out.starred || out.walrus) syntax("invalid syntax");
      advance();
      parse_expr(value);
      if (at_comprehension()) {
        skip_comprehension();
        expect(Op::RBrace, "}");
        return set_non_literal(out, "dict comprehension", pos);
      }
      b.add_pair(out, value);
    } else {
      if (at_comprehension()) {
        if (out.starred) syntax("iterable unpacking cannot be used in comprehension");
        skip_comprehension();
        expect(Op::RBrace, "}");
        return set_non_literal(out, "set comprehension", pos);
      }
      // The builder starts as a dict and is replaced by a set builder here, before any item has
      // been added.
      b = Builder(*this, Kind::Set, pos);
      b.add(out);
    }
  }
  while (at(Op::Comma)) {
    advance();
    if (at(Op::RBrace)) break;
    if (!is_dict) {
      parse_star_named(out);
      b.add(out);
    } else if (at(Op::DoubleStar)) {
      const std::size_t item_pos = tok_.pos;
      advance();
      skip_binary();
      b.add_non_literal("dict unpacking", item_pos);
    } else {
      // Later dict keys are read by parse_expr, so a starred key fails there, while set items may
      // still be starred.
      parse_expr(out);
      expect(Op::Colon, ":");
      parse_expr(value);
      b.add_pair(out, value);
    }
  }
  expect(Op::RBrace, "}");
  b.finish(out);
}

}  // namespace base::literal_detail
