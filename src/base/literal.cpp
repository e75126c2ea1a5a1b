#include "base/literal.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace base {

namespace {

enum class Tok { End, Newline, Name, Number, String, Op };

struct Token {
  Tok type = Tok::End;
  std::string_view text;  // source text of the token
  std::size_t pos = 0;
  // String tokens: decoded value and flags.
  std::string str;
  bool bytes = false;
  bool fstring = false;
};

// The parse result of one expression. Literal nodes carry their value; other
// valid expressions are remembered as non-literal so that a syntax error later
// in the text still wins, as it does in Python.
struct Node {
  enum Type {
    Const,      // a constant (number, text, True/False/None)
    SignedNum,  // +/- applied to a numeric constant
    ComplexSum, // real +/- imaginary
    Container,  // tuple, list, dict, set (value holds it)
    NameRef,    // a bare name
    NonLiteral  // valid syntax, not a literal
  } type = NonLiteral;
  Value value;
  // Numeric constants keep the unsigned magnitude of an int so that
  // -9223372036854775808 can be read.
  bool is_int_const = false;
  bool int_overflow = false;  // magnitude above 2^63
  std::uint64_t int_mag = 0;
  bool plain_number = false;  // an int, float or complex constant (not bool)
  std::string name;           // NameRef
  std::string reason;         // NonLiteral: what it is
};

class Parser {
 public:
  Parser(std::string_view src, int max_depth) : src_(src), max_depth_(max_depth) {}

  Value run() {
    // Python strips leading blanks and tabs before parsing.
    while (i_ < src_.size() && (src_[i_] == ' ' || src_[i_] == '\t')) ++i_;
    advance();
    while (tok_.type == Tok::Newline) advance();
    if (tok_.type == Tok::End) syntax("invalid syntax: empty text");
    Node n = parse_exprlist();
    while (tok_.type == Tok::Newline) advance();
    if (tok_.type != Tok::End) syntax("invalid syntax");
    return materialize(n);
  }

 private:
  // ------------------------------------------------------------ errors
  [[noreturn]] void syntax(const std::string& what) const { syntax_at(what, tok_.pos); }
  [[noreturn]] void syntax_at(const std::string& what, std::size_t pos) const {
    std::size_t line = 1, col = 1;
    for (std::size_t k = 0; k < pos && k < src_.size(); ++k) {
      if (src_[k] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw SyntaxError(what + " (line " + std::to_string(line) + ", column " +
                      std::to_string(col) + ")");
  }

  // ------------------------------------------------------------ tokenizer
  static bool name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  }
  static bool name_char(unsigned char c) { return name_start(c) || (c >= '0' && c <= '9'); }

  void skip_blank() {
    while (i_ < src_.size()) {
      const char c = src_[i_];
      if (c == ' ' || c == '\t' || c == '\f') {
        ++i_;
      } else if (c == '#') {
        while (i_ < src_.size() && src_[i_] != '\n') ++i_;
      } else if (c == '\\') {
        std::size_t k = i_ + 1;
        if (k < src_.size() && src_[k] == '\r') ++k;
        if (k < src_.size() && src_[k] == '\n') {
          i_ = k + 1;
        } else {
          syntax_at("unexpected character after line continuation character", i_);
        }
      } else if ((c == '\n' || c == '\r') && level_ > 0) {
        ++i_;
      } else {
        break;
      }
    }
  }

  void advance() {
    skip_blank();
    tok_ = Token{};
    tok_.pos = i_;
    if (i_ >= src_.size()) {
      tok_.type = Tok::End;
      return;
    }
    const auto c = static_cast<unsigned char>(src_[i_]);
    if (c == '\n' || c == '\r') {
      ++i_;
      if (c == '\r' && i_ < src_.size() && src_[i_] == '\n') ++i_;
      tok_.type = Tok::Newline;
      return;
    }
    if ((c >= '0' && c <= '9') ||
        (c == '.' && i_ + 1 < src_.size() && src_[i_ + 1] >= '0' && src_[i_ + 1] <= '9')) {
      lex_number();
      return;
    }
    if (name_start(c)) {
      std::size_t k = i_;
      while (k < src_.size() && name_char(static_cast<unsigned char>(src_[k]))) ++k;
      std::string_view word = src_.substr(i_, k - i_);
      if (k < src_.size() && (src_[k] == '\'' || src_[k] == '"') && string_prefix(word)) {
        lex_string(k);
        return;
      }
      tok_.type = Tok::Name;
      tok_.text = word;
      i_ = k;
      return;
    }
    if (c == '\'' || c == '"') {
      lex_string(i_);
      return;
    }
    lex_op();
  }

  static bool string_prefix(std::string_view w) {
    if (w.empty() || w.size() > 2) return false;
    std::string lower;
    for (char ch : w) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    return lower == "r" || lower == "u" || lower == "b" || lower == "f" || lower == "br" ||
           lower == "rb" || lower == "fr" || lower == "rf";
  }

  void lex_op() {
    static constexpr std::string_view three[] = {"**=", "//=", ">>=", "<<=", "..."};
    static constexpr std::string_view two[] = {"**", "//", "<<", ">>", "<=", ">=", "==", "!=",
                                               "->", ":=", "+=", "-=", "*=", "/=", "%=", "&=",
                                               "|=", "^=", "@="};
    std::string_view rest = src_.substr(i_);
    for (auto op : three) {
      if (rest.substr(0, 3) == op) {
        set_op(3);
        return;
      }
    }
    for (auto op : two) {
      if (rest.substr(0, 2) == op) {
        set_op(2);
        return;
      }
    }
    const char c = src_[i_];
    static constexpr std::string_view singles = "()[]{},:.;+-*/%@&|^~<>=";
    if (singles.find(c) == std::string_view::npos) {
      syntax_at(std::string("invalid character '") + c + "'", i_);
    }
    if (c == '(' || c == '[' || c == '{') {
      if (++level_ > max_depth_) syntax_at("too many nested parentheses", i_);
    } else if (c == ')' || c == ']' || c == '}') {
      if (level_ > 0) --level_;
    }
    set_op(1);
  }

  void set_op(std::size_t n) {
    tok_.type = Tok::Op;
    tok_.text = src_.substr(i_, n);
    i_ += n;
  }

  // Digits with single underscores between them; returns the end position.
  std::size_t digits(std::size_t k, bool (*ok)(char), std::string& out) {
    bool last_underscore = false, any = false;
    while (k < src_.size()) {
      const char ch = src_[k];
      if (ok(ch)) {
        out.push_back(ch);
        last_underscore = false;
        any = true;
      } else if (ch == '_' && any && !last_underscore) {
        last_underscore = true;
      } else {
        break;
      }
      ++k;
    }
    if (last_underscore) syntax_at("invalid decimal literal", k);
    return k;
  }

  static bool is_dec(char c) { return c >= '0' && c <= '9'; }
  static bool is_hex(char c) {
    return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  static bool is_oct(char c) { return c >= '0' && c <= '7'; }
  static bool is_bin(char c) { return c == '0' || c == '1'; }

  void lex_number() {
    const std::size_t start = i_;
    tok_.type = Tok::Number;
    std::string clean;
    std::size_t k = i_;
    if (src_[k] == '0' && k + 1 < src_.size() &&
        std::string_view("xXoObB").find(src_[k + 1]) != std::string_view::npos) {
      const char base_ch = static_cast<char>(std::tolower(static_cast<unsigned char>(src_[k + 1])));
      k += 2;
      if (k < src_.size() && src_[k] == '_') ++k;
      std::string body;
      k = digits(k, base_ch == 'x' ? is_hex : base_ch == 'o' ? is_oct : is_bin, body);
      if (body.empty()) syntax_at("invalid number literal", start);
      if (k < src_.size() && name_char(static_cast<unsigned char>(src_[k])))
        syntax_at("invalid digit in number literal", k);
      clean = std::string("0") + base_ch + body;
      i_ = k;
      tok_.text = src_.substr(start, k - start);
      num_text_ = clean;
      return;
    }
    std::string intpart, frac, exp;
    bool is_float = false;
    k = digits(k, is_dec, intpart);
    if (k < src_.size() && src_[k] == '.') {
      is_float = true;
      ++k;
      if (k < src_.size() && is_dec(src_[k])) k = digits(k, is_dec, frac);
    }
    if (k < src_.size() && (src_[k] == 'e' || src_[k] == 'E')) {
      std::size_t e = k + 1;
      std::string sign;
      if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) sign = src_[e++];
      if (e < src_.size() && is_dec(src_[e])) {
        e = digits(e, is_dec, exp);
        exp = sign + exp;
        is_float = true;
        k = e;
      } else {
        syntax_at("invalid decimal literal", k);
      }
    }
    bool imag = false;
    if (k < src_.size() && (src_[k] == 'j' || src_[k] == 'J')) {
      imag = true;
      ++k;
    }
    if (k < src_.size() && name_char(static_cast<unsigned char>(src_[k])))
      syntax_at("invalid decimal literal", k);
    if (!is_float && !imag && intpart.size() > 1 && intpart[0] == '0' &&
        intpart.find_first_not_of('0') != std::string::npos) {
      syntax_at(
          "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal "
          "integers",
          start);
    }
    clean = intpart.empty() ? "0" : intpart;
    if (is_float || imag) {
      clean += "." + (frac.empty() ? std::string("0") : frac);
      if (!exp.empty()) clean += "e" + exp;
    }
    if (imag) clean += "j";
    num_text_ = clean;
    i_ = k;
    tok_.text = src_.substr(start, k - start);
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  void lex_string(std::size_t quote_pos) {
    const std::size_t start = i_;
    bool raw = false, bytes = false, fstr = false;
    for (std::size_t k = i_; k < quote_pos; ++k) {
      const char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(src_[k])));
      raw |= ch == 'r';
      bytes |= ch == 'b';
      fstr |= ch == 'f';
    }
    const char q = src_[quote_pos];
    std::size_t k = quote_pos;
    const bool triple = src_.substr(k, 3) == std::string_view(std::string(3, q));
    k += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (k >= src_.size()) {
        syntax_at(triple ? "unterminated triple-quoted string literal"
                         : "unterminated string literal",
                  start);
      }
      const char ch = src_[k];
      if (ch == q) {
        if (!triple) {
          ++k;
          break;
        }
        if (src_.substr(k, 3) == std::string_view(std::string(3, q))) {
          k += 3;
          break;
        }
        out.push_back(ch);
        ++k;
        continue;
      }
      if ((ch == '\n' || ch == '\r') && !triple) syntax_at("unterminated string literal", start);
      if (ch != '\\') {
        if (bytes && static_cast<unsigned char>(ch) >= 0x80)
          syntax_at("bytes can only contain ASCII literal characters", k);
        out.push_back(ch);
        ++k;
        continue;
      }
      // Backslash.
      if (k + 1 >= src_.size()) syntax_at("unterminated string literal", start);
      const char e = src_[k + 1];
      if (raw) {
        out.push_back('\\');
        out.push_back(e);
        k += 2;
        continue;
      }
      k += 2;
      switch (e) {
        case '\n': break;
        case '\r':
          if (k < src_.size() && src_[k] == '\n') ++k;
          break;
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '"': out.push_back('"'); break;
        case 'a': out.push_back('\a'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
          std::uint32_t v = static_cast<std::uint32_t>(e - '0');
          for (int n = 0; n < 2 && k < src_.size() && is_oct(src_[k]); ++n, ++k)
            v = v * 8 + static_cast<std::uint32_t>(src_[k] - '0');
          if (bytes) out.push_back(static_cast<char>(v & 0xff));
          else put_utf8(out, v);
          break;
        }
        case 'x': case 'u': case 'U': {
          if (bytes && e != 'x') {
            out.push_back('\\');
            out.push_back(e);
            break;
          }
          const int width = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          std::uint32_t v = 0;
          for (int n = 0; n < width; ++n, ++k) {
            if (k >= src_.size() || !is_hex(src_[k])) {
              syntax_at(std::string("(unicode error) truncated \\") + e + " escape", start);
            }
            const char h = src_[k];
            v = v * 16 + static_cast<std::uint32_t>(is_dec(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
          }
          if (v > 0x10ffff) syntax_at("(unicode error) illegal Unicode character", start);
          if (bytes) out.push_back(static_cast<char>(v));
          else put_utf8(out, v);
          break;
        }
        case 'N':
          if (!bytes) syntax_at("(unicode error) \\N{...} escapes are not supported", start);
          [[fallthrough]];
        default:
          out.push_back('\\');
          out.push_back(e);
      }
    }
    tok_.type = Tok::String;
    tok_.text = src_.substr(start, k - start);
    tok_.str = std::move(out);
    tok_.bytes = bytes;
    tok_.fstring = fstr;
    i_ = k;
  }

  bool is_op(std::string_view op) const { return tok_.type == Tok::Op && tok_.text == op; }
  bool is_name(std::string_view n) const { return tok_.type == Tok::Name && tok_.text == n; }
  void expect(std::string_view op) {
    if (!is_op(op)) syntax(std::string("expected '") + std::string(op) + "'");
    advance();
  }

  static bool is_keyword(std::string_view w) {
    static constexpr std::string_view kws[] = {
        "and",   "as",    "assert", "async",  "await",    "break",  "class",  "continue",
        "def",   "del",   "elif",   "else",   "except",   "finally", "for",   "from",
        "global", "if",   "import", "in",     "is",       "lambda", "nonlocal", "not",
        "or",    "pass",  "raise",  "return", "try",      "while",  "with",   "yield"};
    for (auto k : kws)
      if (k == w) return true;
    return false;
  }

  // ------------------------------------------------------------ nodes
  static Node non_literal(std::string reason) {
    Node n;
    n.type = Node::NonLiteral;
    n.reason = std::move(reason);
    return n;
  }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser) : p(parser) {
      if (++p.depth_ > p.max_depth_ * 4) p.syntax("too many nested parentheses");
    }
    ~DepthGuard() { --p.depth_; }
  };

  // Turns a node into its value, or fails as Python's literal_eval does.
  Value materialize(Node& n) {
    switch (n.type) {
      case Node::Const:
        if (n.is_int_const) return int_value(n, false);
        return std::move(n.value);
      case Node::SignedNum:
      case Node::ComplexSum:
      case Node::Container:
        return std::move(n.value);
      case Node::NameRef:
        throw NotALiteralError("malformed node or string: name '" + n.name + "' is not a literal");
      case Node::NonLiteral:
        throw NotALiteralError("malformed node or string: " + n.reason + " is not a literal");
    }
    return Value();
  }

  Value int_value(const Node& n, bool negate) const {
    if (n.int_overflow || (!negate && n.int_mag > static_cast<std::uint64_t>(INT64_MAX)) ||
        (negate && n.int_mag > static_cast<std::uint64_t>(INT64_MAX) + 1)) {
      throw ValueError("integer literal does not fit in 64 bits");
    }
    if (negate) {
      if (n.int_mag == static_cast<std::uint64_t>(INT64_MAX) + 1) return Value(INT64_MIN);
      return Value(-static_cast<std::int64_t>(n.int_mag));
    }
    return Value(static_cast<std::int64_t>(n.int_mag));
  }

  // Hashability check for keys and set items.
  static void check_hashable(const Value& v) { (void)v.hash(); }

  // ------------------------------------------------------------ grammar
  // exprlist: expr (',' expr)* [','] -- a bare tuple at the top level.
  Node parse_exprlist() {
    Node first = parse_expr();
    if (!is_op(",")) return first;
    std::vector<Node> items;
    items.push_back(std::move(first));
    while (is_op(",")) {
      advance();
      if (tok_.type == Tok::End || tok_.type == Tok::Newline) break;
      items.push_back(parse_expr());
    }
    return make_seq(items, Kind::Tuple);
  }

  Node make_seq(std::vector<Node>& items, Kind kind) {
    for (auto& it : items)
      if (it.type == Node::NonLiteral || it.type == Node::NameRef) return non_literal_from(it);
    std::vector<Value> vals;
    vals.reserve(items.size());
    for (auto& it : items) vals.push_back(materialize(it));
    Node n;
    n.type = Node::Container;
    if (kind == Kind::Tuple) {
      n.value = Value(Tuple(std::move(vals)));
    } else if (kind == Kind::List) {
      n.value = Value(List(std::move(vals)));
    } else {
      Set s;
      for (auto& v : vals) {
        check_hashable(v);
        s.add(std::move(v));
      }
      n.value = Value(std::move(s));
    }
    return n;
  }

  static Node non_literal_from(const Node& inner) {
    if (inner.type == Node::NameRef) return non_literal("name '" + inner.name + "'");
    return non_literal(inner.reason);
  }

  Node parse_expr() {
    DepthGuard guard(*this);
    if (is_name("lambda")) syntax("lambda expressions are not supported");
    Node n = parse_or();
    if (is_name("if")) {
      advance();
      parse_or();
      if (!is_name("else")) syntax("expected 'else' after 'if' expression");
      advance();
      parse_expr();
      return non_literal("conditional expression");
    }
    return n;
  }

  Node parse_or() {
    Node n = parse_and();
    while (is_name("or")) {
      advance();
      parse_and();
      n = non_literal("boolean operation 'or'");
    }
    return n;
  }

  Node parse_and() {
    Node n = parse_not();
    while (is_name("and")) {
      advance();
      parse_not();
      n = non_literal("boolean operation 'and'");
    }
    return n;
  }

  Node parse_not() {
    if (is_name("not")) {
      DepthGuard guard(*this);
      advance();
      parse_not();
      return non_literal("operator 'not'");
    }
    return parse_comparison();
  }

  bool comparison_op() {
    if (tok_.type == Tok::Op) {
      static constexpr std::string_view ops[] = {"<", ">", "==", ">=", "<=", "!="};
      for (auto op : ops)
        if (tok_.text == op) return true;
      return false;
    }
    return is_name("in") || is_name("is") || is_name("not");
  }

  Node parse_comparison() {
    Node n = parse_binary(0);
    while (comparison_op()) {
      if (is_name("not")) {
        advance();
        if (!is_name("in")) syntax("invalid syntax");
      } else if (is_name("is")) {
        advance();
        if (is_name("not")) {
          advance();
          parse_binary(0);
          n = non_literal("comparison");
          continue;
        }
        parse_binary(0);
        n = non_literal("comparison");
        continue;
      }
      advance();
      parse_binary(0);
      n = non_literal("comparison");
    }
    return n;
  }

  // Binary operator levels, loosest first: | ^ & (<< >>) (+ -) (* / // % @).
  Node parse_binary(int level) {
    static const std::vector<std::vector<std::string_view>> levels = {
        {"|"}, {"^"}, {"&"}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "//", "%", "@"}};
    if (level == static_cast<int>(levels.size())) return parse_factor();
    Node n = parse_binary(level + 1);
    for (;;) {
      bool matched = false;
      std::string_view op;
      if (tok_.type == Tok::Op) {
        for (auto candidate : levels[static_cast<std::size_t>(level)]) {
          if (tok_.text == candidate) {
            matched = true;
            op = candidate;
          }
        }
      }
      if (!matched) return n;
      advance();
      Node rhs = parse_binary(level + 1);
      if ((op == "+" || op == "-") && combine_complex(n, rhs, op == "-")) continue;
      n = non_literal("operator '" + std::string(op) + "'");
    }
  }

  // real +/- imaginary: the only arithmetic that a literal may hold.
  bool combine_complex(Node& left, Node& right, bool subtract) {
    const bool left_ok = (left.type == Node::Const && left.plain_number && !left.value.is_complex()) ||
                         (left.type == Node::SignedNum && !left.value.is_complex());
    const bool right_ok = right.type == Node::Const && right.plain_number && right.value.is_complex();
    if (!left_ok || !right_ok) return false;
    double re = 0;
    if (left.type == Node::Const && left.is_int_const) {
      re = int_value(left, false).to_real();
    } else {
      re = left.value.to_real();
    }
    const std::complex<double> rhs = right.value.as_complex();
    Node out;
    out.type = Node::ComplexSum;
    out.value = Value(subtract ? std::complex<double>(re, 0) - rhs : std::complex<double>(re, 0) + rhs);
    left = std::move(out);
    return true;
  }

  Node parse_factor() {
    if (is_op("+") || is_op("-") || is_op("~")) {
      DepthGuard guard(*this);
      const std::string op(tok_.text);
      advance();
      Node operand = parse_factor();
      if (op != "~" && operand.type == Node::Const && operand.plain_number) {
        Node out;
        out.type = Node::SignedNum;
        const bool neg = op == "-";
        if (operand.is_int_const) {
          out.value = int_value(operand, neg);
        } else if (operand.value.is_real()) {
          out.value = Value(neg ? -operand.value.as_real() : operand.value.as_real());
        } else {
          out.value = Value(neg ? -operand.value.as_complex() : operand.value.as_complex());
        }
        return out;
      }
      return non_literal("unary operator '" + op + "'");
    }
    return parse_power();
  }

  Node parse_power() {
    Node n = parse_primary();
    if (is_op("**")) {
      advance();
      parse_factor();
      return non_literal("operator '**'");
    }
    return n;
  }

  Node parse_primary() {
    Node n = parse_atom();
    for (;;) {
      if (is_op("(")) {
        const bool set_call = n.type == Node::NameRef && n.name == "set";
        advance();
        std::size_t nargs = skip_call_args();
        expect(")");
        if (set_call && nargs == 0) {
          Node s;
          s.type = Node::Container;
          s.value = Value(Set{});
          n = std::move(s);
        } else {
          n = non_literal("call");
        }
      } else if (is_op("[")) {
        advance();
        skip_subscript();
        expect("]");
        n = non_literal("subscript");
      } else if (is_op(".")) {
        advance();
        if (tok_.type != Tok::Name) syntax("invalid syntax");
        advance();
        n = non_literal("attribute");
      } else {
        return n;
      }
    }
  }

  std::size_t skip_call_args() {
    std::size_t n = 0;
    while (!is_op(")")) {
      if (is_op("*") || is_op("**")) advance();
      parse_expr();
      if (is_op("=")) {
        advance();
        parse_expr();
      } else if (is_name("for")) {
        skip_comprehension();
      }
      ++n;
      if (!is_op(",")) break;
      advance();
    }
    return n;
  }

  void skip_subscript() {
    bool any = false;
    while (!is_op("]")) {
      any = true;
      if (!is_op(":")) parse_expr();
      while (is_op(":")) {
        advance();
        if (!is_op(":") && !is_op("]") && !is_op(",")) parse_expr();
      }
      if (!is_op(",")) break;
      advance();
    }
    if (!any) syntax("invalid syntax");
  }

  void skip_comprehension() {
    while (is_name("for") || is_name("async")) {
      if (is_name("async")) advance();
      advance();
      parse_or();  // target list, loosely
      while (is_op(",")) {
        advance();
        parse_or();
      }
      if (!is_name("in")) syntax("invalid syntax");
      advance();
      parse_or();
      while (is_name("if")) {
        advance();
        parse_or();
      }
    }
  }

  Node parse_atom() {
    switch (tok_.type) {
      case Tok::Number: return parse_number_token();
      case Tok::String: return parse_strings();
      case Tok::Name: {
        const std::string_view w = tok_.text;
        Node n;
        if (w == "True" || w == "False" || w == "None") {
          n.type = Node::Const;
          n.value = w == "None" ? Value() : Value(w == "True");
          advance();
          return n;
        }
        if (is_keyword(w)) syntax("invalid syntax");
        n.type = Node::NameRef;
        n.name = std::string(w);
        advance();
        return n;
      }
      case Tok::Op:
        if (is_op("(")) return parse_paren();
        if (is_op("[")) return parse_list();
        if (is_op("{")) return parse_brace();
        if (is_op("...")) {
          advance();
          return non_literal("Ellipsis");
        }
        syntax("invalid syntax");
      case Tok::Newline:
      case Tok::End:
        syntax("invalid syntax: unexpected end of text");
    }
    syntax("invalid syntax");
  }

  Node parse_number_token() {
    Node n;
    n.type = Node::Const;
    n.plain_number = true;
    const std::string& t = num_text_;
    const std::size_t pos = tok_.pos;
    if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
      const int radix = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
      set_int(n, t.substr(2), radix);
    } else if (t.back() == 'j') {
      n.value = Value(std::complex<double>(0, parse_real(t.substr(0, t.size() - 1), pos)));
    } else if (t.find_first_of(".e") != std::string::npos) {
      n.value = Value(parse_real(t, pos));
    } else {
      set_int(n, t, 10);
    }
    advance();
    return n;
  }

  static void set_int(Node& n, const std::string& digits, int radix) {
    n.is_int_const = true;
    std::uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, radix);
    if (r.ec == std::errc::result_out_of_range) {
      n.int_overflow = true;
    } else {
      n.int_mag = v;
      if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) n.int_overflow = true;
    }
    // A provisional value for kind checks; the exact one comes from int_value.
    n.value = Value(std::int64_t{0});
  }

  double parse_real(const std::string& t, std::size_t pos) const {
    double d = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      const auto e = t.find('e');
      const bool neg_exp = e != std::string::npos && e + 1 < t.size() && t[e + 1] == '-';
      return neg_exp ? 0.0 : std::numeric_limits<double>::infinity();
    }
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) syntax_at("invalid number", pos);
    return d;
  }

  Node parse_strings() {
    std::string acc;
    bool bytes = tok_.bytes, fstr = false, mixed = false;
    const std::size_t pos = tok_.pos;
    while (tok_.type == Tok::String) {
      if (tok_.bytes != bytes) mixed = true;
      fstr |= tok_.fstring;
      acc += tok_.str;
      advance();
    }
    if (mixed) syntax_at("cannot mix bytes and nonbytes literals", pos);
    if (fstr) return non_literal("f-string");
    if (bytes) {
      Node n = non_literal("bytes literal");
      n.reason = "bytes literal (not supported)";
      return n;
    }
    Node n;
    n.type = Node::Const;
    n.value = Value(std::move(acc));
    return n;
  }

  Node parse_paren() {
    advance();  // (
    if (is_op(")")) {
      advance();
      Node n;
      n.type = Node::Container;
      n.value = Value(Tuple{});
      return n;
    }
    Node first = parse_starred_or_expr();
    if (is_name("for")) {
      skip_comprehension();
      expect(")");
      return non_literal("generator expression");
    }
    if (is_op(")")) {
      advance();
      return first;
    }
    std::vector<Node> items;
    items.push_back(std::move(first));
    while (is_op(",")) {
      advance();
      if (is_op(")")) break;
      items.push_back(parse_starred_or_expr());
    }
    expect(")");
    return make_seq(items, Kind::Tuple);
  }

  Node parse_starred_or_expr() {
    if (is_op("*")) {
      advance();
      parse_or();
      return non_literal("starred expression");
    }
    return parse_expr();
  }

  Node parse_list() {
    advance();  // [
    std::vector<Node> items;
    while (!is_op("]")) {
      items.push_back(parse_starred_or_expr());
      if (is_name("for") && items.size() == 1) {
        skip_comprehension();
        expect("]");
        return non_literal("list comprehension");
      }
      if (!is_op(",")) break;
      advance();
    }
    expect("]");
    return make_seq(items, Kind::List);
  }

  Node parse_brace() {
    advance();  // {
    if (is_op("}")) {
      advance();
      Node n;
      n.type = Node::Container;
      n.value = Value(Dict{});
      return n;
    }
    bool is_dict = false;
    bool bad = false;
    std::string reason;
    std::vector<Node> keys, vals;
    bool first = true;
    while (!is_op("}")) {
      if (is_op("**")) {
        if (!first && !is_dict) syntax("invalid syntax");
        is_dict = true;
        advance();
        parse_binary(0);
        bad = true;
        reason = "dict unpacking";
      } else {
        Node k = parse_starred_or_expr();
        if (first) is_dict = is_op(":");
        if (is_dict) {
          expect(":");
          Node v = parse_expr();
          if (first && is_name("for")) {
            skip_comprehension();
            expect("}");
            return non_literal("dict comprehension");
          }
          keys.push_back(std::move(k));
          vals.push_back(std::move(v));
        } else {
          if (is_op(":")) syntax("invalid syntax");
          if (first && is_name("for")) {
            skip_comprehension();
            expect("}");
            return non_literal("set comprehension");
          }
          keys.push_back(std::move(k));
        }
      }
      first = false;
      if (!is_op(",")) break;
      advance();
    }
    expect("}");
    if (bad) return non_literal(reason);
    if (!is_dict) return make_seq(keys, Kind::Set);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k].type == Node::NonLiteral || keys[k].type == Node::NameRef)
        return non_literal_from(keys[k]);
      if (vals[k].type == Node::NonLiteral || vals[k].type == Node::NameRef)
        return non_literal_from(vals[k]);
    }
    Dict d;
    d.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      Value key = materialize(keys[k]);
      check_hashable(key);
      d.set(std::move(key), materialize(vals[k]));
    }
    Node n;
    n.type = Node::Container;
    n.value = Value(std::move(d));
    return n;
  }

  std::string_view src_;
  int max_depth_;
  std::size_t i_ = 0;
  int level_ = 0;
  int depth_ = 0;
  Token tok_;
  std::string num_text_;
};

}  // namespace

Value literal_eval(std::string_view text, int max_depth) {
  Parser p(text, max_depth);
  return p.run();
}

}  // namespace base
